"""The checker's lines as the rig reads them off the serial console: the vocabulary from the
checker's own CheckLines.def, each line's tag verified under the boot's key, and a reader
that takes the console as it comes and keeps what it has seen.

Text that does not verify is not the checker's, whatever it says: it is the provider's (or
the firmware's) own output, kept apart to be shown as such."""
import hashlib
import hmac
import re
import secrets
import struct
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from rig import console
from rig.errors import RigError

_DEF = Path(__file__).resolve().parents[2] / "AppPkg/Applications/Print9Check/CheckLines.def"
_STRING = r'"((?:[^"\\]|\\.)*)"'
_ENTRIES = {
    "P9C_CHECK": re.compile(rf"P9C_CHECK\(([A-Z_]+), {_STRING}\)"),
    "P9C_RESULT": re.compile(rf"P9C_RESULT\(([A-Z_]+), {_STRING}\)"),
    "P9C_LINE": re.compile(rf"P9C_LINE\(([A-Z_]+), {_STRING}, ([01])\)"),
    "P9C_PREFIX": re.compile(rf"P9C_PREFIX\({_STRING}\)"),
    "P9C_TAG_DIGITS": re.compile(r"P9C_TAG_DIGITS\((\d+)\)"),
}


def _unescape(text: str) -> str:
    return re.sub(r"\\(.)", r"\1", text)


def _vocabulary() -> dict[str, list[tuple[str, ...]]]:
    found: dict[str, list[tuple[str, ...]]] = {kind: [] for kind in _ENTRIES}
    for line in _DEF.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("//", "#")):
            continue
        kind = line.split("(", 1)[0]
        match = _ENTRIES[kind].fullmatch(line) if kind in _ENTRIES else None
        if match is None:
            raise RuntimeError(f"{_DEF}: not an entry: {line!r}")
        found[kind].append(match.groups())
    return found


_FOUND = _vocabulary()
# In the order the table shows them, named as the checker names them.
CHECKS: tuple[str, ...] = tuple(_unescape(name) for _, name in _FOUND["P9C_CHECK"])
# What a line may say of a check; "pending" is the checker's own.
RESULTS: tuple[str, ...] = tuple(_unescape(name) for _, name in _FOUND["P9C_RESULT"]
                                 if name != "pending")
PREFIX: str = _unescape(_FOUND["P9C_PREFIX"][0][0])
TAG_DIGITS: int = int(_FOUND["P9C_TAG_DIGITS"][0][0])
KEY_BYTES = 32

_CONVERSIONS = {"%u": r"(\d+)", "%d": r"(-?\d+)", "%a": r"(\S+)", "%s": r"(.*)"}


def _pattern(format_: str, detail: bool) -> re.Pattern:
    pieces = re.split(r"(%[udas])", _unescape(format_))
    text = "".join(_CONVERSIONS.get(piece) or re.escape(piece) for piece in pieces)
    return re.compile(re.escape(PREFIX) + text + (r"(?: (.*))?" if detail else ""))


LINES: dict[str, re.Pattern] = {enum: _pattern(format_, detail == "1")
                                for enum, format_, detail in _FOUND["P9C_LINE"]}


# --- The tags ---------------------------------------------------------------------------

def new_key() -> bytes:
    """A fresh key for one boot."""
    return secrets.token_bytes(KEY_BYTES)


def key_text(key: bytes) -> str:
    """The key as the checker takes it on its command line."""
    return key.hex()


def line_tag(key: bytes, sequence: int, previous: str, text: str) -> str:
    """The tag the checker gives `text` as line `sequence` after a line tagged `previous`."""
    message = struct.pack("<I", sequence) + previous.encode("ascii") + bytes(ord(c) & 0xFF for c in text)
    return hmac.new(key, message, hashlib.sha256).hexdigest()[:TAG_DIGITS]


@dataclass(frozen=True)
class Chain:
    """Where a transcript stands: the next line's number and the last line's tag."""
    sequence: int = 0
    previous: str = "0" * TAG_DIGITS


def verify(key: bytes, chain: Chain, line: str) -> tuple[str, Chain] | None:
    """The text of `line` and the chain past it, when `line` is the chain's next line under
    `key`; None for any other text (forged, replayed from another boot, out of order)."""
    text, space, tag = line.rpartition(" ")
    if not space or len(tag) != TAG_DIGITS:
        return None
    if not hmac.compare_digest(line_tag(key, chain.sequence, chain.previous, text), tag):
        return None
    return text, Chain(chain.sequence + 1, tag)


# --- What the lines say -----------------------------------------------------------------

class BadOutput(RigError):
    """Lines that verify as the checker's do not read as the checker writes them."""


@dataclass(frozen=True)
class Call:
    number: int
    buffer_size: int
    value: int
    format: str

    def __str__(self) -> str:
        return f'BufferSize {self.buffer_size}, "{self.format}", {self.value}'


@dataclass(frozen=True)
class Check:
    name: str
    result: str
    detail: str | None = None


@dataclass
class Transcript:
    """What the checker's verified lines said, as far as it got."""
    calls: dict[int, Call] = field(default_factory=dict)
    checks: dict[str, Check] = field(default_factory=dict)
    end: str | None = None
    in_call: Call | None = None   # announced, and no line of the checker's since

    def take(self, text: str) -> None:
        """One verified line's text (its tag removed)."""
        if self.end is not None:
            raise BadOutput(f"a checker line after its last: {text!r}")
        self.in_call = None
        if match := LINES["CALL"].fullmatch(text):
            number, size, value, format_ = match.groups()
            call = Call(int(number), int(size), int(value), format_)
            if call.number != len(self.calls) + 1:
                raise BadOutput(f"call {call.number} announced after call {len(self.calls)}")
            self.calls[call.number] = self.in_call = call
        elif (match := LINES["CHECK_CALL"].fullmatch(text)) or (match := LINES["CHECK"].fullmatch(text)):
            name, result, *number, detail = match.groups()
            if name not in CHECKS or result not in RESULTS:
                raise BadOutput(f"an unknown check or result: {text!r}")
            if name in self.checks:
                raise BadOutput(f"check {name} reported twice")
            if number:
                call = self.calls.get(int(number[0]))
                if call is None:
                    raise BadOutput(f"check {name} names call {number[0]}, never announced")
                if result == "fail":
                    detail = f"{call}: {detail}" if detail else str(call)
            self.checks[name] = Check(name, result, detail or None)
        elif match := LINES["END"].fullmatch(text):
            if match.group(1) not in ("pass", "fail"):
                raise BadOutput(f"an unreadable last line: {text!r}")
            self.end = match.group(1)
        else:
            raise BadOutput(f"an unreadable checker line: {text!r}")

    @classmethod
    def of(cls, texts: list[str]) -> "Transcript":
        transcript = cls()
        for text in texts:
            transcript.take(text)
        return transcript


# --- The reader -------------------------------------------------------------------------

# A call takes microseconds and the checker's next line follows at once. A console this
# quiet after a call was announced means the call never returned. Both limits here count
# on the reader's clock, which the check command makes the machine's own time: a host
# whose cores all run something else shortens neither.
QUIET_SECONDS = 5.0
# No call of a provider that returns lasts this long (each formats a few characters; the
# slowest of ours takes 7 s): a call still in progress then never returns, even while its
# provider prints on.
CALL_SECONDS = 30.0
FOREIGN_KEPT = 40
# A line of a provider's shown at most this long; the console read back this far into a
# line that has not ended yet.
SHOWN_CHARACTERS = 400
PENDING_BYTES = 64 << 10


class TranscriptReader:
    """The serial console as it comes, read for the checker's lines under `key`: each new
    complete line is split once, verified, and kept apart from the text that is not the
    checker's. Keeps when output last came and which call is in progress."""

    def __init__(self, key: bytes, then: str | None = None,
                 clock: Callable[[], float] = time.monotonic):
        """`then` is the command the shell runs after the checker: while it runs, the quiet
        rule holds for it too."""
        self.key = key
        self.then = then
        self.then_started = False
        self.then_ended = False
        # The checker's END verified, or the shell prompted after its first line.
        self.checker_over = False
        self.chain = Chain()
        self.transcript = Transcript()
        # Console text from the checker's first line on that is not the checker's: the
        # first FOREIGN_KEPT lines of it, and how many there were.
        self.foreign: list[str] = []
        self.foreign_count = 0
        self.last_output: float | None = None
        # Seconds from the checker's previous settled check (or its first line) to each
        # check's line: the time (on `clock`) the checker took to settle it, as the console shows.
        self.settled_seconds: dict[str, float] = {}
        self._settled_at: float | None = None
        self._clock = clock
        self._fragment = False   # the last foreign text was a fragment
        self._call_since: float | None = None   # when the call in progress was announced
        self._taken = 0          # bytes of the console split into lines so far
        self._pending = b""      # the start of a line not yet ended (its end, past PENDING_BYTES)
        self._dropped = 0        # bytes of the pending line no longer kept
        self._line_dropped = 0   # ... of the line being read
        self._lengths: list[int] = []      # each foreign line's whole length
        self._shown_raw: list[str] = []    # ... and what of it is kept to show

    def feed(self, serial: bytes) -> None:
        """The serial console so far (or a longer copy of what it was last time): only the
        bytes not seen yet are read."""
        self.take(serial[self._taken:])

    def take(self, new: bytes) -> None:
        """The bytes that came after those already fed."""
        if not new:
            return
        self._taken += len(new)
        self.last_output = self._clock()
        # Only the new bytes are searched, and a line without its end is kept to its last
        # PENDING_BYTES (a checker's line that ends it fits): a provider's endless line costs
        # neither time nor memory.
        end = new.rfind(b"\n")
        if end < 0:
            self._keep_pending(self._pending + new)
            return
        data, pending = self._pending + new[:end + 1], new[end + 1:]
        dropped, self._dropped = self._dropped, 0
        self._keep_pending(pending)
        for number, line in enumerate(console.serial_lines(data)[:-1]):
            self._line_dropped = dropped if number == 0 else 0
            self._line(line)
        self._line_dropped = 0

    def _keep_pending(self, pending: bytes) -> None:
        if len(pending) > PENDING_BYTES:
            self._dropped += len(pending) - PENDING_BYTES
            pending = pending[-PENDING_BYTES:]
        self._pending = pending

    def _verify_only(self, line: str) -> bool:
        """Takes `line` when it holds the checker's next line; text before it is the
        provider's."""
        if self.transcript.end is not None:
            return False
        start = line.find(PREFIX)
        while start >= 0:
            found = verify(self.key, self.chain, line[start:])
            if found is not None:
                text, self.chain = found
                if self.chain.sequence > 1 and not self.checker_over:
                    self._foreign(line[:start], fragment=True)
                before = self.in_call
                settled = set(self.transcript.checks)
                self.transcript.take(text)
                self._time_settled(settled)
                if self.in_call is not None and self.in_call is not before:
                    self._call_since = self._clock()
                if self.transcript.end is not None:
                    self.checker_over = True
                return True
            start = line.find(PREFIX, start + 1)
        return False

    def _time_settled(self, before: set[str]) -> None:
        now = self._clock()
        for name in set(self.transcript.checks) - before:
            self.settled_seconds[name] = now - (self._settled_at if self._settled_at is not None else now)
        if self._settled_at is None or len(self.transcript.checks) > len(before):
            self._settled_at = now

    def _line(self, line: str) -> None:
        if self._verify_only(line) or not self.chain.sequence:
            return
        command = console.prompt_command(line)
        if command is None:
            if not self.checker_over:
                self._foreign(line)
            return
        # The shell prompts again: the checker's image is over, ended or not. (A provider
        # can print such a line too; it only hides its own later output.)
        self.checker_over = True
        if self.transcript.end is None:
            # What the shell runs next is only told after the checker's verified last line.
            return
        if self.then_started:
            self.then_ended = True
        elif self.then is not None and command.startswith(self.then):
            self.then_started = True

    def _foreign(self, text: str, fragment: bool = False) -> None:
        """`fragment` for text that the checker's next line followed on the same line: a
        fragment right after another joins it, so a dot per call reads as a row of dots. A
        line longer than SHOWN_CHARACTERS is shown cut, with its whole length said."""
        if not text.strip():
            return
        length = self._line_dropped + len(text)
        if fragment and self._fragment and self.foreign:
            self._lengths[-1] += length
            text = self._shown_raw[-1] + text
        else:
            self.foreign_count += 1
            if len(self.foreign) >= FOREIGN_KEPT:
                self._fragment = fragment
                return
            self.foreign.append("")
            self._lengths.append(length)
            self._shown_raw.append("")
            if self._line_dropped:
                text = "..." + text
        self._shown_raw[-1] = text[:SHOWN_CHARACTERS]
        self.foreign[-1] = (text if self._lengths[-1] <= SHOWN_CHARACTERS else
                            f"{text[:SHOWN_CHARACTERS]} ... (cut: {self._lengths[-1]} characters)")
        self._fragment = fragment

    def finish(self) -> None:
        """The console is over: a last line without its end is read too. Cut short, a line
        of the checker's own cannot verify; it is not shown as the provider's."""
        if self._pending:
            pending, self._pending = self._pending, b""
            dropped, self._dropped = self._dropped, 0
            for number, line in enumerate(console.serial_lines(pending)):
                self._line_dropped = dropped if number == 0 else 0
                if not line.startswith(PREFIX):
                    self._line(line)
                else:
                    self._verify_only(line)
            self._line_dropped = 0

    @property
    def in_call(self) -> Call | None:
        return self.transcript.in_call

    def quiet_seconds(self) -> float | None:
        """While a call is in progress: how long from now the console may stay quiet before
        the call counts as never returning, measured from the last output (the provider's
        own included), and never past CALL_SECONDS after the call began, however busy the
        provider keeps the console; else None."""
        waiting = self.in_call is not None or (self.then_started and not self.then_ended)
        if not waiting or self.last_output is None:
            return None
        now = self._clock()
        left = self.last_output + QUIET_SECONDS - now
        if self.in_call is not None and self._call_since is not None:
            left = min(left, self._call_since + CALL_SECONDS - now)
        return left

    @property
    def call_overran(self) -> bool:
        """The call in progress has reached CALL_SECONDS, and before the console had been
        quiet for QUIET_SECONDS: its provider printed on."""
        if self.in_call is None or self._call_since is None or self.last_output is None:
            return False
        ends = self._call_since + CALL_SECONDS
        return ends <= self._clock() and ends < self.last_output + QUIET_SECONDS
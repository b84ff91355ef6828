"""The checker's calls as the rig saw them from outside the machine, and what they prove.

At each call the machine stopped twice: at the thunk's call instruction (the arguments as
passed, the kept registers and stack pointer the thunk set, the guarded buffer as the call
found it) and just after it (the registers, the stack pointer and the buffer as the provider
left them). The rig judges every check these readings settle against its own table of the
calls the checker makes, whatever the checker printed; a call missing, added, reordered or
with other arguments fails naming it. Pure: the readings come in as values."""
import json
import struct
from dataclasses import dataclass


GUARD_CHARACTERS = 32
SPACE_CHARACTERS = 64
ARENA_CHARACTERS = GUARD_CHARACTERS + SPACE_CHARACTERS + GUARD_CHARACTERS
ARENA_BYTES = 2 * ARENA_CHARACTERS
GUARD_PATTERN = 0xDEAD
PROBE_INITIAL_TEXT = "12345678"
PROBE_EXPECTED_TEXT = "200"
SHOWN_CHARACTERS = 24
# What the rig judges from its readings; tpl only the checker can read (RaiseTPL inside the
# machine), and the probe row takes the probe's own run too.
JUDGED = ("returns", "decimal", "bounds", "buffer-size-unit", "terminated", "zero-size",
          "repeatable", "calling-convention", "probe")


@dataclass(frozen=True)
class Call:
    """One call of the checker's table."""
    purpose: str          # decimal, bounds, zero-size, repeat, probe, distinct
    buffer_size: int
    format: str
    values: tuple[int, ...]
    expected: str | None = None   # the text "%d" must give, for decimal and distinct

    def __str__(self) -> str:
        shown = self.values[0] if self.values else 0
        return f'BufferSize {self.buffer_size}, "{self.format}", {shown}'


DECIMAL_VALUES = (200, 0, 7, -1, -200, 2147483647, -2147483648)
DISTINCT_VALUES = (1, -22, 333, -4444, 55555, -666666)
BOUNDS_MAX_BUFFER_SIZE = 40
LONG_VALUE = 2147483647


def table() -> list[Call]:
    """The calls the checker makes, in order: the rig's own copy, not read from the machine."""
    calls = [Call("decimal", SPACE_CHARACTERS, "%d", (value,), str(value)) for value in DECIMAL_VALUES]
    calls += [Call("bounds", size, "%d" * 6, (LONG_VALUE,) * 6)
              for size in range(1, BOUNDS_MAX_BUFFER_SIZE + 1)]
    calls.append(Call("zero-size", 0, "%d" * 6, (LONG_VALUE,) * 6))
    calls += [Call("repeat", SPACE_CHARACTERS, "%d", (200,))] * 2
    calls.append(Call("probe", 8, "%d", (200,)))
    calls.append(Call("distinct", SPACE_CHARACTERS, " ".join(["%d"] * 6), DISTINCT_VALUES,
                      " ".join(map(str, DISTINCT_VALUES))))
    return calls


def prepared(call: Call) -> list[int]:
    """The arena as the call starts: the pattern, and the probe's text in its buffer."""
    cells = [GUARD_PATTERN] * ARENA_CHARACTERS
    if call.purpose == "probe":
        for index, character in enumerate(PROBE_INITIAL_TEXT + "\0"):
            cells[GUARD_CHARACTERS + index] = ord(character)
    return cells


@dataclass
class Reading:
    """The machine at one stop."""
    arguments: tuple[int, ...] = ()          # at the call: the nine UINTN the callee gets
    format: str | None = None                # the text arguments[2] points at
    kept: tuple[int, ...] = ()               # the registers the callee must keep
    stack: int = 0
    arena: bytes = b""                       # the buffer with its guards, ARENA_BYTES
    buffer: int = 0                          # where the buffer itself starts


@dataclass
class Observed:
    entry: Reading
    back: Reading | None = None              # None: the machine never reached the return


@dataclass
class Row:
    name: str
    result: str
    detail: str | None = None
    call: int = 0


def cells(arena: bytes) -> list[int]:
    return list(struct.unpack(f"<{len(arena) // 2}H", arena))


def quoted(space: list[int]) -> str:
    text = ""
    for character in space:
        if character == 0:
            break
        text += chr(character) if 0x20 <= character < 0x7F else f"\\u{character:04X}"
    shown = json.dumps(text)
    return shown if len(shown) <= SHOWN_CHARACTERS + 2 else shown[:SHOWN_CHARACTERS + 1] + '..."'


def left(space: list[int]) -> str:
    if all(character == GUARD_PATTERN for character in space):
        return "nothing"
    said = quoted(space)
    return said if 0 in space else said + f" with no NUL in {len(space)} CHAR16"


def signed(value: int, bits: int) -> int:
    value &= (1 << 32) - 1
    return value - (1 << 32) if value >> 31 else value


class Judge:
    """The rows the readings settle, first failure named as the checker names it."""

    def __init__(self, uintn_bits: int, kept_names: tuple[str, ...] = ()):
        self.bits = uintn_bits
        self.kept_names = kept_names
        self.rows = {name: Row(name, "pass") for name in JUDGED}
        self.calls = table()

    def fail(self, name: str, number: int, call: Call | None, detail: str) -> None:
        row = self.rows[name]
        if row.result != "fail":
            where = f"{call}: " if call is not None else ""
            self.rows[name] = Row(name, "fail", where + detail, number)

    def judge(self, observed: list[Observed]) -> dict[str, Row]:
        """The rows of `observed`, the calls in the order the machine made them."""
        characters = False
        nuls: list[int | None] = []
        first_repeat = None
        for index, seen in enumerate(observed):
            number = index + 1
            call = self.calls[index] if index < len(self.calls) else None
            if call is None:
                self.fail("returns", number, None, f"call {number} is not in the checker's table "
                          f"of {len(self.calls)} calls")
                break
            if (mismatch := self.mismatch(call, seen.entry)) is not None:
                self.fail("returns", number, call, f"the machine saw call {number} made with {mismatch}")
                break
            if seen.back is None:
                self.fail("returns", number, call, "never returned to its caller (the machine did "
                          "not reach the thunk's return)")
                break
            after = cells(seen.back.arena)
            if len(after) != ARENA_CHARACTERS:
                self.fail("returns", number, call, "the buffer could not be read at the return")
                break
            wanted = prepared(call)
            self.writes(number, call, wanted, after)
            space = after[GUARD_CHARACTERS:GUARD_CHARACTERS + SPACE_CHARACTERS]
            granted = space[:call.buffer_size]
            nuls.append(granted.index(0) if 0 in granted else None)
            if call.expected is not None and (0 not in space or space[:space.index(0)] != list(map(ord, call.expected))):
                self.fail("decimal", number, call, f"gave {left(space)}, expected \"{call.expected}\"")
            if call.purpose == "bounds":
                written = [cell for cell in range(GUARD_CHARACTERS, ARENA_CHARACTERS)
                           if after[cell] != GUARD_PATTERN]
                characters = characters or bool(written and written[-1] - GUARD_CHARACTERS >= call.buffer_size // 2)
            if call.purpose == "repeat":
                if first_repeat is None:
                    first_repeat = after
                elif after != first_repeat:
                    self.fail("repeatable", number, call,
                              f"gave {left(first_repeat[GUARD_CHARACTERS:GUARD_CHARACTERS + SPACE_CHARACTERS])}, "
                              f"then {left(space)}")
            if call.purpose == "probe":
                probe = space[:len(PROBE_INITIAL_TEXT) + 1]
                if 0 not in probe or probe[:probe.index(0)] != list(map(ord, PROBE_EXPECTED_TEXT)):
                    self.fail("probe", number, call, f"the probe's call left {left(probe)}")
                else:
                    self.rows["probe"].detail = f"the probe's call left {left(probe)}"
            self.convention(number, call, seen)
        if len(observed) < len(self.calls) and self.rows["returns"].result == "pass":
            missing = len(observed) + 1
            self.fail("returns", missing, self.calls[missing - 1],
                      f"the machine never saw call {missing} of {len(self.calls)} made")
        if self.rows["returns"].result == "fail":
            # The calls stopped: what they did not reach is not judged.
            for name, row in self.rows.items():
                if row.result == "pass":
                    self.rows[name] = Row(name, "skipped")
            return self.rows
        self.unit_and_terminators(characters, nuls)
        return self.rows

    def mismatch(self, call: Call, entry: Reading) -> str | None:
        arguments = entry.arguments
        if len(arguments) < 3 + len(call.values):
            return "too few arguments read"
        if arguments[1] != call.buffer_size:
            return f"BufferSize {arguments[1]}"
        if entry.format != call.format:
            return f"format {json.dumps(entry.format)}"
        values = tuple(signed(value, self.bits) for value in arguments[3:3 + len(call.values)])
        if values != call.values:
            return f"values {', '.join(map(str, values))}"
        if arguments[0] != entry.buffer:
            return "another buffer than the guarded one"
        return None

    def writes(self, number: int, call: Call, wanted: list[int], after: list[int]) -> None:
        name = "zero-size" if call.purpose == "zero-size" else "bounds"
        before = next((GUARD_CHARACTERS - cell for cell in range(GUARD_CHARACTERS)
                       if after[cell] != wanted[cell]), 0)
        past = [cell for cell in range(GUARD_CHARACTERS + call.buffer_size, ARENA_CHARACTERS)
                if after[cell] != wanted[cell]]
        if not before and not past:
            return
        said = []
        if before:
            said.append(f"wrote {before} CHAR16 before the buffer")
        if past:
            first, last = past[0] - GUARD_CHARACTERS + 1, past[-1] - GUARD_CHARACTERS + 1
            span = f"CHAR16 {first}" if first == last else f"CHAR16 {first} to {last}"
            said.append(f"wrote {span} of a BufferSize {call.buffer_size} buffer")
        self.fail(name, number, call, "; ".join(said))

    def convention(self, number: int, call: Call, seen: Observed) -> None:
        moved = seen.back.stack - seen.entry.stack
        if moved:
            sign = "+" if moved > 0 else ""
            self.fail("calling-convention", number, call, f"the stack pointer moved by {sign}{moved} bytes")
            return
        for index, (before, after) in enumerate(zip(seen.entry.kept, seen.back.kept)):
            if before != after:
                digits = self.bits // 4
                name = self.kept_names[index] if index < len(self.kept_names) else f"kept register {index + 1}"
                self.fail("calling-convention", number, call,
                          f"{name} changed from 0x{before:0{digits}X} to 0x{after:0{digits}X}")
                return

    def unit_and_terminators(self, characters: bool, nuls: list[int | None]) -> None:
        bounds_end = len(DECIMAL_VALUES) + BOUNDS_MAX_BUFFER_SIZE
        if len(nuls) < bounds_end:
            for name in ("buffer-size-unit", "terminated"):
                if self.rows[name].result == "pass":
                    self.rows[name] = Row(name, "skipped")
            return
        unit = "characters" if characters else "bytes"
        self.rows["buffer-size-unit"] = Row("buffer-size-unit", "info", unit)
        for index, nul in enumerate(nuls):
            size = self.calls[index].buffer_size
            space = size if characters else size // 2
            if space and (nul is None or nul >= space):
                self.fail("terminated", index + 1, self.calls[index],
                          f"no NUL in the {space} CHAR16 it grants, read as {unit}")
                return


# Settled by the lookup, which no reading covers.
BEFORE_CALLS = ("installed", "interface")
TPL_NOTE = "read inside the machine by the checker"
UNREACHED = "the machine saw no call reach it"


def settle(checks: list, rows: dict[str, Row], make) -> tuple[list, list[str]]:
    """The report's rows with the rig's readings winning over the transcript's where the two
    disagree on a result, and each disagreement in words. `checks` are the transcript's rows
    (name, result, detail); `make(name, result, detail)` builds one. A row the readings left
    skipped (the calls stopped before it) says nothing, unless the machine saw the calls stop
    where the transcript says they went on: then what the transcript says of the rest is no
    one's reading, and those rows are skipped too."""
    returns = rows.get("returns")
    forged = returns is not None and returns.result == "fail" and any(
        check.name == "returns" and check.result != "fail" for check in checks)
    settled, disagreements = [], []
    for check in checks:
        row = rows.get(check.name)
        if forged and check.name not in BEFORE_CALLS and (row is None or row.result == "skipped"):
            row = Row(check.name, "skipped", UNREACHED)
        if row is None and check.name == "tpl" and check.result in ("pass", "fail"):
            settled.append(make(check.name, check.result, "; ".join(filter(None, (check.detail, TPL_NOTE)))))
            continue
        # The probe row also holds the probe's own run, which no reading covers.
        probe_kept = check.name == "probe" and row is not None and row.result == "pass"
        unjudged = row is None or (row.result == "skipped" and not forged)
        if unjudged or row.result == check.result or probe_kept:
            settled.append(check)
            continue
        said = f"the checker's transcript says {check.result}" + (f" ({check.detail})" if check.detail else "")
        if row.detail != UNREACHED:
            disagreements.append(f"{check.name}: the machine shows {row.result}"
                                 + (f" ({row.detail})" if row.detail else "") + f"; {said}")
        detail = (row.detail + "; " if row.detail else "") + said
        settled.append(make(check.name, row.result, detail))
    if forged:
        disagreements.append("what the transcript says after that call is no reading of the "
                             "machine's: those checks are skipped")
    return settled, disagreements

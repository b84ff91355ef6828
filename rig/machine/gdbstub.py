"""A small client of QEMU's gdbstub (the GDB remote serial protocol) over a unix socket:
registers, memory, breakpoints that live in the emulator and not in guest memory, and the
stop the machine reports when it reaches one. Guest code cannot see or touch any of it.

The machine runs between `resume` and the stop that `stopped` hands back; while it runs,
only `interrupt` may be sent."""
import re
import socket
import time
from dataclasses import dataclass
from pathlib import Path

from rig.errors import RigError

# How long QEMU may take to answer one packet.
ANSWER_SECONDS = 5.0
# The software breakpoint type of a Z packet; QEMU's TCG keeps it in the emulator.
BREAKPOINT = 0
_STOP = re.compile(rb"^[ST]([0-9a-fA-F]{2})")
# The machine ended (QEMU quit: a power-off, or -no-reboot's answer to a reset).
_EXITED = re.compile(rb"^[WX]([0-9a-fA-F]{2})")


class StubError(RigError):
    """The stub refused a packet, or its end of the socket went away."""


class _NoAnswer(StubError):
    """Nothing came within the time given."""


def checksum(payload: bytes) -> int:
    return sum(payload) & 0xFF


def frame(payload: bytes) -> bytes:
    """A packet as it goes on the wire: $payload#cc."""
    return b"$" + payload + b"#" + b"%02x" % checksum(payload)


def unescape(payload: bytes) -> bytes:
    """The payload with the protocol's escapes (} then the byte xor 0x20) and run-length
    encoding (X*n: n - 29 more of X) undone."""
    out = bytearray()
    index = 0
    while index < len(payload):
        byte = payload[index]
        if byte == 0x7D and index + 1 < len(payload):
            out.append(payload[index + 1] ^ 0x20)
            index += 2
        elif byte == 0x2A and out and index + 1 < len(payload):
            out += bytes([out[-1]]) * (payload[index + 1] - 29)
            index += 2
        else:
            out.append(byte)
            index += 1
    return bytes(out)


@dataclass(frozen=True)
class Stop:
    """What the machine reported when it stopped: the signal (or, once it ended, its exit
    status), and the raw reply."""
    signal: int
    reply: bytes
    exited: bool = False


def parse_stop(reply: bytes) -> Stop | None:
    """A stop reply (S05, T05thread:01;...) or the news that the machine ended (W00), None
    for anything else."""
    if found := _STOP.match(reply):
        return Stop(int(found.group(1), 16), reply)
    if found := _EXITED.match(reply):
        return Stop(int(found.group(1), 16), reply, exited=True)
    return None


class Stub:
    def __init__(self, path: Path, timeout: float = ANSWER_SECONDS):
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(timeout)
        self._buffer = b""
        self.running = False
        self.stops = 0
        try:
            self._socket.connect(str(path))
        except OSError as error:
            self._socket.close()
            raise StubError(f"cannot reach QEMU's gdbstub at {path}: {error.strerror or error}") from None
        try:
            # Without acknowledgements a packet is one write and one read; a stub that
            # keeps them gets a '+' for each packet it sends.
            # QEMU stops the machine as it takes the connection and says so unasked.
            self.send(b"qSupported:xmlRegisters=i386,arm")
            while parse_stop(self.receive()) is not None:
                pass
            self._acks = self.ask(b"QStartNoAckMode") != b"OK"
            # QEMU takes register writes only from a client that read its target description.
            self.description = self.features()
            self.ask(b"?")   # the machine stops as the stub takes the connection
        except StubError:
            self.close()
            raise

    _acks = True

    def close(self) -> None:
        self._socket.close()

    def fileno(self) -> int:
        return self._socket.fileno()

    # --- packets ------------------------------------------------------------------------

    def send(self, payload: bytes) -> None:
        self.send_raw(frame(payload))

    def send_raw(self, data: bytes) -> None:
        try:
            self._socket.sendall(data)
        except OSError as error:
            raise StubError(f"gdbstub: {error.strerror or error}") from None

    def receive(self) -> bytes:
        """The next packet's payload, acknowledged while the stub still wants that."""
        while True:
            start = self._buffer.find(b"$")
            end = self._buffer.find(b"#", start + 1) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(self._buffer) >= end + 3:
                payload = self._buffer[start + 1:end]
                said = self._buffer[end + 1:end + 3]
                self._buffer = self._buffer[end + 3:]
                if int(said, 16) != checksum(payload):
                    raise StubError("gdbstub: a packet with a wrong checksum")
                if self._acks:
                    try:
                        self.send_raw(b"+")
                    except StubError:
                        pass   # gone after its last word (an exit): the packet still stands
                return unescape(payload)
            try:
                data = self._socket.recv(65536)
            except (socket.timeout, BlockingIOError):
                raise _NoAnswer("gdbstub: QEMU did not answer") from None
            except OSError as error:
                raise StubError(f"gdbstub: {error.strerror or error}") from None
            if not data:
                raise StubError("gdbstub: QEMU closed the socket")
            self._buffer += data

    def ask(self, payload: bytes) -> bytes:
        self.send(payload)
        reply = self.receive()
        if reply.startswith(b"E") and len(reply) == 3:
            raise StubError(f"gdbstub refused {payload[:40]!r}: {reply.decode()}")
        return reply

    # --- the machine --------------------------------------------------------------------

    def read(self, address: int, size: int) -> bytes:
        """`size` bytes at `address` as the vCPU sees it now (physical in UEFI's identity
        map)."""
        out = b""
        while len(out) < size:
            part = min(size - len(out), 2048)
            reply = self.ask(b"m%x,%x" % (address + len(out), part))
            data = bytes.fromhex(reply.decode())
            if not data:
                raise StubError(f"gdbstub read nothing at 0x{address + len(out):x}")
            out += data
        return out

    def registers(self) -> bytes:
        """The 'g' packet: every general register, in the target's order and width."""
        return bytes.fromhex(self.ask(b"g").decode())

    def register(self, number: int) -> int:
        """One register by its number in the target description, little-endian."""
        return int.from_bytes(bytes.fromhex(self.ask(b"p%x" % number).decode()), "little")

    def set_register(self, number: int, value: int, size: int) -> None:
        """Register `number` of the target description, `size` bytes wide, set to `value`."""
        said = self.ask(b"P%x=%s" % (number, value.to_bytes(size, "little").hex().encode()))
        if said != b"OK":
            raise StubError(f"gdbstub set no register {number} ({said[:20]!r})")

    def features(self, annex: str = "target.xml") -> str:
        """A target description document, read whole."""
        text, offset = b"", 0
        while True:
            reply = self.ask(b"qXfer:features:read:%s:%x,%x" % (annex.encode(), offset, 4000))
            text += reply[1:]
            offset += len(reply) - 1
            if reply[:1] == b"l" or len(reply) <= 1:
                return text.decode()

    def set_breakpoint(self, address: int, kind: int) -> None:
        if self.ask(b"Z%d,%x,%x" % (BREAKPOINT, address, kind)) != b"OK":
            raise StubError(f"gdbstub set no breakpoint at 0x{address:x}")

    def clear_breakpoint(self, address: int, kind: int) -> None:
        self.ask(b"z%d,%x,%x" % (BREAKPOINT, address, kind))

    def resume(self) -> None:
        self.send(b"c")
        self.running = True

    def stopped(self, timeout: float | None = None) -> Stop | None:
        """The stop the running machine reports, waiting up to `timeout` seconds (None: the
        socket's own limit); None when it has not stopped by then."""
        if timeout is not None:
            self._socket.settimeout(max(timeout, 0.0))
        try:
            while True:
                try:
                    reply = self.receive()
                except _NoAnswer:
                    if timeout is not None:
                        return None   # a packet begun stays in the buffer for the next look
                    raise
                stop = parse_stop(reply)
                if stop is not None:
                    self.running = False
                    self.stops += 1
                    return stop
                # Console output (O...) or news of a thread: nothing we wait on.
        finally:
            self._socket.settimeout(ANSWER_SECONDS)

    def interrupt(self) -> Stop:
        """Stops the running machine."""
        self.send_raw(b"\x03")
        stop = self.stopped(ANSWER_SECONDS)
        if stop is None:
            raise StubError("gdbstub: the machine did not stop when asked")
        return stop


def connect(path: Path, alive=lambda: True, timeout: float = ANSWER_SECONDS) -> Stub:
    """The stub at `path`, waiting for QEMU to open it while `alive()`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Stub(path)
        except StubError:
            if not alive() or time.monotonic() >= deadline:
                raise
            time.sleep(0.005)

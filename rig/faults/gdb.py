"""A debugger handed the machine: the boot's script pauses once the provider is loaded;
then the machine is stopped, its gdbstub started on a free port of 127.0.0.1, and a gdb
script written that attaches, loads the provider's symbols at the base the shell's `load`
printed and, at every stop, those of our own images with debug information at the bases
the firmware's debug image table gives (rig/faults/gdb_stop.py). The boot goes on once the
debugger lets the machine run. After a crash the machine is kept, stopped, with the
registers of the dump handed to gdb, until the debugger lets it run again (it continues,
detaches or quits)."""
import json
import re
import socket
import time
from pathlib import Path
from typing import Callable

from rig.faults import dump, pe_image, places
from rig.machine import live
from rig.arch import Arch
from rig.errors import BootCrashed, BootFailed
from rig.machine.qmp import QmpError

DEBUGGER = "gdb-multiarch"
DEBUGGER_PACKAGE = "gdb-multiarch"
# A boot under a debugger has no time limit of its own: a person holds it. This bounds it.
TIMEOUT = 7 * 24 * 3600.0
GDBSTUB_TRIES = 3
# How long a stopped machine waits for a debugger that attached and went away to come back.
GONE_SECONDS = 5.0
SCRIPT = "brisel.gdb"
FAULT = "fault.gdb"
# What the script leaves beside them once a debugger runs it.
STARTED = "debugger-started"
STOP_HOOK = Path(__file__).resolve().with_name("gdb_stop.py")
# What the shell's `pause` prints before it waits for a key.
PAUSE_PROMPT = re.compile(rb"Enter 'q' to quit, any other key to continue")
PAUSE_PROMPT_BYTES = len(PAUSE_PROMPT.pattern)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def script_text(port: int, provider: tuple[Path, int] | None, images: dict[str, tuple[str, int]],
                memory: tuple[int, int], uintn_bits: int, fault: Path) -> str:
    """The gdb script: attach, the provider's symbols moved by the difference between its
    load base and its ImageBase, and the hook that names our other images (each with its
    ImageBase) and hands over the registers of a crash."""
    settings = {"images": images, "ram_base": memory[0], "ram_size": memory[1],
                "pointer_bytes": uintn_bits // 8, "fault": str(fault),
                "started": str(fault.with_name(STARTED))}
    lines = [
        "python",
        "import sys",
        f"sys.path.insert(0, {str(STOP_HOOK.parents[2])!r})",
        "from rig.faults import gdb_stop",
        f"gdb_stop.install({json.dumps(settings)!r})",
        "end",
        "define hook-stop",
        "  python gdb_stop.stopped()",
        "end",
        # Our own images name their sources relative to the source tree.
        f"directory {STOP_HOOK.parents[2]}",
        f"target remote 127.0.0.1:{port}",
    ]
    if provider is not None:
        path, offset = provider
        lines.append(f"add-symbol-file {path} -o {pe_image.gdb_offset(offset, uintn_bits)}")
    lines += [
        # A debugger that attaches after the crash gets the fault's registers at once.
        "python gdb_stop.stopped()",
    ]
    return "\n".join(lines) + "\n"


def fault_text(fault: dump.Fault, uintn_bits: int) -> str:
    """gdb commands that put the registers of the dump back, the program counter last."""
    lines = [f"set ${name} = 0x{value:x}" for name, value in dump.gdb_registers(fault, uintn_bits)]
    lines += ['echo brisel: the registers are those of the exception dump: bt starts at the fault\\n',
              "maintenance flush register-cache"]
    return "\n".join(lines) + "\n"


class Held:
    """While the machine waits for a debugger: false once one that came while it waited
    (seen on the gdbstub, or its script run, which leaves `started`) has had no connection
    for GONE_SECONDS with the machine still stopped (gdb killed, or its connection lost), so
    the run ends instead of waiting for good. Until a debugger comes a person is still
    starting it: no limit."""

    def __init__(self, machine: live.Machine, started: Path,
                 clock: Callable[[], float] = time.monotonic):
        self._machine, self._started, self._clock = machine, started, clock
        self._since = time.time()
        self._came = False
        self._left_at: float | None = None
        self.gone = False

    def _script_ran(self) -> bool:
        try:
            return self._started.stat().st_mtime >= self._since - 1
        except OSError:
            return False

    def __call__(self) -> bool:
        attached = self._machine.debugger_attached()
        self._came = self._came or attached is True or self._script_ran()
        if attached is not False or not self._came:
            self._left_at = None
            return True
        if self._left_at is None:
            self._left_at = self._clock()
        self.gone = self._clock() - self._left_at >= GONE_SECONDS
        return not self.gone


class Session(places.Places):
    def __init__(self, arch: Arch, images: list[places.Image], application: str,
                 say: Callable[[str], None]):
        super().__init__(arch, images, application)
        self._say = say
        self._handed = False
        self._script: Path | None = None
        self._searched = 0   # how far the console has been searched for the pause

    def shell_started(self) -> None:
        """The debugger holds the gdbstub: nothing else watches the machine."""

    def seen(self, serial: bytes, type_keys: Callable[[bytes], None]) -> None:
        if self._handed:
            return
        # From a little before the new bytes: the prompt may straddle two reads.
        found = PAUSE_PROMPT.search(serial, max(0, self._searched - PAUSE_PROMPT_BYTES))
        self._searched = len(serial)
        if not found:
            return
        self._handed = True
        machine = self.machine()
        try:
            machine.stop()
            port = self._start_gdbstub(machine)
            self._script = self._work / SCRIPT
            self._script.write_text(self._script_for(serial, port, machine.memory_size()))
            self._say(f"debugger: {DEBUGGER} -x {self._script}")
            held = Held(machine, self._work / STARTED)
            machine.wait_running(held)
            if held.gone:
                raise BootFailed(f"the debugger went away without letting the machine run (it "
                                 f"was killed?): nothing had held the machine for {GONE_SECONDS:g} s",
                                 serial)
        except QmpError as error:
            # gdb's `kill` ends QEMU itself.
            raise BootFailed("the machine ended while the debugger held it (gdb's `kill` "
                             f"ends QEMU): {error}", serial) from None
        finally:
            machine.close()
        # The key `pause` waits for: the script goes on to the launch.
        type_keys(b" ")

    @staticmethod
    def _start_gdbstub(machine: live.Machine) -> int:
        """A free port of 127.0.0.1 with the gdbstub on it: another program may take the
        port between our look and QEMU's bind, so a few tries."""
        for _ in range(GDBSTUB_TRIES - 1):
            port = free_port()
            try:
                machine.gdbserver(f"tcp:127.0.0.1:{port}")
                return port
            except QmpError:
                continue
        port = free_port()
        machine.gdbserver(f"tcp:127.0.0.1:{port}")
        return port

    def _script_for(self, serial: bytes, port: int, memory_size: int) -> str:
        bases = places.load_bases(serial.decode("utf-8", "replace"))
        provider = None
        others = {}
        for image in self.images:
            if image.disk_name.lower() in bases:
                offset = pe_image.load_offset(image.symbols, bases[image.disk_name.lower()])
                provider = (image.symbols.resolve(), offset)
            elif image.symbols.name != image.disk_name:
                # A debug copy beside it: the image has debug information to load.
                headers = pe_image.read(image.symbols)
                others[image.disk_name.lower()] = (str(image.symbols.resolve()),
                                                   headers.image_base if headers else 0)
        return script_text(port, provider, others, (self.arch.ram_base, memory_size),
                           self.arch.uintn_bits, self._work / FAULT)

    def ending(self, error: BootFailed) -> None:
        super().ending(error)
        if not isinstance(error, BootCrashed) or self._script is None:
            return
        found = error.found
        try:
            machine = self.machine()
        except QmpError:
            return
        try:
            handed = (found is not None and found.fault is not None
                      and dump.gdb_registers(found.fault, self.arch.uintn_bits))
            if handed:
                (self._work / FAULT).write_text(fault_text(found.fault, self.arch.uintn_bits))
            machine.stop()
            held = Held(machine, self._work / STARTED)
            registers = ("bt starts at the fault" if handed else
                         "the fault's registers could not be read: bt shows the firmware's own loop")
            self._say("the firmware crashed: the machine is kept, stopped, for the debugger "
                      f"({DEBUGGER} -x {self._script}; {registers}) until it lets the machine "
                      "run again (continue, detach or quit)")
            machine.wait_running(held)
            if held.gone:
                self._say(f"the debugger went away without letting the machine run (it was "
                          f"killed?): nothing had held the machine for {GONE_SECONDS:g} s")
        except QmpError:
            pass
        finally:
            machine.close()

"""Our images seen from outside the machine. Once the shell runs, the rig stops the machine
at the firmware's own StartImage (its address read from the boot services table before any
provider loads); when the image started is one it watches, it puts breakpoints on labels of
that image the link's map names: the checker's thunk, at its call instruction and after it,
where it reads what rig/verdict/observed.py judges (the arguments as passed, the kept
registers, the stack pointer, the guarded buffer); the probe's return from main."""
import re
import struct
import time
from pathlib import Path

from rig.arch import Arch
from rig.faults import debug_table
from rig.faults.exceptions import Watch
from rig.machine import gdbstub
from rig.verdict import observed

# The labels the checker's thunk carries, by their names in the link's map.
CALL_LABEL, RETURN_LABEL, STATE_LABEL = "CallThunkCall", "CallThunkReturned", "gCallThunkState"
LABELS = (CALL_LABEL, RETURN_LABEL, STATE_LABEL)
MAIN_RETURNED_LABEL = "MainReturned"
# Words of the thunk's state before its arguments (CallThunkState.h).
STATE_ARGUMENTS_WORD = 4
# What the thunk loads into kept register Index for call CallNumber (CallThunk.cpp).
SAVED_REGISTER_MARK = 0x5AC30000
_MAP_LINE = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]+\s+_?(\w+)\s+([0-9a-fA-F]+)\s")
# EFI_BOOT_SERVICES: its header, then StartImage the 24th of its pointers.
START_IMAGE_SLOT = 23
TABLE_HEADER_BYTES = 24
# Registers the callee keeps, in the thunk's order; where the arguments are.
KEPT = {"ia32": ("EBX", "ESI", "EDI", "EBP"),
        "x64": ("RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"),
        "aarch64": tuple(f"X{number}" for number in range(19, 30)),
        "arm": tuple(f"R{number}" for number in range(4, 12))}
IN_REGISTERS = {"ia32": (), "x64": ("RCX", "RDX", "R8", "R9"),
                "aarch64": tuple(f"X{number}" for number in range(8)),
                "arm": ("R0", "R1", "R2", "R3")}
STACK = {"ia32": "ESP", "x64": "RSP", "aarch64": "SP", "arm": "SP"}
# Bytes between the stack pointer at the call and the first argument on the stack: X64's
# home space of the four in registers.
STACK_ARGUMENTS_AT = {"ia32": 0, "x64": 32, "aarch64": 0, "arm": 0}
ARGUMENTS = 9
THUMB_BIT = 1
# The length of the nop each thunk label marks.
NOP = {"ia32": 1, "x64": 1, "aarch64": 4, "arm": 2}
# Thumb code: a 16-bit breakpoint.
KIND = {"arm": 2}
# Newest images of the debug table looked at when one starts.
NEWEST = 6
FORMAT_BYTES = 64


def thunk_offsets(map_text: str) -> tuple[int, int, int] | None:
    """The RVAs of the thunk's call, of its return and of its state, from the link's map;
    None without them."""
    found = {}
    for line in map_text.splitlines():
        if (match := _MAP_LINE.match(line)) and match.group(1) in LABELS:
            found[match.group(1)] = int(match.group(2), 16)
    if any(label not in found for label in LABELS):
        return None
    return tuple(found[label] for label in LABELS)


def map_of(image: Path) -> Path:
    return image.with_suffix(".map")


class StartWatch:
    """Waits, from outside, for the firmware to start the image named `image` (its name on
    the boot's disk): the machine stops at the firmware's own StartImage, whose address the
    boot services table gives at arming, before any provider loads; `found(base)` then hears
    where that image lies."""

    def __init__(self, arch: Arch, image: str):
        self.arch = arch
        self.image = image.lower()
        self.base: int | None = None
        self.start_image: int | None = None
        self.system: int | None = None
        self.failure: str | None = None
        self.stops = 0
        self.costs: dict[str, float] = {}
        self._watch: Watch | None = None

    def broken(self) -> str | None:
        """Why the watch stopped seeing the machine early, or None."""
        return None if self._watch is None else self._watch.broken

    def found(self, base: int) -> None:
        """The image lies at `base`; the machine stands stopped."""
        raise NotImplementedError

    def prepare(self, watch: Watch) -> None:
        """At arming, the machine stopped: a stop at the firmware's StartImage."""
        self._watch = watch
        began = time.monotonic()
        pointer = self.arch.uintn_bits // 8
        read = watch.stub.read
        try:
            self.system = system = debug_table.find_system_table(read, self.arch.ram_base,
                                                                 self.arch.memory_size)
            layout = debug_table._Layout(pointer)
            fields = layout.offsets(24, pointer, 4, *[pointer] * 8)
            services = layout.pointer_at(read(system, fields[-1] + pointer), fields[-1])
            at = services + TABLE_HEADER_BYTES + START_IMAGE_SLOT * pointer
            # A Thumb function's address carries its state in bit 0; the code starts below.
            self.start_image = layout.pointer_at(read(at, pointer), 0)
            if self.arch.instruction_set == "arm":
                self.start_image &= ~THUMB_BIT
            watch.add_stop(self.start_image, self.started, KIND.get(self.arch.name))
        except (debug_table.TableError, gdbstub.StubError, struct.error) as error:
            self.failure = f"the firmware's StartImage was not found: {error}"
        self.costs["arm"] = time.monotonic() - began

    def started(self, registers: dict[str, int]) -> None:
        self.stops += 1
        watch = self._watch
        pointer = self.arch.uintn_bits // 8
        try:
            header = debug_table.debug_table(watch.stub.read, pointer, self.system)
            images = debug_table.loaded_images(watch.stub.read, pointer, header)
        except (debug_table.TableError, gdbstub.StubError) as error:
            self.failure = f"the firmware's image table could not be read: {error}"
            return
        for image in reversed(images[-NEWEST:]):
            path = debug_table.device_path_text(watch.stub.read, image.path_address)
            if path.replace("/", "\\").rsplit("\\", 1)[-1].lower() != self.image:
                continue
            self.base = image.base
            watch.remove_stop(self.start_image, KIND.get(self.arch.name))
            self.found(image.base)
            return
        # Another image (the harness, which starts the probe itself from inside its own
        # start): the watch steps the machine past StartImage's first instruction, and the
        # breakpoint stays for the next.


class MainReturn(StartWatch):
    """Whether the probe's main returned: the machine reaching the kit's MainReturned nop in
    it, which no Exit of any image passes."""

    def __init__(self, arch: Arch, image: str, offset: int):
        super().__init__(arch, image)
        self.offset = offset
        self.returns = 0

    def found(self, base: int) -> None:
        self._watch.add_stop(base + self.offset, self.returned, KIND.get(self.arch.name),
                             NOP[self.arch.name])

    def returned(self, registers: dict[str, int]) -> None:
        self.stops += 1
        self.returns += 1


def main_returned_offset(map_text: str) -> int | None:
    for line in map_text.splitlines():
        if (match := _MAP_LINE.match(line)) and match.group(1) == MAIN_RETURNED_LABEL:
            return int(match.group(2), 16)
    return None


class Calls(StartWatch):
    """Arms the watch for the checker named `checker` (its name on the boot's disk), whose
    thunk lies at `offsets` in it. `observed` grows as the machine makes its calls."""

    def __init__(self, arch: Arch, checker: str, offsets: tuple[int, int, int]):
        super().__init__(arch, checker)
        self.offsets = offsets
        self.observed: list[observed.Observed] = []

    def found(self, base: int) -> None:
        kind = KIND.get(self.arch.name)
        # The first call is stopped at as it is made; every call as it returns, at a nop
        # the machine is moved past, so that breakpoint stays.
        self._watch.add_stop(self.call_address, self.entered, kind)
        self._watch.add_stop(self.return_address, self.returned, kind, NOP[self.arch.name])

    @property
    def call_address(self) -> int:
        return self.base + self.offsets[0]

    @property
    def return_address(self) -> int:
        return self.base + self.offsets[1]

    def _reading(self, registers: dict[str, int], buffer: int) -> observed.Reading:
        read = self._watch.stub.read
        arena = read(buffer - 2 * observed.GUARD_CHARACTERS, observed.ARENA_BYTES)
        return observed.Reading(kept=tuple(registers[name] for name in KEPT[self.arch.name]),
                                stack=registers[STACK[self.arch.name]], arena=arena, buffer=buffer)

    def entered(self, registers: dict[str, int]) -> None:
        self.stops += 1
        name = self.arch.name
        pointer = self.arch.uintn_bits // 8
        passed = [registers[register] for register in IN_REGISTERS[name]]
        rest = ARGUMENTS - len(passed)
        stack = self._watch.stub.read(registers[STACK[name]] + STACK_ARGUMENTS_AT[name], rest * pointer)
        passed += struct.unpack(f"<{rest}{'I' if pointer == 4 else 'Q'}", stack)
        mask = (1 << self.arch.uintn_bits) - 1
        passed = [value & mask for value in passed]
        # The buffer as the call began is the checker's to prepare: only what the provider
        # left in it is read, at the return.
        reading = observed.Reading(kept=tuple(registers[register] for register in KEPT[name]),
                                   stack=registers[STACK[name]], buffer=passed[0])
        try:
            text = self._watch.stub.read(passed[2], FORMAT_BYTES)
        except gdbstub.StubError:
            text = b""
        reading.arguments = tuple(passed)
        reading.format = text.decode("utf-16-le", "replace").split("\0")[0] if text else None
        self.observed.append(observed.Observed(reading))
        # One stop at a call costs the machine about 5 ms: the first gives the stack pointer
        # every call is made at, the thunk's state the others' arguments.
        self._watch.remove_stop(self.call_address, KIND.get(self.arch.name))

    def mark(self, call: int, index: int) -> int:
        mark = SAVED_REGISTER_MARK | (call & 0xFF) << 8 | index
        if self.arch.uintn_bits == 32:
            return mark
        return ((~mark & 0xFFFFFFFF) << 32 | mark)

    def _made(self) -> observed.Reading:
        """A later call as the thunk made it: the arguments from its state, the kept
        registers as the thunk loads them, the stack pointer of the first call."""
        pointer = self.arch.uintn_bits // 8
        read = self._watch.stub.read
        state = read(self.base + self.offsets[2] + STATE_ARGUMENTS_WORD * pointer, ARGUMENTS * pointer)
        passed = struct.unpack(f"<{ARGUMENTS}{'I' if pointer == 4 else 'Q'}", state)
        number = len(self.observed) + 1
        text = read(passed[2], FORMAT_BYTES)
        return observed.Reading(
            arguments=passed, format=text.decode("utf-16-le", "replace").split("\0")[0],
            kept=tuple(self.mark(number, index) for index in range(len(KEPT[self.arch.name]))),
            stack=self.observed[0].entry.stack, buffer=passed[0])

    def returned(self, registers: dict[str, int]) -> None:
        self.stops += 1
        if self.observed and self.observed[-1].back is not None:
            try:
                self.observed.append(observed.Observed(self._made()))
            except (gdbstub.StubError, struct.error):
                return
        if not self.observed:
            return   # a return the machine reached without its call: judged as missing
        last = self.observed[-1]
        try:
            last.back = self._reading(registers, last.entry.buffer)
        except gdbstub.StubError:
            last.back = observed.Reading(buffer=last.entry.buffer)

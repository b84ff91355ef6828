"""Where a boot that went wrong stopped, named the way a firmware engineer looks it up: the
image, the offset in it, and the function and source line where the image carries debug
information. For a crash, from the dump and the firmware's debug image info table; for a
call that never returns, from the vCPU's program counter sampled a few times before the
machine is stopped."""
import collections
import re
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from rig.faults import debug_table, dump, exceptions, pe_image, symbols
from rig.machine import firmware, live
from rig.arch import Arch
from rig.errors import BootCrashed, BootFailed, RigError
from rig.machine.qmp import QmpError

# Samples of a spinning vCPU, this far apart: a loop shows its spread, and the boot ends
# about a tenth of a second later than it would.
HANG_SAMPLES = 8
HANG_SAMPLE_SECONDS = 0.01
# Reads of the ARM and AArch64 exception context, this far apart, before giving up on it.
CONTEXT_TRIES = 20
CONTEXT_RETRY_SECONDS = 0.005
# Addresses of a spread shown beside the most frequent one.
SPREAD_SHOWN = 4


@dataclass(frozen=True)
class Image:
    """One of the images a boot loads from its disk, as the user knows it."""
    name: str               # what to call it: the provider as given, Brisel.efi, ...
    disk_name: str          # its name on the boot's disk
    symbols: Path           # the file that names its functions
    file: Path | None = None    # the image as loaded, when not `symbols` itself


@dataclass
class Place:
    image: str | None       # None: outside every image
    offset: int             # in the image, or the address itself
    frames: list[symbols.Frame] = field(default_factory=list)
    base: int = 0           # the image's, and its size in bytes
    size: int = 0

    def __str__(self) -> str:
        where = (f"in {self.image} at offset 0x{self.offset:x}" if self.image is not None
                 else f"at 0x{self.offset:x}, outside every image")
        named = symbols.describe(self.frames)
        return f"{where}: {named}" if named else where


@dataclass
class Found:
    """What the onlooker found: the place line's text, and what it was made of."""
    text: str
    fault: dump.Fault | None = None
    costs: dict[str, float] = field(default_factory=dict)   # seconds per lookup


# The shell's `load`: "Image 'FS0:\provider.efi' loaded at 5F806000 - Success".
LOADED_AT = re.compile(r"Image '[^']*\\(?P<name>[^'\\]+)' loaded at (?P<base>[0-9A-Fa-f]+) - Success")


# U-Boot's dump names the image a fault lies in and the offset in it, on one of its lines:
# "UEFI image [0x5db6f000:0x5db72017] pc=0x1010 '/\\provider.efi'".
UBOOT_IMAGE = re.compile(r"UEFI image \[0x(?P<start>[0-9a-f]+):0x(?P<end>[0-9a-f]+)\] "
                         r"pc=0x(?P<offset>[0-9a-f]+) '(?P<path>[^']*)'")
# Its line of the faulting address, when no image holds it: x86 "EIP: 0010:[<0dac8000>]",
# ARM "pc : [<5dbc0ffe>]", AArch64 "elr: 000000005db70010 lr : ..." (not the "(reloc)" one).
UBOOT_PC = re.compile(r"^(?:EIP: [0-9a-f]{4}:\[<|pc : \[<|elr: )(?P<address>[0-9a-f]+)(?!.*\(reloc\))")


def load_bases(serial_text: str) -> dict[str, int]:
    """Each image the shell's `load` loaded, by its file name in lower case: its base."""
    return {match["name"].lower(): int(match["base"], 16)
            for match in LOADED_AT.finditer(serial_text)}


def image_size(path: Path) -> int:
    """SizeOfImage from a PE image's optional header; 0 for a file that is no PE image."""
    headers = pe_image.read(path)
    return headers.size_of_image if headers is not None else 0


def our_images(application: Path, application_name: str, provider: Path | None,
               provider_symbols: Path | None, disk_provider: str,
               warn: Callable[[str], None] | None = None) -> list[Image]:
    """The images a boot puts on its disk, each with the file that names its functions."""
    images = [Image(application_name, application_name,
                    symbols.symbols_of(application, warn=warn), application)]
    if provider is not None:
        images.append(Image(provider.name, disk_provider,
                            symbols.symbols_of(provider, provider_symbols, warn), provider))
    return images


def image_for(images: list[Image], path: str) -> Image | None:
    name = path.replace("/", "\\").rsplit("\\", 1)[-1].lower()
    return next((image for image in images if image.disk_name.lower() == name), None)


class Places(firmware.Onlooker):
    """Names the place of a crash or a hang on a failing boot: the error gets `found`."""

    def __init__(self, arch: Arch, images: list[Image], application: str):
        self.arch = arch
        self.images = images
        self.application = application
        self._socket: Path | None = None
        self._work: Path | None = None
        self.loaded: list[debug_table.LoadedImage] = []
        # Images whose base the serial console gave (the provider's `load`): no table
        # needed for an address in them.
        self.known: list[tuple[Image, int, int]] = []
        self.costs: dict[str, float] = {}   # seconds per lookup, for the last place found
        self.exceptions: exceptions.Watch | None = None
        # Our images, watched too when a command asks (rig/faults/calls.py).
        self.starts = None
        self.unwatched: str | None = None   # why the machine's exceptions go unwatched

    def options(self, work: Path, options: list[str]) -> list[str]:
        options, self._socket = live.socket_options(work, options)
        self._work = work
        return options

    def machine(self) -> live.Machine:
        return live.Machine(self._socket)

    # --- The machine's own exceptions ----------------------------------------------------

    def shell_started(self) -> None:
        if self.exceptions is not None or self._socket is None:
            return
        try:
            self.exceptions = exceptions.Watch(self.arch, self._socket, self._work,
                                               None if self.starts is None else self.starts.prepare)
        except (RigError, OSError) as failure:
            self.unwatched = str(failure)

    def sockets(self) -> list:
        watching = self.exceptions is not None and not self.exceptions.exited
        return [self.exceptions] if watching else []

    def machine_event(self) -> None:
        if self.exceptions is not None and self.exceptions.event() == "exit":
            self.exceptions.close()

    def machine_crashed(self) -> bool | None:
        if self.exceptions is None:
            return None
        return self.exceptions.fault is not None

    def ending(self, error: BootFailed) -> None:
        try:
            self._ending(error)
        finally:
            # The stub goes last: the place lookups read the machine as it stands.
            if self.exceptions is not None:
                self.exceptions.close()

    def _ending(self, error: BootFailed) -> None:
        seen = self.exceptions.fault if self.exceptions is not None else None
        if isinstance(error, BootCrashed) and seen is not None:
            self.learn_bases(error.serial)
            try:
                machine = self.machine()
            except QmpError:
                # QEMU is gone (a board that resets after its dump): the image the shell
                # loaded names the place, else the address alone.
                error.found = Found(self.known_place(seen), seen)
                return
            try:
                error.found = self.fault_place(machine, seen)
            except (QmpError, debug_table.TableError, OSError) as failure:
                error.found = Found(f"at 0x{seen.pc:x}, a place not found: {failure}", seen)
            finally:
                machine.close()
            return
        if isinstance(error, BootCrashed) and (place := self.named_by_dump(error.dump)) is not None:
            # U-Boot's own words, whether or not the machine still runs (on ARM it resets).
            error.found = Found(str(place))
            return
        try:
            machine = self.machine()
        except QmpError as failure:
            if not isinstance(error, BootCrashed):
                error.found = Found(f"at a place not found: {failure}")
            return   # the machine is gone: the dump alone tells
        self.learn_bases(error.serial)
        try:
            if isinstance(error, BootCrashed):
                error.found = self.crash_place(machine, error.dump)
            else:
                error.found = self.hang_place(machine)
        except (QmpError, debug_table.TableError, OSError) as failure:
            error.found = Found(f"at a place not found: {failure}")
        finally:
            machine.close()

    # --- The lookups ---------------------------------------------------------------------

    def learn_bases(self, serial: bytes) -> None:
        bases = load_bases(serial.decode("utf-8", "replace"))
        self.known = [(image, bases[image.disk_name.lower()], image_size(image.file or image.symbols))
                      for image in self.images if image.disk_name.lower() in bases]

    def table(self, machine: live.Machine) -> list[debug_table.LoadedImage]:
        """The firmware's debug image table, walked once per boot."""
        if not self.loaded:
            began = time.monotonic()
            self.loaded = debug_table.walk(machine.read, self.arch.uintn_bits // 8,
                                           self.arch.ram_base, machine.memory_size())
            self.costs["table"] = time.monotonic() - began
        return self.loaded

    def place(self, machine: live.Machine, address: int, caller: bool = False) -> Place:
        """The place of `address`; a caller's at its return address, whose call is the
        instruction before it."""
        for image, base, size in self.known:
            if base <= address < base + size:
                return self.named(image, self.code_offset(address - base, caller), base, size)
        holder = next((image for image in self.table(machine) if image.holds(address)), None)
        if holder is None:
            return Place(None, address)
        offset = address - holder.base
        path = debug_table.device_path_text(machine.read, holder.path_address)
        ours = image_for(self.images, path)
        if ours is None:
            name = f"the firmware's image {path or 'at 0x%x' % holder.base}"
            return Place(name, offset, base=holder.base, size=holder.size)
        return self.named(ours, self.code_offset(offset, caller), holder.base, holder.size)

    def code_offset(self, offset: int, caller: bool) -> tuple[int, int]:
        """The offset to show, and the one to look up: a caller's return address is after
        its call. ARM's Thumb-2 line tables carry the Thumb bit in their addresses, which
        llvm-symbolizer keeps for the machine field the firmware wants (0x1C2)."""
        lookup = offset - 1 if caller else offset
        if self.arch.instruction_set == "arm":
            lookup |= 1
        return offset, lookup

    @staticmethod
    def named(image: Image, offsets: tuple[int, int], base: int, size: int) -> Place:
        shown, lookup = offsets
        [frames] = symbols.symbolize(image.symbols, [lookup])
        return Place(image.name, shown, frames, base, size)

    def named_by_dump(self, dump_lines: list[str]) -> Place | None:
        """The place a dump names itself (U-Boot's), None when it names none."""
        for line in dump_lines:
            if found := UBOOT_IMAGE.search(line):
                base, size = int(found["start"], 16), int(found["end"], 16) + 1 - int(found["start"], 16)
                offset = int(found["offset"], 16)
                ours = image_for(self.images, found["path"])
                if ours is None:
                    return Place(f"the firmware's image {found['path']}", offset, base=base, size=size)
                return self.named(ours, self.code_offset(offset, False), base, size)
        for line in dump_lines:
            if found := UBOOT_PC.match(line.strip()):
                return Place(None, int(found["address"], 16))
        return None

    def known_place(self, fault: dump.Fault) -> str:
        for image, base, size in self.known:
            if base <= fault.pc < base + size:
                return str(self.named(image, self.code_offset(fault.pc - base, False), base, size))
        return str(Place(None, fault.pc))

    def fault_place(self, machine: live.Machine, fault: dump.Fault) -> Found:
        """The place of an exception the machine was seen to take, from its registers."""
        self.costs = {}
        began = time.monotonic()
        place = self.place(machine, fault.pc)
        text = str(place)
        if place.image is None:
            if self.arch.instruction_set == "arm":
                # The faulting code's LR is banked away at the vector: its handler's saved
                # context, found by the machine's PC, has it.
                self.read_context(machine, fault)
            text += self.caller_text(machine, fault)
        self.costs["place"] = time.monotonic() - began
        return Found(text, fault, self.costs)

    def crash_place(self, machine: live.Machine, dump_lines: list[str]) -> Found:
        self.costs = {}
        began = time.monotonic()
        fault = dump.parse(dump_lines)
        if fault is None:
            return Found("at a place not found: the dump does not read as one")
        if "PC" not in fault.registers:
            self.read_context(machine, fault)
        self.costs["registers"] = time.monotonic() - began
        began = time.monotonic()
        place = self.place(machine, fault.pc)
        text = str(place)
        if place.image is None:
            text += self.caller_text(machine, fault)
        self.costs["place"] = time.monotonic() - began
        return Found(text, fault, self.costs)

    def read_context(self, machine: live.Machine, fault: dump.Fault) -> None:
        """The ARM and AArch64 registers at the fault, from the context their handlers saved
        on the stack: checked against what the firmware printed, and read only once the
        handler has settled in its loop (the same stack pointer twice a moment apart: still
        printing, or in the timer's interrupt, it is elsewhere). A few tries."""
        for attempt in range(CONTEXT_TRIES):
            if attempt:
                time.sleep(CONTEXT_RETRY_SECONDS)
            if registers := self._context(machine, fault):
                fault.registers.update(registers)
                return

    def _context(self, machine: live.Machine, fault: dump.Fault) -> dict[str, int] | None:
        found = machine.registers()
        time.sleep(CONTEXT_RETRY_SECONDS)
        again = machine.registers()
        if any(found.get(name) != again.get(name) for name in ("SP", "R13")):
            return None
        if self.arch.instruction_set == "arm":
            if "R13" not in found:
                return None
            return dump.find_arm_context(machine.read(found["R13"], dump.ARM_STACK_SEARCH_BYTES), fault)
        if "SP" not in found:
            return None
        registers = dump.context_registers(
            machine.read(found["SP"] + dump.AARCH64_CONTEXT_FROM_SP, dump.AARCH64_CONTEXT_BYTES))
        # A fault at 0 has ELR 0, as blank memory does: its syndrome and stack tell them apart.
        taken = registers["ELR"] == fault.pc and registers["ESR"] and registers["SP"]
        return registers if taken else None

    def caller_text(self, machine: live.Machine, fault: dump.Fault) -> str:
        """For a jump to nowhere: the frame that made it, from the return address the call
        left (on the stack on x86, in X30 on AArch64, in LR on ARM, with its Thumb bit)."""
        if "X30" in fault.registers:
            returns_to = fault.registers["X30"]
        elif "LR" in fault.registers:
            returns_to = fault.registers["LR"] & ~1
        elif (stack := fault.stack_pointer) is not None:
            width = self.arch.uintn_bits // 8
            returns_to = int.from_bytes(machine.read(stack, width), "little")
        else:
            return ""
        caller = self.place(machine, returns_to, caller=True)
        if caller.image is None:
            return f"; the return address 0x{returns_to:x} lies in no image either"
        said = f"; called from {str(caller).removeprefix('in ')}"
        if caller.image == self.application:
            said += ": the provider's PrintToBuffer slot was null or pointed nowhere"
        return said

    def hang_place(self, machine: live.Machine) -> Found:
        self.costs = {}
        began = time.monotonic()
        samples = []
        for number in range(HANG_SAMPLES):
            if number:
                time.sleep(HANG_SAMPLE_SECONDS)
            samples.append(machine.program_counter())
        self.costs["samples"] = time.monotonic() - began
        began = time.monotonic()
        counted = collections.Counter(samples)
        most, count = counted.most_common(1)[0]
        place = self.place(machine, most)
        text = f"{place} ({count} of {len(samples)} samples"
        if others := sorted(set(samples) - {most}):
            inside = place.image is not None and place.size
            shown = [f"offset 0x{address - place.base:x}"
                     if inside and place.base <= address < place.base + place.size
                     else f"0x{address:x}" for address in others[:SPREAD_SHOWN]]
            text += f"; the others at {', '.join(shown)}" + (", ..." if len(others) > SPREAD_SHOWN else "")
        text += ")"
        self.costs["place"] = time.monotonic() - began
        return Found(text, None, self.costs)

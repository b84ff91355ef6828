"""U-Boot's UEFI under QEMU: Debian's U-Boot for each architecture's QEMU board. It has no
shell of its own, so the boot's disk also carries the UEFI Shell (see shell_image), which
U-Boot loads and starts at its prompt; the shell then runs startup.nsh as EDK II's does.

U-Boot keeps no variable store, and the end of a boot is read from the console: `reset -s`
does not power off U-Boot's x86 boards."""
import dataclasses
import re
import shutil
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from rig import cache, console
from rig.arch import Arch
from rig.errors import BadInput, NoShell, RigError
from rig.machine import command_line, firmware, shell_image
from rig.paths import check_file

NAME = "u-boot"
PACKAGE = "u-boot-qemu"
SHELL = "Shell.efi"

# U-Boot's x86 boards find no virtio disk in the PCI slot QEMU gives the first device when
# there is no display adapter (slot 1): each gets a slot of its own from 0x10 on.
_VIRTIO_PCI = ("-drive", "file={disk},format=raw,if=none,id=d{index}",
               "-device", "virtio-blk-pci,drive=d{index},addr=0x1{index}")
_VIRTIO_MMIO = ("-drive", "file={disk},format=raw,if=none,id=d{index}",
                "-device", "virtio-blk-device,drive=d{index}")


@dataclass(frozen=True)
class Board:
    image: Path                 # Debian's U-Boot for the board, QEMU's -bios
    machine: tuple[str, ...]
    disk: tuple[str, ...]       # as Arch.disk
    # How U-Boot starts the shell it loaded; the ARM boards hand it their device tree.
    bootefi: str


_X86_MACHINE = ("-machine", "q35,accel=tcg", "-m", "256")
BOARDS = {
    "ia32": Board(Path("/usr/lib/u-boot/qemu-x86/u-boot.rom"), _X86_MACHINE, _VIRTIO_PCI,
                  "bootefi ${kernel_addr_r}"),
    "x64": Board(Path("/usr/lib/u-boot/qemu-x86_64/u-boot.rom"), _X86_MACHINE, _VIRTIO_PCI,
                 "bootefi ${kernel_addr_r}"),
    "aarch64": Board(Path("/usr/lib/u-boot/qemu_arm64/u-boot.bin"),
                     ("-machine", "virt", "-cpu", "cortex-a57", "-m", "512"), _VIRTIO_MMIO,
                     "bootefi ${kernel_addr_r} ${fdtcontroladdr}"),
    "arm": Board(Path("/usr/lib/u-boot/qemu_arm/u-boot.bin"),
                 ("-machine", "virt", "-cpu", "cortex-a15", "-m", "512"), _VIRTIO_MMIO,
                 "bootefi ${kernel_addr_r} ${fdtcontroladdr}"),
}


def arch_of(arch: Arch) -> Arch:
    """`arch` as U-Boot's board for it boots: its machine, image and disk, no variable store
    and no fixed flash size (the image goes in through -bios)."""
    board = BOARDS[arch.name]
    return dataclasses.replace(arch, machine=board.machine, code=board.image, vars=None,
                               firmware_package=PACKAGE, disk=board.disk, flash_size=None,
                               disks_reversed=False, disk_option="")


def missing(arch: Arch, code: Path | None = None) -> str | None:
    """What this machine lacks to boot U-Boot for `arch`: QEMU, or Debian's U-Boot where the
    user gives no image of their own."""
    if shutil.which(arch.qemu) is None:
        return f"{arch.qemu} not found (Debian package {arch.qemu_package})"
    board = BOARDS[arch.name]
    if code is None and not board.image.is_file():
        return f"{arch.name.upper()} U-Boot {board.image} not found (Debian package {PACKAGE})"
    return None


# --- Telling a U-Boot image for the architecture -------------------------------------------

# U-Boot's banner, as its version command and its start-up print it.
_BANNER = re.compile(rb"U-Boot (?:SPL )?20\d\d\.\d\d")
# The 32-bit stage of x86-64 U-Boot, which a 32-bit U-Boot has none of.
_X86_64_STAGE = b"Jumping to 64-bit U-Boot"
# QEMU maps an x86 BIOS image in whole 64 KiB blocks below 4 GiB, at most 16 MiB of it.
_X86_BLOCK = 64 << 10
_X86_LARGEST = 16 << 20
_ARM_LARGEST = 64 << 20
_FV_SIGNATURE = b"_FVH"


def _x86_reset_vector(top: bytes) -> bool:
    # The processor starts 16 bytes below the top: a jump within the first few of them.
    return any(byte in (0xE9, 0xEA, 0xEB) for byte in top[:8])


def _aarch64_branch(word: int) -> bool:
    return word & 0xFC000000 == 0x14000000          # B <reset>


def _arm_vector(word: int) -> bool:
    # B <reset> or LDR PC, [PC, #...], always executed, as an ARM vector table starts.
    return word & 0xFF000000 == 0xEA000000 or word & 0xFFFFF000 == 0xE59FF000


def check_image(arch: Arch, path: Path) -> Path:
    """Refuses a file that cannot be a U-Boot image for `arch` (BadInput): no U-Boot banner
    in it (EDK II firmware named as such), the wrong size for the board, or first
    instructions (x86: the reset vector at the top) of another instruction set."""
    check_file(path, "U-Boot image")
    data = path.read_bytes()
    size = len(data)
    if not _BANNER.search(data):
        what = ("EDK II firmware (it holds firmware volumes): give it without --firmware "
                f"{NAME}" if _FV_SIGNATURE in data[:1 << 20] else "no U-Boot banner in it")
        raise BadInput(f"{path} is not a U-Boot image: {what}")
    if arch.instruction_set == "x86":
        if size == 0 or size % _X86_BLOCK or size > _X86_LARGEST:
            raise BadInput(f"U-Boot image {path} is {size} bytes: QEMU maps an x86 image in "
                           f"whole 64 KiB blocks, at most {_X86_LARGEST >> 20} MiB")
    elif size == 0 or size > _ARM_LARGEST:
        raise BadInput(f"U-Boot image {path} is {size} bytes: the {arch.name} board takes "
                       f"1 byte to {_ARM_LARGEST >> 20} MiB")
    first = int.from_bytes(data[:4], "little")
    fits = {"x86": lambda: _x86_reset_vector(data[-16:]),
            "aarch64": lambda: _aarch64_branch(first),
            "arm": lambda: _arm_vector(first)}[arch.instruction_set]
    if not fits():
        raise BadInput(f"U-Boot image {path} does not start as {arch.instruction_set} code "
                       f"does: it is not a U-Boot for --arch {arch.name}")
    if arch.name in ("ia32", "x64") and (_X86_64_STAGE in data) != (arch.name == "x64"):
        has = "has" if arch.name == "ia32" else "lacks"
        raise BadInput(f"U-Boot image {path} {has} x86-64 U-Boot's 32-bit stage: it is not a "
                       f"U-Boot for --arch {arch.name}")
    return path


# --- Up to the shell ----------------------------------------------------------------------

AUTOBOOT = b"Hit any key to stop autoboot"
PROMPT = b"=> "
SHELL_PROMPT = b"Shell> "
# fatload's answer when it read the file.
_LOADED = re.compile(rb"\d+ bytes read in")


def resolve(arch: Arch, code: Path | None, vars: Path | None, boots: bool, pecheck: Path,
            say: Callable[[str], None]) -> tuple[Arch, Path, bytes]:
    """The checked inputs of a U-Boot boot: U-Boot's `arch`, its image (the user's `code`, else
    Debian's), and the shell, taken out of EDK II's firmware when not yet cached. `boots`
    False (a stick is only written) skips the image."""
    if vars is not None:
        raise BadInput(f"--vars {vars}: U-Boot keeps no variable store")
    board = arch_of(arch)
    image = Path(code or board.code)
    if boots:
        if problem := missing(arch, code):
            raise RigError(problem)
        check_image(board, image)
    shell = shell_image.shell(arch, cache.cache_folder(), pecheck, say)
    return board, image, shell


def stick_files(arch: Arch, shell: bytes) -> dict[str, bytes]:
    """The shell on a stick for a U-Boot board: its removable-media boot file, which U-Boot's
    own boot flow starts, and under its name for `load` at U-Boot's prompt."""
    return {SHELL: shell, f"EFI/BOOT/{arch.boot_file}": shell}


def shell_commands(arch: Arch, delay: bool = False) -> list[str]:
    """What U-Boot's prompt is given to load the UEFI Shell from the boot's disk and start it,
    its countdown off unless `delay`."""
    return ["virtio scan", f"fatload virtio 0 ${{kernel_addr_r}} {SHELL}",
            f"setenv bootargs {SHELL}" + ("" if delay else " -delay 0"), BOARDS[arch.name].bootefi]


def power_off(arch: Arch) -> str:
    """The shell command that ends a script's machine on U-Boot. Its x86 boards cannot power
    off: asked to, U-Boot spins for good, so there a cold reset ends the machine, which
    QEMU's -no-reboot turns into its exit."""
    return "reset" if arch.instruction_set == "x86" else "reset -s"


class Start(firmware.Start):
    """U-Boot cold from -bios: stops its autoboot (which on x86 would hand the shell Linux's
    bootargs and so skip startup.nsh), then types at its prompt what loads the shell from the
    boot's disk and starts it with `-delay 0`; the shell runs startup.nsh itself."""
    types_to_shell = True

    def __init__(self, arch: Arch, shell: bytes, delay: bool = False):
        board = BOARDS[arch.name]
        self._board = board
        self._shell = shell
        self._commands = shell_commands(arch, delay)
        self.launched(None, None, None)

    def launched(self, process, work, image) -> None:
        # Each QEMU start (a stalled start-up is booted again) types from the beginning.
        self._typed = 0              # commands typed so far
        self._seen = 0               # where the answer to the last one starts
        self._stopped = False        # autoboot stopped, or never offered

    def check_firmware(self, arch: Arch, code: Path | None, vars: Path | None):
        if problem := missing(arch, code):
            raise RigError(problem)
        return check_image(arch, Path(code or arch.code)), None

    def disk_files(self) -> dict[str, bytes]:
        return {SHELL: self._shell}

    def argv(self, arch: Arch, code: Path, store: Path, disks: list[Path],
             options: list[str]) -> list[str]:
        return command_line.qemu_argv(arch, code, None, disks, options)

    def lay_store(self, vars: Path | None, store: Path) -> None:
        pass

    def ending(self, marker: str) -> tuple[list[str], re.Pattern]:
        # Its x86 boards do not power off: the marker's line ends the boot.
        return [f"echo {marker}"], firmware.end_line(marker)

    def to_shell(self, serial: bytes) -> tuple[bytes, bool]:
        key = b""
        if not self._stopped:
            if AUTOBOOT in serial:
                self._seen = serial.index(AUTOBOOT)
                key = b" "
            elif PROMPT not in serial:
                return b"", False
            self._stopped = True
        answer = serial[self._seen:]
        if self._typed == len(self._commands):
            if SHELL_PROMPT in answer:
                return b"", True
            if PROMPT in answer:
                raise NoShell(f"U-Boot did not start the UEFI Shell: `{self._board.bootefi}` "
                              f"said {self._said(answer)}", serial)
            return b"", False
        prompt = answer.find(PROMPT)
        if prompt < 0:
            return key, False
        if self._typed and self._commands[self._typed - 1].startswith("fatload") \
                and not _LOADED.search(answer):
            raise NoShell(f"U-Boot could not load the UEFI Shell from the boot's disk: "
                          f"`{self._commands[self._typed - 1]}` said {self._said(answer)}",
                          serial)
        self._seen += prompt + len(PROMPT)
        command = self._commands[self._typed]
        self._typed += 1
        return key + command.encode() + b"\r", False

    @staticmethod
    def _said(answer: bytes) -> str:
        lines = [line.strip() for line in console.serial_lines(answer)[1:] if line.strip()
                 and not line.startswith(PROMPT.decode())]
        return " / ".join(lines) if lines else "nothing"

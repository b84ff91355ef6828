"""What differs per architecture, in one table. Adding an architecture is a row here and,
beside it, its toolchain file in cmake/ (with its name in EFI_ARCHES), its U-Boot board in
rig/machine/uboot.py, its name for LAVA in rig/commands/lava.py, and its rows of the
firmware tests."""
from dataclasses import dataclass
from pathlib import Path

from rig.errors import RigError


@dataclass(frozen=True)
class Arch:
    name: str                   # as the build tree and pecheck name it: <build>/<name>/...
    qemu: str                   # the QEMU binary
    qemu_package: str           # the Debian package that ships it
    machine: tuple[str, ...]    # machine options, before the flash and the disk
    code: Path                  # firmware code, attached read-only
    vars: Path                  # firmware variable store, copied fresh for every boot
    firmware_package: str       # the Debian package that ships code and vars
    disk: tuple[str, ...]       # how a FAT disk attaches: {disk} its path, {index} 0, 1, ...
    boot_file: str              # removable-media boot file, \EFI\BOOT\<boot_file>
    uintn_bits: int             # width of EFI_STATUS: where its error bit sits
    instruction_set: str        # what a firmware file's headers show it is for
    disk_option: str            # how the firmware names the disk's boot option
    # About how long a first run with the firmware takes under emulation (measured on a
    # 15-core machine), most of it making the saved machine: said as it starts.
    first_run_seconds: float
    flash_size: int | None = None   # bytes QEMU wants in each pflash unit, when fixed
    # The firmware names its disks' boot options by their place among the disks ("UEFI Misc
    # Device 2"): a variable store that booted with two names a lone disk otherwise, and the
    # firmware then tries that disk only after its shell.
    disk_options_by_place: bool = False
    # The firmware maps disks (fs0, fs1, ...) in the reverse of their order on QEMU's command
    # line, so the rig attaches them last to first.
    disks_reversed: bool = False
    # Where the machine's memory starts in its physical address space.
    ram_base: int = 0

    @property
    def memory_size(self) -> int:
        """Bytes of the machine's memory: its -m option, in MiB."""
        return int(self.machine[self.machine.index("-m") + 1]) << 20


ARCHES = {
    arch.name: arch
    for arch in (
        Arch(
            name="ia32",
            qemu="qemu-system-i386",
            qemu_package="qemu-system-x86",
            # The IA32 OVMF build needs SMM, which only TCG offers here; its flash must be
            # marked secure for SMM to own it.
            machine=("-machine", "q35,smm=on,accel=tcg", "-m", "256",
                     "-global", "driver=cfi.pflash01,property=secure,value=on"),
            code=Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"),
            vars=Path("/usr/share/OVMF/OVMF32_VARS_4M.fd"),
            firmware_package="ovmf-ia32",
            disk=("-drive", "file={disk},format=raw,if=ide,index={index}"),
            boot_file="BOOTIA32.EFI",
            uintn_bits=32,
            # IA32 and X64 firmware look alike in the headers that are cheap to read.
            instruction_set="x86",
            disk_option="UEFI QEMU HARDDISK",
            first_run_seconds=6,
        ),
        Arch(
            name="x64",
            qemu="qemu-system-x86_64",
            qemu_package="qemu-system-x86",
            # This OVMF build has no SMM, so it needs no secure flash.
            machine=("-machine", "q35,accel=tcg", "-m", "256"),
            code=Path("/usr/share/OVMF/OVMF_CODE_4M.fd"),
            vars=Path("/usr/share/OVMF/OVMF_VARS_4M.fd"),
            firmware_package="ovmf",
            disk=("-drive", "file={disk},format=raw,if=ide,index={index}"),
            boot_file="BOOTX64.EFI",
            uintn_bits=64,
            instruction_set="x86",
            disk_option="UEFI QEMU HARDDISK",
            first_run_seconds=6.5,
        ),
        Arch(
            name="aarch64",
            qemu="qemu-system-aarch64",
            qemu_package="qemu-system-arm",
            # Without a zero splash time the firmware waits about 5 s in its boot menu's
            # timeout, and now and then stalls there for good.
            machine=("-machine", "virt", "-cpu", "cortex-a57", "-m", "512",
                     "-boot", "menu=on,splash-time=0"),
            code=Path("/usr/share/AAVMF/AAVMF_CODE.fd"),
            vars=Path("/usr/share/AAVMF/AAVMF_VARS.fd"),
            firmware_package="qemu-efi-aarch64",
            disk=("-drive", "file={disk},format=raw,if=none,id=d{index}",
                  "-device", "virtio-blk-device,drive=d{index}"),
            boot_file="BOOTAA64.EFI",
            uintn_bits=64,
            instruction_set="aarch64",
            # A virtio-mmio disk has no bus of its own to name it by.
            disk_option="UEFI Misc Device",
            first_run_seconds=7,
            # The virt machine's two flash banks are 64 MiB each.
            flash_size=64 << 20,
            disk_options_by_place=True,
            # QEMU hands out the virtio-mmio slots from the top address down; the firmware
            # maps them from the bottom up.
            disks_reversed=True,
            ram_base=0x4000_0000,
        ),
        Arch(
            name="arm",
            qemu="qemu-system-arm",
            qemu_package="qemu-system-arm",
            # The same virt machine and boot-menu timeout as AArch64, on a 32-bit core.
            machine=("-machine", "virt", "-cpu", "cortex-a15", "-m", "512",
                     "-boot", "menu=on,splash-time=0"),
            code=Path("/usr/share/AAVMF/AAVMF32_CODE.fd"),
            vars=Path("/usr/share/AAVMF/AAVMF32_VARS.fd"),
            firmware_package="qemu-efi-arm",
            disk=("-drive", "file={disk},format=raw,if=none,id=d{index}",
                  "-device", "virtio-blk-device,drive=d{index}"),
            boot_file="BOOTARM.EFI",
            uintn_bits=32,
            instruction_set="arm",
            disk_option="UEFI Misc Device",
            first_run_seconds=6.5,
            flash_size=64 << 20,
            disk_options_by_place=True,
            disks_reversed=True,
            ram_base=0x4000_0000,
        ),
    )
}


# The two applications as the build names them; each one's file on the boot's disk is this
# with ".efi".
PROBE_IMAGE = "Brisel"
CHECKER_IMAGE = "Print9Check"
# What the run command starts the probe through, to tell how the probe ended.
HARNESS_IMAGE = "ProbeHarness"
PROBE_FILE, CHECKER_FILE, HARNESS_FILE = (f"{name}.efi" for name in
                                          (PROBE_IMAGE, CHECKER_IMAGE, HARNESS_IMAGE))


def images(build_dir: Path, arch: Arch) -> dict[str, tuple[str, Path]]:
    """The build's own list of the images it made for `arch`: name -> (kind, path), kind
    "application" or "driver"."""
    manifest = build_dir / arch.name / "images.txt"
    try:
        lines = manifest.read_text().splitlines()
    except OSError:
        raise RigError(f"no {arch.name} images are built: {manifest} is missing "
                           "(run ./brisel build)") from None
    found = {}
    for line in lines:
        name, kind, path = line.split(" ", 2)
        # An installed manifest names its images relative to its own folder.
        found[name] = (kind, manifest.parent / path)
    return found


def image(build_dir: Path, arch: Arch, name: str) -> Path:
    """One image by its name in the build: Brisel, Print9Sample, Print9Hang, ..."""
    listed = images(build_dir, arch)
    if name not in listed:
        raise RigError(f"the build makes no {arch.name} image named {name} "
                           f"(it makes {', '.join(sorted(listed))})")
    path = listed[name][1]
    if not path.is_file():
        raise RigError(f"{name} is not built: {path} (run ./brisel build)")
    return path


def probe_image(build_dir: Path, arch: Arch) -> Path:
    return image(build_dir, arch, PROBE_IMAGE)


def checker_image(build_dir: Path, arch: Arch) -> Path:
    return image(build_dir, arch, CHECKER_IMAGE)


def harness_image(build_dir: Path, arch: Arch) -> Path:
    return image(build_dir, arch, HARNESS_IMAGE)


def provider_image(build_dir: Path, arch: Arch, variant: str) -> Path:
    """One of the provider drivers the build makes: Sample, ByteCount, Hang, ..."""
    return image(build_dir, arch, f"Print9{variant}")

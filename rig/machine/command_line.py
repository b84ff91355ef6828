"""QEMU's command line, built in one place: every option QEMU gets, and every path in one
escaped once."""
from pathlib import Path

from rig.arch import Arch
from rig.process import socket_folder

# QEMU's machine protocol socket, in the boot's own folder for sockets.
QMP_SOCKET = "qmp.sock"
QMP_OPTION = "-qmp"

# The machine's memory: a file QEMU maps, shared while the machine is saved (every write
# lands in the state), private to each restore. The migration leaves it out of the stream.
MEMORY_ID = "saved-memory"


def option_path(path: Path) -> str:
    # QEMU reads a comma as the end of the value unless it is doubled.
    return str(Path(path).resolve()).replace(",", ",,")


def qmp_socket(work: Path) -> Path:
    """The boot's machine protocol socket; `work` is the boot's own folder."""
    return socket_folder(work) / QMP_SOCKET


def qmp_options(socket: Path) -> list[str]:
    """The machine protocol served on the unix socket `socket`, which QEMU makes."""
    return [QMP_OPTION, f"unix:{option_path(socket)},server=on,wait=off"]


def memory_options(arch: Arch, file: str, shared: bool) -> list[str]:
    """QEMU's options that give the machine its memory from `file` (in QEMU's option
    syntax)."""
    return ["-object", f"memory-backend-file,id={MEMORY_ID},size={arch.memory_size},"
                       f"mem-path={file},share={'on' if shared else 'off'}",
            "-machine", f"memory-backend={MEMORY_ID}"]


def qemu_argv(arch: Arch, code: Path, store: Path | None, disks: list[Path],
              options: list[str] = (), blank_flash: tuple[int, int] | None = None) -> list[str]:
    """QEMU's command line: the firmware's code read-only, `store` as its variable store, and
    `disks`, which the shell maps as fs0, fs1, ... in that order. Without a store the code
    is the machine's BIOS image. With `blank_flash`, the two flash units are devices of those
    sizes (code, store) that are neither read nor written: a restored machine's flash comes
    from its state."""
    attached = list(enumerate(disks))
    if arch.disks_reversed:
        attached.reverse()
    if store is None:
        flash_units = ["-bios", str(Path(code).resolve())]
    elif blank_flash is not None:
        # Not read: on AArch64 and ARM each unit is 64 MiB that QEMU would read in as it
        # starts, then write the store's back whole as the machine runs again.
        flash_units = [
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file.driver=null-co,"
                      f"file.size={blank_flash[0]}",
            "-drive", f"if=pflash,format=raw,unit=1,file.driver=null-co,file.size={blank_flash[1]}"]
    else:
        flash_units = [
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={option_path(code)}",
            # The store is the boot's own copy: nothing is lost when what the firmware writes
            # to it is never flushed to the disk (on AArch64 two flushes of 64 MiB).
            "-drive", f"if=pflash,format=raw,unit=1,cache.no-flush=on,file={option_path(store)}"]
    return [arch.qemu, *arch.machine, *flash_units,
            *(part.format(disk=option_path(path), index=index)
              for index, path in attached for part in arch.disk),
            *options,
            # No display adapter: the firmware's console is the serial one alone, and no
            # guest time goes into drawing it on a framebuffer nobody sees.
            "-vga", "none", "-display", "none", "-monitor", "none", "-net", "none", "-no-reboot",
            # The serial console on QEMU's stdin and stdout: we read it and type on it.
            "-chardev", "stdio,id=serial0,signal=off", "-serial", "chardev:serial0"]

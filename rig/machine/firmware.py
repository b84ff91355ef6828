"""One boot of the firmware under QEMU: a fresh disk and variable store, the shell's
startup.nsh, the serial console read live, a time limit, and the files read back."""
import re
import secrets
import shutil
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from rig import console, disk
from rig.arch import Arch
from rig.errors import BootFailed, DiskFull, RigError, StartupStalled
from rig.machine import flash
from rig.machine.command_line import qemu_argv, qmp_options, qmp_socket
from rig.machine.machine_clock import MachineClock
from rig.machine.qemu import Limits, QemuRun
from rig.machine.watch import SerialWatch
from rig.paths import check_file
from rig.process import make_work, remove_work
from rig.shell.scripts import script_text

# Under heavy load the AArch64 firmware here has now and then stopped for good right after
# its banner, before its shell and so before any image of ours ran. Its countdown comes
# within about 10 s even then, so a start-up without one after this long is booted once
# more, afresh.
STARTUP_LIMIT = 25.0
STARTUP_ATTEMPTS = 2


@dataclass
class Boot:
    serial: bytes                       # the serial console, raw
    files: dict[str, bytes | None]      # the files asked for, read back from the disk
    events: dict[str, float] = field(default_factory=dict)  # seconds since QEMU started

    @property
    def lines(self) -> list[str]:
        return console.serial_lines(self.serial)


class Onlooker:
    """Looks at the running machine where a boot would end unfinished, before QEMU is
    stopped (rig/faults/places.py names the place of a crash or a hang this way)."""

    def options(self, work: Path, options: list[str]) -> list[str]:
        """The QEMU options of the boot, `options` being those it already has."""
        return options

    def seen(self, serial: bytes, type_keys: Callable[[bytes], None]) -> None:
        """The serial console so far, after every read; may hold the boot up."""

    def ending(self, error: BootFailed) -> None:
        """The boot is about to end with `error` (a crash, a time limit, a quiet console);
        the machine still runs. May add to the error what it found."""

    def shell_started(self) -> None:
        """The shell runs the script: from now on the machine's own events may be watched."""

    def sockets(self) -> list:
        """What to wait on besides the console: each has news of the machine when readable."""
        return []

    def machine_event(self) -> None:
        """One of `sockets` is readable: take in what it says."""

    def machine_crashed(self) -> bool | None:
        """True once the machine was seen to take a processor exception, False while it is
        watched and has not, None when nothing watches it (a dump then counts once the
        machine is seen to stop after it)."""
        return None


class Start:
    """How QEMU comes up to the shell. This one boots the firmware cold from the boot's disk;
    machine_state has one that saves the machine at the prompt and one that restores it."""
    # The boot's disk on QEMU's command line; otherwise `launched` attaches it.
    boot_disk = True
    # The name the script goes under on the boot's disk.
    script_name = "startup.nsh"
    # Whether `to_shell` types at the shell instead of the firmware starting the script.
    types_to_shell = False
    # Whether the boot may take QEMU's machine protocol socket once `launched` returns: it
    # serves one client at a time.
    monitored = True

    def options(self, work: Path) -> list[str]:
        """More QEMU options; `work` is the boot's own folder. The machine protocol socket
        qmp_socket(work) is the boot's monitor."""
        return qmp_options(qmp_socket(work))

    def check_firmware(self, arch: Arch, code: Path | None,
                       vars: Path | None) -> tuple[Path, Path | None]:
        """The firmware's files, checked (None: the architecture's own): code, and the
        variable store (None for firmware that keeps none)."""
        if problem := flash.missing(arch, code, vars):
            raise RigError(problem)
        code = check_file(Path(code or arch.code), "firmware code file")
        vars = check_file(Path(vars or arch.vars), "firmware variable store")
        flash.check_flash(arch, code, vars)
        return code, vars

    def disk_files(self) -> dict[str, bytes | Path]:
        """More files on the boot's disk."""
        return {}

    def argv(self, arch: Arch, code: Path, store: Path, disks: list[Path],
             options: list[str]) -> list[str]:
        """QEMU's command line, with `options` among its options."""
        return qemu_argv(arch, code, store, disks, options)

    def ending(self, marker: str) -> tuple[list[str], re.Pattern | None]:
        """The script's last lines, which show `marker` on the console, and what on the
        serial console shows they ran (None: the machine powers off after them)."""
        return [f"echo {marker}", "reset -s"], None

    def disks(self, image: Path, extra: list[Path], work: Path) -> list[Path]:
        """The disks QEMU gets, in the order the shell maps them: fs0, fs1, ..."""
        return [image, *extra] if self.boot_disk else list(extra)

    def lay_store(self, vars: Path, store: Path) -> None:
        """Writes the variable store QEMU gets, `store`: a fresh copy of `vars`."""
        shutil.copyfile(vars, store)

    def inherited_fds(self) -> tuple[int, ...]:
        """Open files QEMU gets under the same numbers, which its options may name."""
        return ()

    def launched(self, process: subprocess.Popen, work: Path, image: Path) -> None:
        """QEMU has started; `image` is the boot's disk."""

    def to_shell(self, serial: bytes) -> tuple[bytes, bool]:
        """Given the serial console so far, the keys to type and whether the shell now runs
        the script. Called once QEMU has started, after every read and every half second,
        until it says so."""
        raise NotImplementedError

    def at_until(self) -> None:
        """The boot's `until` bytes showed; QEMU still runs."""


def end_line(marker: str) -> re.Pattern:
    """The marker's echo on a line of its own: the shell's echo of the command line has the
    prompt and `echo` before it."""
    return re.compile(rb"\n(?:\x1b\[[0-9;]*m)*" + re.escape(marker.encode()) + rb"\r")


def reached_end(serial: bytes, marker: str) -> bool:
    """Whether the script's last `echo` showed this boot's marker on the console. (A file
    the shell writes costs a run tens of milliseconds of emulation; a line, next to none.)"""
    return end_line(marker).search(serial) is not None


def firmware_files(via: "Start", arch: Arch, code: Path | None, vars: Path | None,
                   checked: flash.Checked | None) -> tuple[Path, Path | None]:
    """The boot's code and variable store: checked ones as they are, others checked now."""
    if checked is None:
        return via.check_firmware(arch, code, vars)
    return checked.code, checked.vars if vars is None else vars


@dataclass
class BootRequest:
    """What to boot and how, for boot().

    `files` and a startup.nsh of `script` go on the boot's disk; the script gets an end
    marker and `reset -s` appended, and `read_back` names the files read back from the disk
    once it powered off. `timeout` bounds the whole boot, `script_timeout` the time from the
    shell's first prompt on. With `until`, the boot stops as soon as the serial console
    shows those bytes (no end marker then). `extra_disks` attach after the boot's own disk,
    so the shell maps them as fs1, fs2, ... `progress` hears of each step as it happens,
    with its time since QEMU started: "countdown", "shell" (the first prompt), "crash",
    "exit", and "stalled" when a start-up that showed no countdown within `startup_limit` is
    booted once more (only while the time left allows a whole second try). `quiet` reads
    the serial watch after each read; while it answers a number of seconds, the boot ends
    with OutputQuiet once that long of the machine's time (`clock`, a MachineClock the
    boot follows QEMU with: its own when None) passes without new output. `send_key` cuts
    the shell's countdown short.

    `via` brings QEMU up to the shell some other way than a cold boot (see Start). With
    `keep_store`, a boot that completes leaves the variable store there as the firmware
    wrote it. An `onlooker` sees the machine before a boot that fails on the way is
    stopped. `checked` are flash files the caller has checked already: the boot takes its
    code from there, and its store unless `vars` names one the rig made from it."""
    files: dict[str, bytes | Path]
    script: list[str]
    read_back: list[str] = ()
    code: Path | None = None
    vars: Path | None = None
    timeout: float = 60.0
    script_timeout: float | None = None
    send_key: bool = True
    until: bytes | re.Pattern | None = None
    progress: Callable[[str, float], None] | None = None
    extra_disks: list[Path] = ()
    startup_limit: float = STARTUP_LIMIT
    quiet: Callable[[SerialWatch], float | None] | None = None
    clock: MachineClock | None = None
    via: "Start | None" = None
    keep_store: Path | None = None
    onlooker: "Onlooker | None" = None
    checked: flash.Checked | None = None


def boot(arch: Arch, request: BootRequest) -> Boot:
    """Boots as `request` says and returns once the script's last line has powered the
    machine off (or its `until` showed). A boot that powers off, resets or crashes before
    the script's end marker fails. A processor exception ends the boot as soon as the
    machine is seen to stop after its dump (BootCrashed); a firmware that starts no shell
    (NoShell), a script the shell gave up on and QEMU pausing the machine on an I/O error
    end it at once (BootFailed)."""
    via = request.via or Start()
    onlooker = request.onlooker or Onlooker()
    code, vars = firmware_files(via, arch, request.code, request.vars, request.checked)
    marker = f"brisel-end-{secrets.token_hex(4)}"
    ending, console_end = via.ending(marker)
    work = make_work()
    try:
        image, store = work / "disk.img", work / "vars.fd"
        try:
            disk.make(image, {**request.files, **via.disk_files(),
                              via.script_name: script_text([*request.script, *ending])},
                      quick_mount=True)
            code = flash.fit_flash(arch, code, work / "code.fd")
        except OSError as error:
            raise RigError(f"cannot prepare the boot's disk in {work}: {error.strerror}") from None
        # The boot's own disk must be fs0, the extra ones fs1, fs2, ...
        disks = via.disks(image, list(request.extra_disks), work)
        argv = via.argv(arch, code, store, disks, onlooker.options(work, via.options(work)))
        qemu = QemuRun(argv, work, image, via, onlooker, request,
                       request.until if request.until is not None else console_end)
        events = _run(arch, request, qemu, vars, store)
        serial = bytes(qemu.watch.serial)
        if request.keep_store is not None:
            shutil.copyfile(store, request.keep_store)
        if request.until is not None:
            return Boot(serial, {}, events)
        if not reached_end(serial, marker):
            raise BootFailed("the firmware powered off or reset before the end of its script",
                             serial)
        read_back = list(request.read_back)
        if read_back and (free := disk.free_bytes(image)) is not None and free < disk.FULL_BYTES:
            raise DiskFull(f"the boot's disk filled up ({free} bytes left): what the script "
                           "wrote there last (the output of the image it ran) is cut short", serial)
        return Boot(serial, disk.read(image, read_back) if read_back else {}, events)
    finally:
        remove_work(work)


def _run(arch: Arch, request: BootRequest, qemu: QemuRun, vars: Path | None,
         store: Path) -> dict[str, float]:
    """QEMU run from a fresh variable store until the boot ends; a start-up that stalled is
    run once more while the time left allows a whole second try."""
    deadline = time.monotonic() + request.timeout
    for attempt in range(STARTUP_ATTEMPTS):
        last = (attempt + 1 == STARTUP_ATTEMPTS
                or deadline - time.monotonic() < 2 * request.startup_limit)
        try:
            qemu.via.lay_store(vars, store)
            flash.fit_flash(arch, store, store)
        except OSError as error:
            raise RigError(f"cannot copy the variable store into {qemu.work}: "
                           f"{error.strerror}") from None
        try:
            return qemu.run(Limits(deadline, request.timeout, request.script_timeout,
                                   None if last else request.startup_limit))
        except StartupStalled:
            if last:
                raise
            if request.progress:
                request.progress("stalled", request.startup_limit)

"""One boot of the firmware under QEMU: a fresh disk and variable store, the shell's
startup.nsh, the serial console read live, a time limit, and the files read back."""
import ctypes
import os
import secrets
import select
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from rig import console, disk
from rig.arch import Arch
from rig.errors import BadInput, BootFailed, BootTimeout, RigError, StartupStalled

# The shell's countdown line ("Press ESC in 5 seconds to skip startup.nsh or any other key to
# continue."): a key ends it, but only one that arrives once the line is out (the shell drops
# keys typed before), and the shell looks for it only once a second, so the first second is
# always spent.
COUNTDOWN = b"Press"
# The shell's first prompt: it has begun running startup.nsh.
PROMPT = b"Shell> "

END_FILE = "end.txt"
# QEMU's stderr, in the boot's own folder.
QEMU_ERRORS = "qemu.err"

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


def check_file(path: Path, what: str) -> Path:
    if not path.exists():
        raise BadInput(f"{what} not found: {path}")
    if not path.is_file():
        raise BadInput(f"{what} is not a file: {path}")
    if not os.access(path, os.R_OK):
        raise BadInput(f"{what} is not readable: {path}")
    return path


def missing(arch: Arch, code: Path | None = None, vars: Path | None = None) -> str | None:
    """What this machine lacks to boot `arch`'s firmware, None when nothing: QEMU, or the
    distribution's firmware files where the user gives none of their own."""
    if shutil.which(arch.qemu) is None:
        return f"{arch.qemu} not found (Debian package {arch.qemu_package})"
    for given, default, what in ((code, arch.code, "code"), (vars, arch.vars, "variable store")):
        if given is None and not default.exists():
            return (f"{arch.name.upper()} firmware {what} {default} not found "
                    f"(Debian package {arch.firmware_package})")
    return None


def fit_flash(arch: Arch, path: Path, copy: Path, what: str) -> Path:
    """The file to attach as a flash unit. QEMU wants the machine's own flash size where it
    has one: a shorter file is padded with zeros (blank, as the distribution's own files
    are) in `copy`, which is `path` itself only when that is already our copy."""
    if arch.flash_size is None:
        return path
    size = path.stat().st_size
    if size > arch.flash_size:
        raise BadInput(f"{what} is {size} bytes, more than the {arch.flash_size >> 20} MiB "
                       f"flash of the {arch.name} machine: {path}")
    if size == arch.flash_size:
        return path
    if copy != path:
        shutil.copyfile(path, copy)
    with copy.open("r+b") as flash:
        flash.truncate(arch.flash_size)
    return copy


def _die_with_parent() -> None:
    # QEMU must not outlive the rig, even one killed with SIGKILL.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def stop_on_signals() -> None:
    """Turns SIGTERM and SIGHUP into KeyboardInterrupt, so a killed rig still stops QEMU."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)


def _option_path(path: Path) -> str:
    # QEMU reads a comma as the end of the value unless it is doubled.
    return str(Path(path).resolve()).replace(",", ",,")


def script_text(lines: list[str]) -> bytes:
    return "".join(f"{line}\r\n" for line in lines).encode("ascii")


class Start:
    """How QEMU comes up to the shell. This one boots the firmware cold from the boot's disk;
    machine_state has one that saves the machine at the prompt and one that restores it."""
    # The boot's disk on QEMU's command line; otherwise `launched` attaches it.
    boot_disk = True
    # The name the script goes under on the boot's disk.
    script_name = "startup.nsh"
    # Whether `to_shell` types at the shell instead of the firmware starting the script.
    types_to_shell = False

    def options(self, work: Path) -> list[str]:
        """More QEMU options; `work` is the boot's own folder."""
        return []

    def lay_store(self, vars: Path, store: Path) -> None:
        """Writes the variable store QEMU gets, `store`: a fresh copy of `vars`."""
        shutil.copyfile(vars, store)

    def launched(self, process: subprocess.Popen, work: Path, image: Path) -> None:
        """QEMU has started; `image` is the boot's disk."""

    def to_shell(self, serial: bytes) -> tuple[bytes, bool]:
        """Given the serial console so far, the keys to type and whether the shell now runs
        the script. Called once QEMU has started, after every read and every half second,
        until it says so."""
        raise NotImplementedError

    def at_until(self) -> None:
        """The boot's `until` bytes showed; QEMU still runs."""


def qemu_argv(arch: Arch, code: Path, store: Path, disks: list[Path],
              options: list[str] = ()) -> list[str]:
    """QEMU's command line: the firmware's code read-only, `store` as its variable store, and
    `disks`, which the shell maps as fs0, fs1, ... in that order."""
    attached = list(enumerate(disks))
    if arch.disks_reversed:
        attached.reverse()
    return [arch.qemu, *arch.machine,
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={_option_path(code)}",
            "-drive", f"if=pflash,format=raw,unit=1,file={_option_path(store)}",
            *(part.format(disk=_option_path(path), index=index)
              for index, path in attached for part in arch.disk),
            *options,
            "-display", "none", "-monitor", "none", "-net", "none", "-no-reboot",
            # The serial console on QEMU's stdin and stdout: we read it and type on it.
            "-chardev", "stdio,id=serial0,signal=off", "-serial", "chardev:serial0"]


def boot(arch: Arch, *, files: dict[str, bytes | Path], script: list[str],
         read_back: list[str] = (), code: Path | None = None, vars: Path | None = None,
         timeout: float = 60.0, script_timeout: float | None = None, send_key: bool = True,
         until: bytes | None = None, progress: Callable[[str, float], None] | None = None,
         serial_log: Path | None = None, extra_disks: list[Path] = (),
         startup_limit: float = STARTUP_LIMIT, via: Start | None = None,
         keep_store: Path | None = None) -> Boot:
    """Boots with `files` and a startup.nsh of `script` on the disk and returns once the
    script's last line has powered the machine off.

    The script gets an end marker and `reset -s` appended; a boot that powers off, resets or
    crashes before the marker fails. `timeout` bounds the whole boot, `script_timeout` the
    time from the shell's first prompt on. With `until`, the boot stops as soon as the serial
    console shows those bytes (no end marker then). `extra_disks` attach after the boot's own
    disk, so the shell maps them as fs1, fs2, ... `progress` hears of each step as it
    happens, with its time since QEMU started: "countdown", "shell" (the first prompt),
    "exit", and "stalled" when a start-up that showed no countdown within `startup_limit`
    is booted once more (only while the time left allows a whole second try).

    `via` brings QEMU up to the shell some other way than a cold boot (see Start). With
    `keep_store`, a boot that completes leaves the variable store there as the firmware
    wrote it."""
    via = via or Start()
    if problem := missing(arch, code, vars):
        raise RigError(problem)
    code = check_file(Path(code or arch.code), "firmware code file")
    vars = check_file(Path(vars or arch.vars), "firmware variable store")

    marker = f"brisel-end-{secrets.token_hex(4)}"
    script = [*script, f"echo {marker} > {END_FILE}", "reset -s"]
    work = Path(tempfile.mkdtemp(prefix="brisel-rig-"))
    serial = bytearray()
    try:
        image = work / "disk.img"
        disk.make(image, {**files, via.script_name: script_text(script)})
        store = work / "vars.fd"
        code = fit_flash(arch, code, work / "code.fd", "firmware code file")
        # The boot's own disk must be fs0, the extra ones fs1, fs2, ...
        disks = [image, *extra_disks] if via.boot_disk else list(extra_disks)
        argv = qemu_argv(arch, code, store, disks, via.options(work))
        deadline = time.monotonic() + timeout
        for attempt in range(STARTUP_ATTEMPTS):
            # A second try only when it would still get a whole start-up's time.
            last = attempt + 1 == STARTUP_ATTEMPTS or deadline - time.monotonic() < 2 * startup_limit
            serial.clear()
            via.lay_store(vars, store)
            fit_flash(arch, store, store, "firmware variable store")
            try:
                budget = timeout if attempt == 0 else round(deadline - time.monotonic(), 1)
                events = _run(argv, work, serial, timeout=budget,
                              script_timeout=script_timeout, send_key=send_key, until=until,
                              progress=progress, startup_limit=None if last else startup_limit,
                              via=via, image=image)
                break
            except StartupStalled:
                if last:
                    raise
                if progress:
                    progress("stalled", startup_limit)
        if keep_store is not None:
            shutil.copyfile(store, keep_store)
        if until is not None:
            return Boot(bytes(serial), {}, events)
        found = disk.read(image, [END_FILE, *read_back])
        end = found.pop(END_FILE)
        if end is None or console.ucs2_text(end).strip() != marker:
            raise BootFailed("the firmware powered off or reset before the end of startup.nsh",
                             bytes(serial))
        return Boot(bytes(serial), found, events)
    finally:
        if serial_log is not None:
            Path(serial_log).write_bytes(bytes(serial))
        shutil.rmtree(work, ignore_errors=True)


def _run(argv: list[str], work: Path, serial: bytearray, *, timeout: float,
         script_timeout: float | None, send_key: bool, until: bytes | None,
         progress: Callable[[str, float], None] | None,
         startup_limit: float | None = None, via: Start = Start(),
         image: Path | None = None) -> dict[str, float]:
    def note(event: str) -> None:
        events[event] = time.monotonic() - start
        if progress:
            progress(event, events[event])

    def type_keys(keys: bytes) -> None:
        try:
            process.stdin.write(keys)
            process.stdin.flush()
        except BrokenPipeError:
            pass

    def typed_to_shell() -> None:
        keys, running = via.to_shell(bytes(serial))
        if keys:
            type_keys(keys)
        if running:
            note("shell")

    events: dict[str, float] = {}
    errors = (work / QEMU_ERRORS).open("wb+")
    start = time.monotonic()
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=errors, start_new_session=True,
                               preexec_fn=_die_with_parent)
    try:
        via.launched(process, work, image)
        typing = via.types_to_shell
        if typing:
            typed_to_shell()
        stream = process.stdout.fileno()
        countdown_from = 0   # where the next countdown line may start in `serial`
        # A word may straddle two reads: look from as far before the new bytes as the
        # longest one we look for could start.
        overlap = max(len(PROMPT), len(until or b"")) - 1
        while True:
            now = time.monotonic()
            limit, why = start + timeout, f"the boot did not finish within {timeout:g} s"
            if script_timeout is not None and "shell" in events:
                script_limit = start + events["shell"] + script_timeout
                if script_limit < limit:
                    limit = script_limit
                    why = (f"startup.nsh did not finish within {script_timeout:g} s "
                           "of the shell starting it")
            if now >= limit:
                raise BootTimeout(why, bytes(serial))
            # A shell that skips its countdown (its ShellOpt can say so) is no stall.
            if (startup_limit is not None and "countdown" not in events and "shell" not in events
                    and now >= start + startup_limit):
                raise StartupStalled(f"the firmware's start-up showed no shell countdown within "
                                     f"{startup_limit:g} s", bytes(serial))
            ready, _, _ = select.select([stream], [], [], min(limit - now, 0.5))
            if not ready:
                if typing and "shell" not in events:
                    typed_to_shell()
                continue
            chunk = os.read(stream, 65536)
            if not chunk:
                break
            recent = bytes(serial[max(0, len(serial) - overlap):]) + chunk
            serial += chunk
            if typing and "shell" not in events:
                typed_to_shell()
            elif "shell" not in events:
                while (found := serial.find(COUNTDOWN, countdown_from)) >= 0:
                    countdown_from = found + len(COUNTDOWN)
                    if "countdown" not in events:
                        note("countdown")
                    # Every redraw of the countdown that we see gets a key: one that came
                    # too early is simply sent again a second later.
                    if send_key:
                        type_keys(b" ")
                countdown_from = max(countdown_from, len(serial) - len(COUNTDOWN) + 1)
                if PROMPT in recent:
                    note("shell")
            if until is not None and until in recent:
                note("until")
                via.at_until()
                return events
        remaining = start + timeout - time.monotonic()
        try:
            status = process.wait(timeout=max(remaining, 0.1))
        except subprocess.TimeoutExpired:
            raise BootTimeout(f"QEMU did not exit within {timeout:g} s", bytes(serial)) from None
        if status != 0:
            errors.seek(0)
            message = errors.read().decode(errors="replace").strip()
            raise BootFailed(f"{argv[0]} exited with status {status}: {message}",
                             bytes(serial))
        note("exit")
        return events
    finally:
        _stop(process)
        errors.close()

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
from rig.errors import BadInput, BootFailed, BootTimeout, OutputQuiet, RigError, StartupStalled

# The shell's countdown line ("Press ESC in 5 seconds to skip startup.nsh or any other key to
# continue."): a key ends it, but only one that arrives once the line is out (the shell drops
# keys typed before), and the shell looks for it only once a second, so the first second is
# always spent.
COUNTDOWN = b"Press"
# The shell's first prompt: it has begun running startup.nsh.
PROMPT = b"Shell> "

END_FILE = "end.txt"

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


def boot(arch: Arch, *, files: dict[str, bytes | Path], script: list[str],
         read_back: list[str] = (), code: Path | None = None, vars: Path | None = None,
         timeout: float = 60.0, script_timeout: float | None = None, send_key: bool = True,
         until: bytes | None = None, progress: Callable[[str, float], None] | None = None,
         serial_log: Path | None = None, extra_disks: list[Path] = (),
         startup_limit: float = STARTUP_LIMIT,
         quiet: Callable[[bytes], float | None] | None = None) -> Boot:
    """Boots with `files` and a startup.nsh of `script` on the disk and returns once the
    script's last line has powered the machine off.

    The script gets an end marker and `reset -s` appended; a boot that powers off, resets or
    crashes before the marker fails. `timeout` bounds the whole boot, `script_timeout` the
    time from the shell's first prompt on. With `until`, the boot stops as soon as the serial
    console shows those bytes (no end marker then). `extra_disks` attach after the boot's own
    disk, so the shell maps them as fs1, fs2, ... `progress` hears of each step as it
    happens, with its time since QEMU started: "countdown", "shell" (the first prompt),
    "exit", and "stalled" when a start-up that showed no countdown within `startup_limit`
    is booted once more (only while the time left allows a whole second try). `quiet` hears
    the serial console after each read; while it answers a number of seconds, the boot ends
    with OutputQuiet once that long passes without new output."""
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
        disk.make(image, {**files, "startup.nsh": script_text(script)})
        store = work / "vars.fd"
        code = fit_flash(arch, code, work / "code.fd", "firmware code file")
        # The boot's own disk must be fs0, the extra ones fs1, fs2, ...
        disks = list(enumerate([image, *extra_disks]))
        if arch.disks_reversed:
            disks.reverse()
        argv = [arch.qemu, *arch.machine,
                "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={_option_path(code)}",
                "-drive", f"if=pflash,format=raw,unit=1,file={_option_path(store)}",
                *(part.format(disk=_option_path(path), index=index)
                  for index, path in disks for part in arch.disk),
                "-display", "none", "-monitor", "none", "-net", "none", "-no-reboot",
                # The serial console on QEMU's stdin and stdout: we read it and type on it.
                "-chardev", "stdio,id=serial0,signal=off", "-serial", "chardev:serial0"]
        deadline = time.monotonic() + timeout
        for attempt in range(STARTUP_ATTEMPTS):
            # A second try only when it would still get a whole start-up's time.
            last = attempt + 1 == STARTUP_ATTEMPTS or deadline - time.monotonic() < 2 * startup_limit
            serial.clear()
            shutil.copyfile(vars, store)
            fit_flash(arch, store, store, "firmware variable store")
            try:
                budget = timeout if attempt == 0 else round(deadline - time.monotonic(), 1)
                events = _run(argv, work, serial, timeout=budget,
                              script_timeout=script_timeout, send_key=send_key, until=until,
                              progress=progress, startup_limit=None if last else startup_limit,
                              quiet=quiet)
                break
            except StartupStalled:
                if last:
                    raise
                if progress:
                    progress("stalled", startup_limit)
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
         startup_limit: float | None = None,
         quiet: Callable[[bytes], float | None] | None = None) -> dict[str, float]:
    def note(event: str) -> None:
        events[event] = time.monotonic() - start
        if progress:
            progress(event, events[event])

    events: dict[str, float] = {}
    errors = (work / "qemu.err").open("wb+")
    start = time.monotonic()
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=errors, start_new_session=True,
                               preexec_fn=_die_with_parent)
    try:
        stream = process.stdout.fileno()
        countdown_from = 0   # where the next countdown line may start in `serial`
        # A word may straddle two reads: look from as far before the new bytes as the
        # longest one we look for could start.
        overlap = max(len(PROMPT), len(until or b"")) - 1
        last_output, quiet_limit = start, None
        while True:
            now = time.monotonic()
            limit, why = start + timeout, f"the boot did not finish within {timeout:g} s"
            if script_timeout is not None and "shell" in events:
                script_limit = start + events["shell"] + script_timeout
                if script_limit < limit:
                    limit = script_limit
                    why = (f"startup.nsh did not finish within {script_timeout:g} s "
                           "of the shell starting it")
            stop = BootTimeout
            if quiet_limit is not None and last_output + quiet_limit < limit:
                limit, stop = last_output + quiet_limit, OutputQuiet
                why = f"the serial console was quiet for {quiet_limit:g} s"
            if now >= limit:
                raise stop(why, bytes(serial))
            if startup_limit is not None and "countdown" not in events and now >= start + startup_limit:
                raise StartupStalled(f"the firmware's start-up showed no shell countdown within "
                                     f"{startup_limit:g} s", bytes(serial))
            ready, _, _ = select.select([stream], [], [], min(limit - now, 0.5))
            if not ready:
                continue
            chunk = os.read(stream, 65536)
            if not chunk:
                break
            recent = bytes(serial[max(0, len(serial) - overlap):]) + chunk
            serial += chunk
            if quiet is not None:
                last_output, quiet_limit = time.monotonic(), quiet(bytes(serial))
            if "shell" not in events:
                while (found := serial.find(COUNTDOWN, countdown_from)) >= 0:
                    countdown_from = found + len(COUNTDOWN)
                    if "countdown" not in events:
                        note("countdown")
                    # Every redraw of the countdown that we see gets a key: one that came
                    # too early is simply sent again a second later.
                    if send_key:
                        try:
                            process.stdin.write(b" ")
                            process.stdin.flush()
                        except BrokenPipeError:
                            pass
                countdown_from = max(countdown_from, len(serial) - len(COUNTDOWN) + 1)
                if PROMPT in recent:
                    note("shell")
            if until is not None and until in recent:
                note("until")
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

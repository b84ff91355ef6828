"""One boot of the firmware under QEMU: a fresh disk and variable store, the shell's
startup.nsh, the serial console read live, a time limit, and the files read back."""
import os
import re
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

from rig import console, phases
from rig.arch import Arch
from rig.errors import (BootCrashed, BootFailed, BootTimeout, NoShell, OutputQuiet, QemuFailed, RigError,
                        StartupStalled)
from rig import disk
from rig.machine import flash
from rig.machine.command_line import qemu_argv, qmp_options, qmp_socket
from rig.machine.monitor import Monitor
from rig.machine.watch import SerialWatch
from rig.paths import check_file
from rig.process import check_stopping, die_with_parent, make_work, remove_work, stop_process
from rig.shell.scripts import script_text

# QEMU's stderr, in the boot's own folder.
QEMU_ERRORS = "qemu.err"

# Under heavy load the AArch64 firmware here has now and then stopped for good right after
# its banner, before its shell and so before any image of ours ran. Its countdown comes
# within about 10 s even then, so a start-up without one after this long is booted once
# more, afresh.
STARTUP_LIMIT = 25.0
STARTUP_ATTEMPTS = 2

# A whole exception dump followed by this much quiet: the firmware has stopped in its
# exception loop (it prints nothing after the dump), unless the monitor shows otherwise.
# Where the machine itself tells of its exceptions, only how much of its dump the log shows.
DUMP_QUIET = 0.3
# How long the firmware gets to print its dump once the machine took an exception.
DUMP_WAIT = 2.0
# How often the monitor is asked whether QEMU paused the machine, while the console is quiet.
MONITOR_EVERY = 0.5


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


def boot(arch: Arch, *, files: dict[str, bytes | Path], script: list[str],
         read_back: list[str] = (), code: Path | None = None, vars: Path | None = None,
         timeout: float = 60.0, script_timeout: float | None = None, send_key: bool = True,
         until: bytes | re.Pattern | None = None, progress: Callable[[str, float], None] | None = None,
         extra_disks: list[Path] = (), startup_limit: float = STARTUP_LIMIT,
         quiet: Callable[[SerialWatch], float | None] | None = None, via: Start | None = None,
         keep_store: Path | None = None, onlooker: Onlooker | None = None,
         checked: flash.Checked | None = None) -> Boot:
    """Boots with `files` and a startup.nsh of `script` on the disk and returns once the
    script's last line has powered the machine off.

    The script gets an end marker and `reset -s` appended; a boot that powers off, resets or
    crashes before the marker fails. `timeout` bounds the whole boot, `script_timeout` the
    time from the shell's first prompt on. With `until`, the boot stops as soon as the serial
    console shows those bytes (no end marker then). `extra_disks` attach after the boot's own
    disk, so the shell maps them as fs1, fs2, ... `progress` hears of each step as it
    happens, with its time since QEMU started: "countdown", "shell" (the first prompt),
    "crash", "exit", and "stalled" when a start-up that showed no countdown within
    `startup_limit` is booted once more (only while the time left allows a whole second
    try). A processor exception ends the boot as soon as the machine is seen to stop after
    its dump (BootCrashed); a firmware that starts no shell (NoShell), a script the shell
    gave up on and QEMU pausing the machine on an I/O error end it at once (BootFailed).
    `quiet` reads the serial watch after each read; while it answers a number of seconds,
    the boot ends with OutputQuiet once that long passes without new output.

    `via` brings QEMU up to the shell some other way than a cold boot (see Start). With
    `keep_store`, a boot that completes leaves the variable store there as the firmware
    wrote it. An `onlooker` sees the machine before a boot that fails on the way is
    stopped. `checked` are flash files the caller has checked already: the boot takes its
    code from there, and its store unless `vars` names one the rig made from it."""
    via = via or Start()
    onlooker = onlooker or Onlooker()
    code, vars = firmware_files(via, arch, code, vars, checked)

    marker = f"brisel-end-{secrets.token_hex(4)}"
    ending, console_end = via.ending(marker)
    script = [*script, *ending]
    work = make_work()
    try:
        image = work / "disk.img"
        store = work / "vars.fd"
        try:
            disk.make(image, {**files, **via.disk_files(), via.script_name: script_text(script)},
                      quick_mount=True)
            code = flash.fit_flash(arch, code, work / "code.fd")
        except OSError as error:
            raise RigError(f"cannot prepare the boot's disk in {work}: {error.strerror}") from None
        # The boot's own disk must be fs0, the extra ones fs1, fs2, ...
        disks = via.disks(image, list(extra_disks), work)
        argv = via.argv(arch, code, store, disks, onlooker.options(work, via.options(work)))
        deadline = time.monotonic() + timeout
        for attempt in range(STARTUP_ATTEMPTS):
            # A second try only when it would still get a whole start-up's time.
            last = attempt + 1 == STARTUP_ATTEMPTS or deadline - time.monotonic() < 2 * startup_limit
            watch = SerialWatch(until if until is not None else console_end)
            try:
                via.lay_store(vars, store)
                flash.fit_flash(arch, store, store)
            except OSError as error:
                raise RigError(f"cannot copy the variable store into {work}: "
                               f"{error.strerror}") from None
            try:
                events = _run(argv, work, watch, deadline=deadline, timeout=timeout,
                              script_timeout=script_timeout, send_key=send_key,
                              progress=progress, startup_limit=None if last else startup_limit,
                              quiet=quiet, via=via, image=image, onlooker=onlooker)
                break
            except StartupStalled:
                if last:
                    raise
                if progress:
                    progress("stalled", startup_limit)
        serial = bytes(watch.serial)
        if keep_store is not None:
            shutil.copyfile(store, keep_store)
        if until is not None:
            return Boot(serial, {}, events)
        if not reached_end(serial, marker):
            raise BootFailed("the firmware powered off or reset before the end of its script",
                             serial)
        return Boot(serial, disk.read(image, list(read_back)) if read_back else {}, events)
    finally:
        remove_work(work)


def _no_shell(serial: bytes) -> NoShell:
    """What the boot manager said of the options it tried, Secure Boot named when it refused
    them for it."""
    tried = [m.groups() for m in map(re.compile(
        r'BdsDxe: failed to (?:start|load) Boot\w+ "(.*?)" from .*: (.+)$').match,
        console.serial_lines(serial)) if m]
    said = "; ".join(f"{name.strip()}: {status}" for name, status in tried)
    message = "the firmware started no shell: it ran out of boot options and opened its setup menu"
    if said:
        message += f" (tried {said})"
    if any(status == "Security Violation" for _, status in tried):
        message += (". Secure Boot is enforced by this variable store (keys are enrolled in "
                    "it), so the firmware refuses unsigned images, its own shell among them: "
                    "use a variable store without enrolled keys")
    elif not any("Shell" in name for name, _ in tried):
        message += ". This firmware build seems to have no built-in shell"
    return NoShell(message, serial)


def _crashed(watch: SerialWatch) -> BootCrashed:
    return BootCrashed("the firmware stopped on a processor exception", bytes(watch.serial),
                       watch.dump())


def _script_stopped(watch: SerialWatch) -> BootFailed:
    at = f" at `{watch.last_command}`" if watch.last_command else ""
    return BootFailed(f"the shell stopped its script{at}: {watch.script_error}",
                      bytes(watch.serial))


def _run(argv: list[str], work: Path, watch: SerialWatch, *, deadline: float, timeout: float,
         script_timeout: float | None, send_key: bool,
         progress: Callable[[str, float], None] | None,
         startup_limit: float | None = None,
         quiet: Callable[[SerialWatch], float | None] | None = None, via: Start = Start(),
         image: Path | None = None, onlooker: Onlooker = Onlooker()) -> dict[str, float]:
    def note(event: str) -> None:
        events[event] = time.monotonic() - start
        phases.mark(event)
        if event == "shell":
            onlooker.shell_started()
        if progress:
            progress(event, events[event])

    def type_keys(keys: bytes) -> None:
        try:
            process.stdin.write(keys)
            process.stdin.flush()
        except BrokenPipeError:
            pass

    def typed_to_shell() -> None:
        keys, running = via.to_shell(serial())
        if keys:
            type_keys(keys)
        if running:
            note("shell")

    def serial() -> bytes:
        return bytes(watch.serial)

    def ended(error: BootFailed) -> BootFailed:
        onlooker.ending(error)
        return error

    events: dict[str, float] = {}
    errors = (work / QEMU_ERRORS).open("wb+")
    start = time.monotonic()
    phases.mark("qemu", start)
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=errors, start_new_session=True,
                               pass_fds=via.inherited_fds(), preexec_fn=die_with_parent)
    monitor = None
    try:
        via.launched(process, work, image)
        if via.monitored:
            monitor = Monitor.connect(qmp_socket(work), lambda: process.poll() is None)
        # A restored shell is typed at; it shows no countdown and its prompt is there at once.
        typing = via.types_to_shell
        if typing:
            typed_to_shell()
        stream = process.stdout.fileno()
        quiet_limit = None
        crash_seen = None
        asked_monitor = start
        while True:
            now = time.monotonic()
            limit, why = deadline, f"the boot did not finish within {timeout:g} s"
            if "countdown" not in events and "shell" not in events:
                why += ": the firmware was still in its own start-up, before its shell"
            if script_timeout is not None and "shell" in events:
                script_limit = start + events["shell"] + script_timeout
                if script_limit < limit:
                    limit = script_limit
                    why = (f"startup.nsh did not finish within {script_timeout:g} s "
                           "of the shell starting it")
            stop = BootTimeout
            last_output = watch.last_output or start
            if quiet_limit is not None and last_output + quiet_limit < limit:
                limit, stop = last_output + quiet_limit, OutputQuiet
                why = f"the serial console was quiet for {quiet_limit:g} s"
            crashed = onlooker.machine_crashed()
            if crashed:
                # The machine took an exception: the firmware's dump is only its log.
                crash_seen = crash_seen or now
                printed = watch.dump_complete() and now >= last_output + DUMP_QUIET
                if printed or now >= crash_seen + DUMP_WAIT:
                    note("crash")
                    raise ended(_crashed(watch))
                limit = min(limit, crash_seen + DUMP_WAIT,
                            last_output + DUMP_QUIET if watch.dump_complete() else limit)
            elif watch.dump_complete() and crashed is False:
                watch.crash_line = None   # text: the machine took no exception
            elif watch.dump_complete():
                stopped_at = last_output + DUMP_QUIET
                if now >= stopped_at:
                    # Only the firmware's exception loop runs with interrupts off for good:
                    # a dump followed by code that spins on is text, not a crash; nor is
                    # one followed by QEMU's exit, which the monitor's silence may be.
                    enabled = None if monitor is None else monitor.interrupts_enabled()
                    if enabled is not True and (monitor is None or process.poll() is None):
                        note("crash")
                        raise ended(_crashed(watch))
                    watch.crash_line = None
                    continue
                limit = min(limit, stopped_at)
            if now >= limit:
                raise ended(stop(why, serial()))
            # A shell that skips its countdown (its ShellOpt can say so) is no stall.
            if (startup_limit is not None and "countdown" not in events and "shell" not in events
                    and now >= start + startup_limit):
                raise StartupStalled(f"the firmware's start-up showed no shell countdown within "
                                     f"{startup_limit:g} s", serial())
            check_stopping()
            wait = min(limit - now, MONITOR_EVERY)
            watched = onlooker.sockets()
            ready, _, _ = select.select([stream, *watched], [], [], wait)
            if any(each in ready for each in watched):
                onlooker.machine_event()
                if stream not in ready:
                    continue
            if not ready:
                if monitor is not None and time.monotonic() >= asked_monitor + MONITOR_EVERY:
                    asked_monitor = time.monotonic()
                    if (failed := monitor.io_error()) is not None:
                        raise BootFailed(f"QEMU paused the machine on an I/O error of its disk: "
                                         f"{failed} (is {tempfile.gettempdir()} full?)", serial())
                if typing and "shell" not in events:
                    typed_to_shell()
                continue
            chunk = os.read(stream, 65536)
            if not chunk:
                break
            events_seen = watch.feed(chunk)
            onlooker.seen(watch.serial, type_keys)
            if quiet is not None:
                quiet_limit = quiet(watch)
            for event in events_seen:
                if event == "countdown":
                    if "countdown" not in events:
                        note("countdown")
                    # Every redraw of the countdown that we see gets a key: one that came
                    # too early is simply sent again a second later.
                    if send_key and "shell" not in events:
                        type_keys(b" ")
                elif event == "shell" and not typing:
                    note(event)
                elif event == "until":
                    note(event)
                    via.at_until()
                    return events
                elif event in ("dead-end", "setup-menu") and not typing and "shell" not in events:
                    # Only the boot manager, before any shell, can be out of options.
                    raise _no_shell(serial())
                elif event == "script-error":
                    raise _script_stopped(watch)
            if typing and "shell" not in events:
                typed_to_shell()
        crashed = onlooker.machine_crashed()
        if crashed or (crashed is None and watch.crash_line is not None):
            # An exception, then the machine stopped by itself: U-Boot's ARM boards reset
            # after theirs, which -no-reboot turns into QEMU's exit.
            note("crash")
            raise ended(_crashed(watch))
        remaining = deadline - time.monotonic()
        try:
            status = process.wait(timeout=max(remaining, 0.1))
        except subprocess.TimeoutExpired:
            raise BootTimeout(f"QEMU did not exit within {timeout:g} s", serial()) from None
        if status != 0:
            errors.seek(0)
            message = errors.read().decode(errors="replace").strip()
            ended_by = (f"was killed by signal {signal.Signals(-status).name}" if status < 0
                        else f"exited with status {status}")
            raise QemuFailed(f"{argv[0]} {ended_by}" + (f": {message}" if message else ""), serial())
        if not watch.serial:
            raise BootFailed("the machine stopped before the firmware printed anything: the "
                             "code file is not firmware that this machine runs (a build for "
                             "another architecture?)", serial())
        note("exit")
        return events
    finally:
        if monitor is not None:
            monitor.close()
        stop_process(process)
        errors.close()

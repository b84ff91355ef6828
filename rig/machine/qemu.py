"""One QEMU process of a boot: started on its command line, its serial console read as it
comes and typed at, and held to the boot's limits until QEMU exits, the console shows what
the boot waits for, or the boot fails. The process keeps what it has seen (each event's
time, the quiet limit, when the monitor was last asked) in one object.

The whole boot's limits are wall time; how long the console has been quiet, and the dump's
windows, are the machine's own time (machine_clock), so a busy host changes no verdict."""
import os
import re
import select
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from rig import console, phases
from rig.errors import (BootCrashed, BootFailed, BootTimeout, NoShell, OutputQuiet, QemuFailed,
                        StartupStalled)
from rig.machine.command_line import qmp_socket
from rig.machine.machine_clock import MachineClock
from rig.machine.monitor import Monitor
from rig.machine.watch import SerialWatch
from rig.process import check_stopping, die_with_parent, stop_process

# QEMU's stderr, in the boot's own folder.
QEMU_ERRORS = "qemu.err"
# A whole exception dump followed by this much quiet (of the machine's time): the firmware
# has stopped in its exception loop (it prints nothing after the dump), unless the monitor
# shows otherwise.
# Where the machine itself tells of its exceptions, only how much of its dump the log shows.
DUMP_QUIET = 0.3
# How long (of the machine's time) the firmware gets to print its dump once the machine
# took an exception.
DUMP_WAIT = 2.0
# How often the monitor is asked whether QEMU paused the machine, while the console is quiet.
MONITOR_EVERY = 0.5


@dataclass(frozen=True)
class Limits:
    deadline: float                  # on the monotonic clock: the whole boot ends by then
    timeout: float                   # the whole boot's seconds, for the words
    script_timeout: float | None     # seconds from the shell's first prompt on
    startup_limit: float | None      # a start-up with no countdown by then stalled (None: no try)


class QemuRun:
    """QEMU on `argv` in the boot's folder `work` with the boot's disk `image`, brought up by
    `via` (a firmware.Start) and seen by `onlooker`; `request` is the boot's BootRequest
    (its key, quiet rule and progress), `until` what on the console ends it early."""

    def __init__(self, argv: list[str], work: Path, image: Path, via, onlooker, request,
                 until: bytes | re.Pattern | None):
        self.argv, self.work, self.image = argv, work, image
        self.via, self.onlooker, self.request = via, onlooker, request
        self.until = until
        # A restored shell is typed at; it shows no countdown and its prompt is there at once.
        self.typing = via.types_to_shell

    def run(self, limits: Limits) -> dict[str, float]:
        """Starts QEMU afresh, its console in a new `watch`: each event's seconds since QEMU
        started, once QEMU has exited or `until` showed; raises the boot's failure otherwise."""
        # The request's clock when it has one: the caller's own quiet rule reads it too.
        self.clock = self.request.clock or MachineClock()
        self.limits, self.watch = limits, SerialWatch(self.until, clock=self.clock)
        self.events: dict[str, float] = {}
        self.quiet_limit: float | None = None
        self.crash_seen: float | None = None   # when the machine was seen to take an exception
        self.errors = (self.work / QEMU_ERRORS).open("wb+")
        self.start = self.asked_monitor = time.monotonic()
        phases.mark("qemu", self.start)
        self.process = subprocess.Popen(
            self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
            start_new_session=True, pass_fds=self.via.inherited_fds(), preexec_fn=die_with_parent)
        self.clock.follow(self.process.pid)
        self.machine_start = self.clock()
        self.monitor = None
        try:
            self.via.launched(self.process, self.work, self.image)
            if self.via.monitored:
                self.monitor = Monitor.connect(qmp_socket(self.work), lambda: self.process.poll() is None)
            if self.typing:
                self._type_to_shell()
            return self.events if self._watch_console() else self._exited()
        finally:
            if self.monitor is not None:
                self.monitor.close()
            stop_process(self.process)
            self.errors.close()

    def _watch_console(self) -> bool:
        """Reads the console until QEMU closes it (False) or the boot's `until` shows (True)."""
        stream = self.process.stdout.fileno()
        while True:
            now, machine_now = time.monotonic(), self.clock()
            limit, why = self._limit()
            # Seconds of the machine's time until a window on its clock closes: no fewer
            # pass on the wall.
            window = self._quiet_end()
            crashed = self.onlooker.machine_crashed()
            if crashed:
                window = self._machine_crashed(machine_now, window)
            elif self.watch.dump_complete() and crashed is False:
                self.watch.crash_line = None   # text: the machine took no exception
            elif self.watch.dump_complete():
                stopped_at = self._last_output() + DUMP_QUIET
                if machine_now >= stopped_at and not self._pending(stream):
                    self._crashed_or_text()
                    continue
                window = min(window, stopped_at)
            if now >= limit:
                raise self._ended(BootTimeout(why, self._serial()))
            if machine_now >= self._quiet_end() and not self._pending(stream):
                raise self._ended(OutputQuiet(
                    f"the serial console was quiet for {self.quiet_limit:g} s of the machine's "
                    "time", self._serial()))
            # A shell that skips its countdown (its ShellOpt can say so) is no stall.
            startup_limit = self.limits.startup_limit
            if (startup_limit is not None and not self._came("countdown")
                    and now >= self.start + startup_limit):
                raise StartupStalled(f"the firmware's start-up showed no shell countdown within "
                                     f"{startup_limit:g} s", self._serial())
            check_stopping()
            watched = self.onlooker.sockets()
            wait = min(limit - now, max(window - machine_now, 0.0), MONITOR_EVERY)
            ready, _, _ = select.select([stream, *watched], [], [], wait)
            if any(each in ready for each in watched):
                self.onlooker.machine_event()
                if stream not in ready:
                    continue
            if not ready:
                self._quiet_moment()
                continue
            chunk = os.read(stream, 65536)
            if not chunk:
                return False
            if self._read(chunk):
                return True

    def _limit(self) -> tuple[float, str]:
        """When on the wall the boot must end, failing, if nothing comes first; and why."""
        limit, why = self.limits.deadline, f"the boot did not finish within {self.limits.timeout:g} s"
        if not self._came("countdown"):
            why += ": the firmware was still in its own start-up, before its shell"
        script_timeout = self.limits.script_timeout
        if script_timeout is not None and "shell" in self.events:
            script_limit = self.start + self.events["shell"] + script_timeout
            if script_limit < limit:
                limit = script_limit
                why = f"startup.nsh did not finish within {script_timeout:g} s of the shell starting it"
        return limit, why

    def _quiet_end(self) -> float:
        """When on the machine's clock the quiet rule ends the boot (inf: it holds not)."""
        if self.quiet_limit is None:
            return float("inf")
        return self._last_output() + self.quiet_limit

    def _pending(self, stream: int) -> bool:
        """Output waits to be read: a rig the host kept from reading has not seen a quiet
        console."""
        return bool(select.select([stream], [], [], 0)[0])

    def _came(self, event: str) -> bool:
        """Whether `event` or the shell has come."""
        return event in self.events or "shell" in self.events

    def _machine_crashed(self, now: float, window: float) -> float:
        """The machine took an exception: the firmware's dump is only its log, awaited a
        while (`now` and the window on the machine's clock). The window then."""
        self.crash_seen = self.crash_seen or now
        dumped = self.watch.dump_complete()
        if (dumped and now >= self._last_output() + DUMP_QUIET) or now >= self.crash_seen + DUMP_WAIT:
            self._note("crash")
            raise self._ended(_crashed(self.watch))
        return min(window, self.crash_seen + DUMP_WAIT,
                   self._last_output() + DUMP_QUIET if dumped else window)

    def _crashed_or_text(self) -> None:
        # Only the firmware's exception loop runs with interrupts off for good: a dump
        # followed by code that spins on is text, not a crash; nor is one followed by QEMU's
        # exit, which the monitor's silence may be.
        enabled = None if self.monitor is None else self.monitor.interrupts_enabled()
        if enabled is not True and (self.monitor is None or self.process.poll() is None):
            self._note("crash")
            raise self._ended(_crashed(self.watch))
        self.watch.crash_line = None

    def _quiet_moment(self) -> None:
        """Nothing came for a while: QEMU may have paused the machine; a restored shell may
        want its keys."""
        if self.monitor is not None and time.monotonic() >= self.asked_monitor + MONITOR_EVERY:
            self.asked_monitor = time.monotonic()
            if (failed := self.monitor.io_error()) is not None:
                raise BootFailed(f"QEMU paused the machine on an I/O error of its disk: "
                                 f"{failed} (is {tempfile.gettempdir()} full?)", self._serial())
        if self.typing and "shell" not in self.events:
            self._type_to_shell()

    def _read(self, chunk: bytes) -> bool:
        """Takes what came on the console; whether the boot's `until` showed."""
        seen = self.watch.feed(chunk)
        self.onlooker.seen(self.watch.serial, self.type_keys)
        if self.request.quiet is not None:
            self.quiet_limit = self.request.quiet(self.watch)
        if any(self._on(event) for event in seen):
            return True
        if self.typing and "shell" not in self.events:
            self._type_to_shell()
        return False

    def _on(self, event: str) -> bool:
        """Acts on what the console showed; whether it was the boot's `until`."""
        if event == "countdown":
            if "countdown" not in self.events:
                self._note("countdown")
            # Every redraw of the countdown that we see gets a key: one that came too early
            # is simply sent again a second later.
            if self.request.send_key and "shell" not in self.events:
                self.type_keys(b" ")
        elif event == "shell" and not self.typing:
            self._note(event)
        elif event == "until":
            self._note(event)
            self.via.at_until()
            return True
        elif event in ("dead-end", "setup-menu") and not self.typing and "shell" not in self.events:
            # Only the boot manager, before any shell, can be out of options.
            raise _no_shell(self._serial())
        elif event == "script-error":
            raise _script_stopped(self.watch)
        return False

    def _exited(self) -> dict[str, float]:
        """QEMU closed the console: the events, once it exited as a finished boot does."""
        crashed = self.onlooker.machine_crashed()
        if crashed or (crashed is None and self.watch.crash_line is not None):
            # An exception, then the machine stopped by itself: U-Boot's ARM boards reset
            # after theirs, which -no-reboot turns into QEMU's exit.
            self._note("crash")
            raise self._ended(_crashed(self.watch))
        remaining = self.limits.deadline - time.monotonic()
        try:
            status = self.process.wait(timeout=max(remaining, 0.1))
        except subprocess.TimeoutExpired:
            raise BootTimeout(f"QEMU did not exit within {self.limits.timeout:g} s",
                              self._serial()) from None
        if status != 0:
            self.errors.seek(0)
            message = self.errors.read().decode(errors="replace").strip()
            ended_by = (f"was killed by signal {signal.Signals(-status).name}" if status < 0
                        else f"exited with status {status}")
            raise QemuFailed(f"{self.argv[0]} {ended_by}" + (f": {message}" if message else ""),
                             self._serial())
        if not self.watch.serial:
            raise BootFailed("the machine stopped before the firmware printed anything: the "
                             "code file is not firmware that this machine runs (a build for "
                             "another architecture?)", self._serial())
        self._note("exit")
        return self.events

    def _note(self, event: str) -> None:
        self.events[event] = time.monotonic() - self.start
        phases.mark(event)
        if event == "shell":
            self.onlooker.shell_started()
        if self.request.progress:
            self.request.progress(event, self.events[event])

    def type_keys(self, keys: bytes) -> None:
        try:
            self.process.stdin.write(keys)
            self.process.stdin.flush()
        except BrokenPipeError:
            pass

    def _type_to_shell(self) -> None:
        keys, running = self.via.to_shell(self._serial())
        if keys:
            self.type_keys(keys)
        if running:
            self._note("shell")

    def _serial(self) -> bytes:
        return bytes(self.watch.serial)

    def _last_output(self) -> float:
        return self.watch.last_output or self.machine_start

    def _ended(self, error: BootFailed) -> BootFailed:
        self.onlooker.ending(error)
        return error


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

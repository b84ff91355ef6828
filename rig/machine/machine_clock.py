"""The machine's own time: the seconds a QEMU process's machine has had, so a quiet or call
limit means the same on an idle host and on one whose cores all run something else.

Wall time less the longest any of QEMU's threads waited for a host core (the kernel's
run-queue delay, /proc/PID/task/TID/schedstat). CPU time alone would not do: a machine
that halts (a provider that hangs with `hlt`, a firmware waiting for a key) uses none of
it, yet its time passes as it would on any host. Where the kernel keeps no such figure,
the clock is wall time."""
import os
import time
from pathlib import Path
from typing import Callable

PROC = Path("/proc")
# The threads are read again at most this often: a console that prints in small pieces
# costs a read of a few files per piece otherwise. The clock lags by as much at most.
READ_EVERY = 0.01


def run_delay(schedstat: str) -> float | None:
    """Seconds a thread waited runnable for a core, from its schedstat line ("on-cpu-ns
    waiting-ns timeslices"); None when the line is not one."""
    fields = schedstat.split()
    if len(fields) != 3 or not all(field.isdigit() for field in fields):
        return None
    return int(fields[1]) / 1e9


class MachineClock:
    """Seconds on a monotonic scale that stops while the followed QEMU process waits for
    the host. Before it follows one, and after, it keeps what it has counted: following a
    new process (a boot tried again) never sets it back."""

    def __init__(self, proc: Path = PROC, wall: Callable[[], float] = time.monotonic):
        self._proc = proc
        self._wall = wall
        self._pid: int | None = None
        self._first: dict[str, float] = {}   # each thread's delay when first seen
        self._waited = 0.0       # the longest wait counted before the present process
        self._waited_now = 0.0   # ... and with its threads so far
        self._read_at: float | None = None
        self._last = float("-inf")

    def follow(self, pid: int) -> None:
        """From now on, time the QEMU process `pid` waits for a core is not the machine's."""
        self._waited = self._waited_now
        self._pid, self._first, self._read_at = pid, {}, None
        self._read()

    def __call__(self) -> float:
        now = self._wall()
        if self._pid is not None and (self._read_at is None or now >= self._read_at + READ_EVERY):
            self._read_at = now
            self._read()
        # Never back, however the readings fall.
        self._last = max(self._last, now - self._waited_now)
        return self._last

    def _read(self) -> None:
        """The longest any present thread has waited since first seen; a thread that ended
        takes nothing back."""
        task = self._proc / str(self._pid) / "task"
        try:
            threads = os.listdir(task)
        except OSError:
            return
        longest = 0.0
        for thread in threads:
            try:
                delay = run_delay((task / thread / "schedstat").read_text())
            except OSError:
                continue
            if delay is None:
                continue
            first = self._first.setdefault(thread, delay)
            longest = max(longest, delay - first)
        self._waited_now = max(self._waited_now, self._waited + longest)

"""Ends a test lab's processes once the test that started them lets go, however it ends:

    lava_reaper.py STATE [FILE...]    (stdin: one PID a line, each a session's leader)

When stdin closes (the lab stopping, or the test killed), every process in those sessions
is asked to stop (SIGTERM; PostgreSQL's server SIGINT, its fast shutdown), then killed if
still there after a bounded wait, and STATE and the FILEs are removed. A session holds what its leader
started even once the leader is gone: the worker's lava-run and its QEMU among them."""
import os
import shutil
import signal
import sys
import time
from pathlib import Path

STOP_SECONDS = 15


def sessions_members(sessions: set[int]) -> dict[int, str]:
    """Every live process in one of `sessions`: its PID and command name."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # The name is in parentheses and may hold spaces: the fields follow the last ")".
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[3]) in sessions:
            found[int(entry)] = name
    return found


def signal_all(members: dict[int, str], sessions: set[int], first: bool) -> None:
    for pid, name in members.items():
        try:
            if not first:
                os.kill(pid, signal.SIGKILL)
            elif name == "postgres":
                # Its children follow the server's own shutdown.
                if pid in sessions:
                    os.kill(pid, signal.SIGINT)
            else:
                os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def main() -> int:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    state = Path(sys.argv[1])
    sessions = set()
    for line in sys.stdin:
        if line.strip().isdigit():
            sessions.add(int(line))
    members = sessions_members(sessions)
    signal_all(members, sessions, first=True)
    deadline = time.monotonic() + STOP_SECONDS
    while members and time.monotonic() < deadline:
        time.sleep(0.05)
        members = sessions_members(sessions)
    if members:
        signal_all(members, sessions, first=False)
    shutil.rmtree(state, ignore_errors=True)
    for name in sys.argv[2:]:
        Path(name).unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

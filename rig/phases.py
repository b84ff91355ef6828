"""Moments in a command's run, for the benchmark: each step's time on the machine-wide
monotonic clock, written as JSON to the file BRISEL_PHASES_FILE names as the command exits.
Without that setting nothing is kept."""
import atexit
import json
import os
import time

SETTING = "BRISEL_PHASES_FILE"

_moments: dict[str, float] = {}


def mark(name: str, at: float | None = None) -> None:
    """Notes the first time `name` happens (now, or at `at`)."""
    if not os.environ.get(SETTING):
        return
    if not _moments:
        atexit.register(_write)
    _moments.setdefault(name, time.monotonic() if at is None else at)


def _write() -> None:
    _moments.setdefault("done", time.monotonic())
    try:
        with open(os.environ[SETTING], "w") as file:
            json.dump(_moments, file)
    except OSError:
        pass   # a benchmark's loss, never the command's

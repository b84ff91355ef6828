"""How a firmware test tells ctest how it went: `ok`, `FAIL` and why, or `SKIP` and what this
machine lacks (ctest reads the exit status SKIP as skipped)."""
import sys
from typing import Callable

SKIP = 77


class Failure(Exception):
    """What a test expected and did not see."""


def outcome(label: str, lacking: str | None, case: Callable[[], None],
            failures: tuple[type[BaseException], ...] = (Failure,)) -> int:
    if lacking:
        print(f"SKIP {label}: {lacking}", file=sys.stderr)
        return SKIP
    try:
        case()
    except failures as failure:
        print(f"FAIL {label}: {failure}", file=sys.stderr)
        return 1
    print(f"ok {label}")
    return 0

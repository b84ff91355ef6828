"""Several providers in one check command: each checked from the saved machine in a thread of
the command's own, side by side up to the machine's cores; then one table per provider, or
a JSON list, and the worst exit status of them.

Every check still boots alone: its own QEMU, its own disk and key, its own failure, and
nothing one provider does reaches another's. Only the interpreter and what it has imported
and learnt are shared, so N providers cost N boots, not N interpreters."""
import io
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from rig import process
from rig.errors import BadInput
from rig.faults import symbols

def providers(given: list[Path]) -> list[Path]:
    """The providers named, a folder standing for every .efi file directly in it (sorted by
    name) but the debug copies of the others (X.debug.efi beside X.efi, which names X's
    functions); each file once, in the order first named."""
    found: list[Path] = []
    for path in given:
        if path.is_dir():
            try:
                files = [entry for entry in path.iterdir()
                         if entry.suffix.lower() == ".efi" and entry.is_file()]
            except OSError as error:
                raise BadInput(f"provider folder {path} cannot be read: {error.strerror}") from None
            names = {entry.name.lower() for entry in files}
            inside = sorted((entry for entry in files if not is_debug_copy(entry, names)),
                            key=lambda entry: entry.name)
            if not inside:
                raise BadInput(f"provider folder {path} holds no .efi file")
            found += inside
        else:
            found.append(path)
    unique, seen = [], set()
    for path in found:
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            unique.append(path)
    return unique


def is_debug_copy(entry: Path, names: set[str]) -> bool:
    """X.debug.efi when X.efi is among `names` (a folder's file names in lower case)."""
    lower = entry.name.lower()
    stem = lower.removesuffix(symbols.DEBUG_SUFFIX)
    return stem != lower and f"{stem}.efi" in names


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


@dataclass
class Outcome:
    provider: Path
    status: int
    result: dict | None     # the check's JSON object; None when there is none
    seconds: float


class Prefixed(io.TextIOBase):
    """Standard error while checks run in threads: each whole line a check writes, with its
    provider's path as given before it (two of one file name read apart); the main thread's
    lines as they are."""

    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Lock()
        self._local = threading.local()

    def named(self, name: str) -> None:
        """The calling thread's lines go out under `name` from now on."""
        self._local.name, self._local.partial = name, ""

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        name = getattr(self._local, "name", None)
        with self._lock:
            if name is None:
                self._stream.write(text)
            else:
                *lines, self._local.partial = (self._local.partial + text).split("\n")
                for line in lines:
                    self._stream.write(f"[{name}] {line}\n")
            self._stream.flush()
        return len(text)

    def flush(self) -> None:
        with self._lock:
            self._stream.flush()

    def finish(self) -> None:
        """What the calling thread left without a line end, as a line of its own."""
        if getattr(self._local, "partial", ""):
            self.write("\n")


def run_all(check: Callable[[Path], Outcome], given: list[Path]) -> list[Outcome]:
    """Every provider's outcome, in the order given, each from `check` in a thread of its
    own. A KeyboardInterrupt (or any failure of the command's own) stops the checks still
    running, each stopping its QEMU, and is raised again once they have."""
    stream = sys.stderr
    prefixed = Prefixed(stream)

    def named(provider: Path) -> Outcome:
        prefixed.named(str(provider))
        try:
            return check(provider)
        finally:
            prefixed.finish()

    pool = ThreadPoolExecutor(max_workers=max(1, min(len(given), cores())))
    sys.stderr = prefixed
    try:
        futures = [pool.submit(named, provider) for provider in given]
        return [future.result() for future in futures]
    except BaseException:
        process.stopping.set()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        sys.stderr = stream

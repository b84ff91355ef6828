"""Several providers in one check command: each checked by a check command of its own, run
side by side up to the machine's cores, each from the saved machine; then one table per
provider, or a JSON list, and the worst exit status of them.

A command of its own per provider keeps every boot as alone as a single check: its own
QEMU, its own key, its own failure, and nothing one provider does reaches another's."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from rig.errors import BadInput
from rig.faults import symbols

CHECK = Path(__file__).resolve().parent / "commands" / "check.py"
EXIT_INTERRUPTED = 130
# From best to worst: conformant, not conformant, no verdict (a failed boot), bad input,
# interrupted.
SEVERITY = (0, 3, 1, 2, EXIT_INTERRUPTED)


def worst(statuses: list[int]) -> int:
    return max(statuses, key=lambda status: SEVERITY.index(status) if status in SEVERITY else 2)


def providers(given: list[Path]) -> list[Path]:
    """The providers named, a folder standing for every .efi file directly in it (sorted by
    name) but the debug copies of the others (X.debug.efi beside X.efi, which names X's
    functions); each file once, in the order first named."""
    found: list[Path] = []
    for path in given:
        if path.is_dir():
            files = [entry for entry in path.iterdir()
                     if entry.suffix.lower() == ".efi" and entry.is_file()]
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
    result: dict | None     # the command's JSON object; None when it printed none
    seconds: float


class Runner:
    """Runs one check command per provider with --json, its stderr passed on line by line
    with the provider's path as given before it: two of one file name read apart."""

    def __init__(self, argv: list[str]):
        self.argv = argv
        self.lock = threading.Lock()
        self.processes: list[subprocess.Popen] = []
        self.stopping = False

    def one(self, provider: Path) -> Outcome:
        started = time.monotonic()
        # stdout to a file: a pipe read only at the end could fill up and stall the command.
        with tempfile.TemporaryFile() as stdout:
            with self.lock:
                if self.stopping:
                    return Outcome(provider, EXIT_INTERRUPTED, None, 0.0)
                process = subprocess.Popen(
                    [sys.executable, str(CHECK), *self.argv, "--provider", str(provider), "--json"],
                    stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                    start_new_session=True)
                self.processes.append(process)
            for raw in process.stderr:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                with self.lock:
                    print(f"[{provider}] {line}", file=sys.stderr, flush=True)
            status = process.wait()
            stdout.seek(0)
            printed = stdout.read().decode("utf-8", "replace")
        try:
            result = json.loads(printed)
        except json.JSONDecodeError:
            result = None
        if not isinstance(result, dict):
            result = None
        return Outcome(provider, status, result, time.monotonic() - started)

    def stop(self) -> None:
        """Ends every check still running, each the way an interrupted one ends: it stops
        its own QEMU."""
        with self.lock:
            self.stopping = True
            for process in self.processes:
                if process.poll() is None:
                    process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()


def run_all(argv: list[str], given: list[Path]) -> list[Outcome]:
    """Every provider's outcome, in the order given. A KeyboardInterrupt stops the checks
    still running and is raised again once they have."""
    runner = Runner(argv)
    pool = ThreadPoolExecutor(max_workers=max(1, min(len(given), cores())))
    try:
        futures = [pool.submit(runner.one, provider) for provider in given]
        return [future.result() for future in futures]
    except KeyboardInterrupt:
        runner.stop()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)

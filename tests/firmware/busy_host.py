"""The run and check commands on a busy host, as a user starts them:

    busy_host.py --build-dir BUILD --arch ARCH [--crashes]

Each row runs once on an ordinary host, then with the command (and so its QEMU) pinned to
two cores that six busy loops share: the host then gives the machine a fraction of a core.
Every row must end as it should both times, and the same both times: its exit status, what
it printed and, for a check, every row's result. Nothing here measures how long a run
took. A machine without the architecture's QEMU or firmware skips (exit 77)."""
import sys

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import subprocess  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig import process  # noqa: E402
from rig.arch import ARCHES, Arch, provider_image  # noqa: E402
from rig.machine import flash  # noqa: E402
import launch  # noqa: E402
from outcome import Failure, outcome  # noqa: E402

COMMANDS = {"run": ROOT / "rig/commands/run.py", "check": ROOT / "rig/commands/check.py"}
BUSY_LOOPS = 6
BUSY_CORES = 2
# Far past what any row takes on the busiest host here: only a rig that waits for good
# reaches it.
ROW_TIMEOUT = 240
SAMPLE_RUN = b"Find Print9Protocol.\r\n200\r\nstatus: 0x0 (EFI_SUCCESS)\n"

# (name, command, provider, exit status, what must show: stdout exactly for a run that
# returns, else a regular expression on stderr (run) or on the returns row's detail (check)).
ROWS = (
    ("run sample", "run", "Sample", 0, SAMPLE_RUN),
    ("check sample", "check", "Sample", 0, None),
    # Halted in its call: the machine uses next to no CPU, yet its time passes.
    ("run hang", "run", "Hang", 1, r"Brisel\.efi did not return: the console stayed quiet for 5 s "
                                   r"of the machine's time"),
    ("check hang", "check", "Hang", 3, r"never returned \(no output for 5 s of the machine's time\)"),
    # Spinning in its call: the machine's time is the CPU the host gave it.
    ("run spin", "run", "SpinsNamed", 1, r"Brisel\.efi did not return: the console stayed quiet"),
)
# --crashes: a crash in the probe's call and in the checker's. On a busy host the machine's
# exception is now and then missed, the crash then read as a spin in the firmware's
# exception loop (on every architecture, with the clock on wall time too): these rows wait
# for the exception watch to hold there.
CRASH_ROWS = (
    ("run crash", "run", "NullPrintToBuffer", 1,
     r"the firmware crashed while Brisel\.efi or the provider it called ran"),
    ("check crash", "check", "Traps", 3, r"crashed the firmware"),
)


def outcome_of(build: Path, arch: Arch, row, prefix: list[str]) -> tuple:
    """What a row's command made of its provider: (exit status, stdout or the check's
    results); fails when it is not what the row expects."""
    name, kind, provider, status, shown = row
    args = ["--build-dir", str(build), "--arch", arch.name,
            "--provider", str(provider_image(build, arch, provider))]
    if kind == "check":
        args.append("--json")
    argv = [*prefix, sys.executable, str(COMMANDS[kind]), *args]
    result = (launch.run if not prefix else subprocess.run)(argv, capture_output=True,
                                                            timeout=ROW_TIMEOUT)
    said = result.stderr.decode(errors="replace")
    if result.returncode != status or "Traceback" in said:
        raise Failure(f"{name}: exit {result.returncode}, expected {status}; stdout "
                      f"{result.stdout[:2000]!r}; stderr:\n{said}")
    if kind == "run":
        if isinstance(shown, bytes) and result.stdout != shown:
            raise Failure(f"{name}: printed {result.stdout!r}, expected {shown!r}\n{said}")
        if isinstance(shown, str) and not re.search(shown, said):
            raise Failure(f"{name}: stderr lacks {shown!r}:\n{said}")
        return status, result.stdout
    report = json.loads(result.stdout)
    results = {check["name"]: check["result"] for check in report["checks"]}
    detail = next((check["detail"] or "" for check in report["checks"] if check["name"] == "returns"), "")
    if shown is not None and not re.search(shown, detail):
        raise Failure(f"{name}: returns detail {detail!r} lacks {shown!r}; stderr:\n{said}")
    if status == 0 and set(results.values()) - {"info"} != {"pass"}:
        raise Failure(f"{name}: {results}; stderr:\n{said}")
    return status, report["conformant"], results


def busy_host(build: Path, arch: Arch, rows) -> None:
    # Unloaded first: the saved machine is made then, and each row's outcome is the one a
    # busy host must give too.
    unloaded = [outcome_of(build, arch, row, []) for row in rows]
    cores = ",".join(map(str, sorted(os.sched_getaffinity(0))[:BUSY_CORES]))
    pinned = ["taskset", "-c", cores]
    loops = [subprocess.Popen([*pinned, sys.executable, "-c", "while True: pass"])
             for _ in range(BUSY_LOOPS)]
    try:
        for row, alone in zip(rows, unloaded):
            busy = outcome_of(build, arch, row, pinned)
            if busy != alone:
                raise Failure(f"{row[0]} on a busy host: {busy}, alone: {alone}")
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--arch", choices=sorted(ARCHES), required=True)
    parser.add_argument("--crashes", action="store_true", help="the crash rows instead")
    options = parser.parse_args()
    arch = ARCHES[options.arch]
    # A test runner's SIGTERM still stops what it started.
    process.stop_on_signals()
    rows = CRASH_ROWS if options.crashes else ROWS
    return outcome(f"{arch.name} busy-host{'-crash' if options.crashes else ''}", flash.missing(arch),
                   lambda: busy_host(options.build_dir, arch, rows))


if __name__ == "__main__":
    sys.exit(main())

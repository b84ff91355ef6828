"""The lava command's job run by LAVA's own dispatcher, as a lab runs it:

    lava_job.py --build-dir BUILD --arch ARCH ROW

writes the job with `rig/commands/lava.py`, runs `lava-run` on it and reads the test cases the
dispatcher reports (lava-run exits 0 whatever they say). A machine without lava-dispatcher,
or without the architecture's QEMU or firmware, skips (exit 77) naming the package."""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig.commands import lava  # noqa: E402
from rig.machine import flash, uboot  # noqa: E402
from rig.arch import ARCHES, provider_image  # noqa: E402
from rig.verdict.check_lines import CHECKS  # noqa: E402
import launch  # noqa: E402
from outcome import Failure, outcome, SKIP  # noqa: E402

LAVA = ROOT / "rig/commands/lava.py"
@dataclass(frozen=True)
class Row:
    provider: str
    checking: bool
    failing: dict[str, set[str]]     # each suite's cases that fail; every other one passes
    reported: set[str] | None = None  # the checks reported, when not all of them are
    job_passes: bool = True
    timeout: int = 120
    firmware: str | None = None       # --firmware, when not the default


ROWS = {
    "run": Row("Sample", False, {"brisel": set()}),
    "check-sample": Row("Sample", True, {"brisel": set(), "print9check": set()}),
    "check-terminator-past-end": Row("TerminatorPastEnd", True,
                                     {"brisel": set(), "print9check": {"bounds", "terminated"}}),
    # The call that never returns: the job runs out of time and fails as a whole, with what
    # came before the call reported.
    # U-Boot has no shell: the job types at its prompt what starts the one on the disk.
    "u-boot-check-terminator-past-end": Row("TerminatorPastEnd", True,
                                            {"brisel": set(), "print9check": {"bounds", "terminated"}},
                                            firmware="u-boot"),
    "check-hang": Row("Hang", True, {"brisel": set(), "print9check": set()},
                      reported={"installed", "interface"}, job_passes=False, timeout=20),
}
# Every file the lava command writes into DIR.
FILES = (lava.JOB, lava.DEVICE, lava.DISK, lava.CODE, lava.VARS, lava.UBOOT)
# What the shell prints while it counts down.
COUNTDOWN = "seconds to skip"
# What each suite reports of a completed job.
CASES = {"brisel": {"load", "probe"}, "print9check": set(CHECKS)}


def results(log: str) -> list[dict]:
    import yaml   # lava-dispatcher brings it
    found = []
    for line in log.splitlines():
        # Its entries are JSON, which YAML reads too; the YAML reader, far slower, only for
        # a line that is not.
        try:
            entry = json.loads(line)
        except ValueError:
            try:
                entry = yaml.safe_load(line)
            except yaml.YAMLError:
                continue
        if isinstance(entry, dict) and entry.get("lvl") == "results":
            found.append(entry["msg"])
    return found


def run_row(build: Path, arch: str, name: str) -> None:
    row = ROWS[name]
    with tempfile.TemporaryDirectory(prefix="lava-", dir=build) as folder:
        # Named as CI names a concurrent workspace (job@2), with each character a job's path
        # may hold that a URL would escape: the dispatcher reads the path as written.
        out = Path(folder) / "job@2+v1=a:b"
        # A DIR left by another job whose files are links elsewhere: replaced, never written
        # through.
        elsewhere = Path(folder) / "elsewhere"
        elsewhere.mkdir()
        out.mkdir()
        for name in FILES:
            (elsewhere / name).write_bytes(b"another job's")
            (out / name).symlink_to(elsewhere / name)
        written = launch.run(
            [sys.executable, str(LAVA), "--build-dir", str(build), "--arch", arch, "--out", str(out),
             "--provider", str(provider_image(build, ARCHES[arch], row.provider)),
             "--timeout", str(row.timeout), *(["--check"] if row.checking else []),
             *(["--firmware", row.firmware] if row.firmware else [])], capture_output=True, text=True, timeout=60)
        if written.returncode or "warning:" in written.stderr:
            raise Failure(f"the lava command exited {written.returncode}:\n{written.stderr}")
        if through := [name for name in FILES if (elsewhere / name).read_bytes() != b"another job's"]:
            raise Failure(f"the lava command wrote through the links {through} in DIR")
        # The dispatcher's work folder is named by the job's id: two at once need two ids.
        ran = subprocess.run(["lava-run", "--job-id", str(os.getpid()), "--output-dir", str(out / "out"),
                              "--device", str(out / "device.yaml"), str(out / "job.yaml")],
                             capture_output=True, text=True, timeout=170)
        # The job's log, the results among it, goes to stderr.
        reported = results(ran.stderr)
        # The job's store has booted once with the countdown off; U-Boot's shell is started
        # with it off.
        if COUNTDOWN in ran.stderr:
            raise Failure("the job's shell counted down before startup.nsh")
        job = [entry for entry in reported if entry.get("definition") == "lava" and entry.get("case") == "job"]
        expected_job = (0, ["pass"]) if row.job_passes else (1, ["fail"])
        if (ran.returncode, [entry["result"] for entry in job]) != expected_job:
            tail = "\n".join(line[:300] for line in ran.stderr.splitlines()[-15:])
            raise Failure(f"lava-run exited {ran.returncode}, job {job}, expected {expected_job}:\n{tail}")
        for suite, fails in row.failing.items():
            cases = {entry["extra"]["test_case_id"]: entry["result"]
                     for entry in reported if entry.get("definition") == suite}
            expected_cases = CASES[suite] - ({"probe"} if row.checking and suite == "brisel" else set())
            if suite == "print9check" and row.reported is not None:
                expected_cases = row.reported
            expected = {case: "fail" if case in fails else "pass" for case in expected_cases}
            if cases != expected:
                raise Failure(f"suite {suite} reported {cases}, expected {expected}")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--arch", choices=sorted(ARCHES), required=True)
    parser.add_argument("row", choices=sorted(ROWS))
    options = parser.parse_args()
    if shutil.which("lava-run") is None:
        print("SKIP: lava-run not found (Debian package lava-dispatcher)", file=sys.stderr)
        return SKIP
    firmware = ROWS[options.row].firmware
    lacking = (uboot.missing(ARCHES[options.arch]) if firmware == uboot.NAME
               else flash.missing(ARCHES[options.arch]))
    return outcome(f"{options.arch} lava {options.row}", lacking,
                   lambda: run_row(options.build_dir.resolve(), options.arch, options.row))


if __name__ == "__main__":
    sys.exit(main())

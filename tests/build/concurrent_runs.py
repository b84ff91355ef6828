"""Two brisel commands started together in a build folder that does not exist yet both
succeed, and so does every later one: the build is taken in turn, each with its own log.

    concurrent_runs.py WORK_DIR

`./brisel run --disk` builds the images and writes a disk without booting, so this needs no
firmware."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def main() -> int:
    work = Path(sys.argv[1])
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    env = dict(os.environ, BRISEL_BUILD_DIR=str(work / "build"))
    try:
        def start(name: str) -> subprocess.Popen:
            return subprocess.Popen([str(ROOT / "brisel"), "run", "--no-provider", "--disk",
                                     str(work / f"{name}.img")], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        runs = {name: start(name) for name in ("first", "second")}
        failed = []
        for name, process in runs.items():
            out, _ = process.communicate(timeout=1200)
            if process.returncode != 0 or not (work / f"{name}.img").is_file():
                failed.append(f"{name}: exit {process.returncode}\n{out.decode(errors='replace')}")
        later = start("later")
        out, _ = later.communicate(timeout=1200)
        if later.returncode != 0:
            failed.append(f"later: exit {later.returncode}\n{out.decode(errors='replace')}")
        for failure in failed:
            print(f"FAIL {failure}", file=sys.stderr)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

"""A build in a folder of its own: two brisel commands started together in a build folder
that does not exist yet both succeed, and so does every later one (the build is taken in
turn, each with its own log); and every image it makes is byte for byte the one the main
build made in its folder of another name and length, so no path, time or random value leaks
into an image.

    fresh_build.py MAIN_BUILD_DIR WORK_DIR

`./brisel run --disk` builds the images and writes a disk without booting, so this needs no
firmware."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from rig.arch import ARCHES, images  # noqa: E402


def differing_images(main: Path, fresh: Path) -> list[str]:
    """Every image of every architecture that the two builds made differently, or that only
    one of them made."""
    found = []
    for arch in ARCHES.values():
        ours, theirs = images(main, arch), images(fresh, arch)
        if sorted(ours) != sorted(theirs):
            found.append(f"{arch.name}: the builds made {sorted(ours)} and {sorted(theirs)}")
            continue
        for name, (_, path) in sorted(ours.items()):
            if path.read_bytes() != theirs[name][1].read_bytes():
                found.append(f"{arch.name} {name}: {path} differs from {theirs[name][1]}")
    return found


def generator(build: Path) -> str:
    """The CMake generator a build folder was made with: the order the two generators hand
    the objects to the linker differs, and with it the images' layout."""
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_GENERATOR:"):
            return line.split("=", 1)[1]
    raise SystemExit(f"FAIL {build}/CMakeCache.txt names no generator")


def main() -> int:
    main_build, work = Path(sys.argv[1]), Path(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    env = dict(os.environ, BRISEL_BUILD_DIR=str(work / "build"),
               CMAKE_GENERATOR=generator(main_build))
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
        if not failed:
            failed += differing_images(main_build, work / "build")
        for failure in failed:
            print(f"FAIL {failure}", file=sys.stderr)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

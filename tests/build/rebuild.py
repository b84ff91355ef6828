"""Every image is made again when a header, a .def file or a step of its link changes: each
architecture's images built in a copy of the sources, then built again after each edit
there: a .def file every image includes (every image must differ), the checker's vocabulary
(the checker must differ), a step of the link (every image it runs for written anew). A
build that records no header dependencies leaves them as they were, and the tests would run
the old images.

    rebuild.py MAIN_BUILD_DIR WORK_DIR

Only the images' own builds, with the main build's generator: no host test is built."""
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from rig.arch import ARCHES, images  # noqa: E402
from tests.build.fresh_build import generator  # noqa: E402

# What a cross build reads.
SOURCES = ["CMakeLists.txt", "VERSION", "AppPkg", "cmake", "include", "kit", "providers"]
# Every image returns this status from its entry (kit/Entry.cpp), so its code is in each.
STATUS_LINE = 'EFI_ERROR_CODE(2, INVALID_PARAMETER, "Invalid Parameter")'
EDITED_STATUS_LINE = 'EFI_ERROR_CODE(60, INVALID_PARAMETER, "Invalid Parameter")'
# The checker's vocabulary, which the rig reads too: the checker's image must follow it.
VOCABULARY = "AppPkg/Applications/Print9Check/CheckLines.def"
CHECK_LINE = 'P9C_CHECK(INSTALLED, "installed")'
EDITED_CHECK_LINE = 'P9C_CHECK(INSTALLED, "installed-edited")'
CHECKER = "Print9Check"
# Run by the link of the architectures whose PE machine field the build sets afterwards, not
# compiled into the image.
LINK_STEP = "cmake/SetPeMachine.py"


def link_step_arches(source: Path) -> set[str]:
    toolchain = (source / "cmake/EfiToolchain.cmake").read_text()
    return set(re.findall(r"^set\(EFI_PE_MACHINE_(\w+) ", toolchain, re.MULTILINE))


def build(source: Path, folder: Path, arch: str, cmake_generator: str) -> str:
    """Configures (once) and builds one architecture's images; what failed, or ""."""
    steps = [["cmake", "--build", str(folder), "-j", str(os.cpu_count() or 1)]]
    if not folder.exists():
        steps.insert(0, ["cmake", "-G", cmake_generator, "-S", str(source), "-B", str(folder),
                         f"-DCMAKE_TOOLCHAIN_FILE={source}/cmake/{arch}.cmake",
                         "-DCMAKE_RULE_MESSAGES=OFF"])
    for step in steps:
        done = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            return f"{arch}: {' '.join(step)} exited {done.returncode}\n{done.stdout.decode(errors='replace')}"
    return ""


def build_all(source: Path, work: Path, cmake_generator: str) -> dict:
    """Every architecture built; name -> (bytes, mtime) per architecture."""
    with ThreadPoolExecutor(len(ARCHES)) as pool:
        failed = [f for f in pool.map(lambda arch: build(source, work / arch, arch, cmake_generator), ARCHES) if f]
    if failed:
        raise SystemExit("FAIL " + "\nFAIL ".join(failed))
    return {name: {image: (path.read_bytes(), path.stat().st_mtime_ns)
                   for image, (_, path) in images(work, arch).items()}
            for name, arch in ARCHES.items()}


def edit(path: Path, old: str, new: str) -> None:
    text = path.read_text()
    if old not in text:
        raise SystemExit(f"FAIL {path} no longer holds {old!r}: the test needs another edit")
    path.write_text(text.replace(old, new))


def main() -> int:
    main_build, work = Path(sys.argv[1]), Path(sys.argv[2])
    cmake_generator = generator(main_build)
    shutil.rmtree(work, ignore_errors=True)
    source = work / "source"
    source.mkdir(parents=True)
    try:
        for name in SOURCES:
            copy = shutil.copytree if (ROOT / name).is_dir() else shutil.copy2
            copy(ROOT / name, source / name)
        before = build_all(source, work, cmake_generator)

        # A .def file that every image includes through kit/Uefi.h.
        edit(source / "kit/EfiStatus.def", STATUS_LINE, EDITED_STATUS_LINE)
        edited = build_all(source, work, cmake_generator)
        stale = [f"{arch} {image}" for arch, built in edited.items()
                 for image, (data, _) in built.items() if data == before[arch][image][0]]

        # A .def file that one image includes.
        edit(source / VOCABULARY, CHECK_LINE, EDITED_CHECK_LINE)
        worded = build_all(source, work, cmake_generator)
        stale += [f"{arch} {CHECKER} (after {VOCABULARY} changed)" for arch, built in worded.items()
                  if built[CHECKER][0] == edited[arch][CHECKER][0]]

        # A step of the link: every image it runs for is linked again.
        if not link_step_arches(source):
            raise SystemExit(f"FAIL no architecture's link runs {LINK_STEP}: the test needs another step")
        os.utime(source / LINK_STEP)
        relinked = build_all(source, work, cmake_generator)
        stale += [f"{arch} {image} (after {LINK_STEP} changed)" for arch, built in relinked.items()
                  if arch in link_step_arches(source) for image, (_, mtime) in built.items()
                  if mtime == worded[arch][image][1]]
        for image in stale:
            print(f"FAIL {image} was not made again after the sources it is built from changed",
                  file=sys.stderr)
        return 1 if stale else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

"""The one main of the firmware test scripts. A script names its rows, each with what it
does and the architectures it runs on; CMake asks the script for them (--rows) and adds a
test for each, so a row written here cannot be left out of the test run.

    SCRIPT --rows                                  each row: ARCH NAME, one a line
    SCRIPT --build-dir BUILD --arch ARCH NAME      run one row: ok, FAIL or SKIP (77)"""
import argparse
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from outcome import Failure, outcome
from rig import process
from rig.arch import ARCHES, Arch
from rig.errors import BootFailed
from rig.machine import flash


@dataclass(frozen=True)
class Row:
    run: Callable[[Path, Arch], None]        # given the build folder and the architecture
    arches: tuple[str, ...] = tuple(ARCHES)


def main(rows: dict[str, Row], failures: tuple[type[BaseException], ...] = (Failure,),
         lacking: Callable[[Arch], str | None] = flash.missing) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", action="store_true", help="print each row's architectures and name")
    parser.add_argument("--build-dir", type=Path)
    parser.add_argument("--arch", choices=sorted(ARCHES))
    parser.add_argument("row", nargs="?", choices=sorted(rows))
    options = parser.parse_args()
    if options.rows:
        for name, row in rows.items():
            for arch in row.arches:
                print(arch, name)
        return 0
    if options.build_dir is None or options.arch is None or options.row is None:
        parser.error("--build-dir, --arch and a row are needed")
    row = rows[options.row]
    if options.arch not in row.arches:
        parser.error(f"{options.row} runs on {', '.join(row.arches)}")
    arch = ARCHES[options.arch]

    def case() -> None:
        # A test runner's SIGTERM still removes the temporary folders and stops what it started.
        process.stop_on_signals()
        try:
            row.run(options.build_dir, arch)
        except BootFailed as error:
            raise Failure("\n".join([str(error), *(f"  | {line}" for line in error.serial_tail)])) from None
    return outcome(f"{arch.name} {options.row}", lacking(arch), case, failures)

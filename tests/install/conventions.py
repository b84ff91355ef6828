"""The brisel command line's conventions, as a table of command lines with the exit status
and the first line each must give: the usage with no command, help and --version for every
command, unknown commands and options refused. Run through a symlink on PATH from another
folder, so the usage names the tool as called and the script finds its checkout through
the link without leaving a build folder beside it.

    conventions.py BUILD_DIR WORK_DIR"""
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from rig.cli import COMMANDS  # noqa: E402
from rig.version import VERSION  # noqa: E402

USAGE = "usage: brisel COMMAND [OPTIONS]"
SHOWN = f"brisel {VERSION}"
# Every command but help itself, each of which must answer help and --version alike.
NAMED = [name for name in COMMANDS if name != "help"]

# (arguments, exit status, the first line on stdout for status 0, else on stderr)
CASES = [
    ((), 2, USAGE),
    (("help",), 0, USAGE),
    (("--help",), 0, USAGE),
    (("-h",), 0, USAGE),
    (("--version",), 0, SHOWN),
    (("frob",), 2, "brisel: error: unknown command 'frob'"),
    (("--frob",), 2, "brisel: error: unknown option '--frob'"),
    (("help", "frob"), 2, "brisel: error: unknown command 'frob'"),
    *(((name, "--help"), 0, f"usage: brisel {name}") for name in NAMED),
    *((("help", name), 0, f"usage: brisel {name}") for name in NAMED),
    *(((name, "--version"), 0, SHOWN) for name in NAMED),
    # Refused before anything boots: argparse's usage line, then the error.
    *(((name, "--frob"), 2, f"usage: brisel {name}") for name in NAMED),
    # After -- the words are the probe's: help is asked of nobody.
    (("run", "--no-provider", "--disk", "{work}/probe.img", "--", "--help"), 0, None),
]


def first_line(text: str) -> str:
    # A build's progress may come first where the build folder is older than the sources.
    lines = [line for line in text.splitlines()
             if not line.startswith(("brisel: buil", "brisel: waiting"))]
    return lines[0] if lines else ""


def check(case, work: Path, env: dict) -> str | None:
    args, status, expected = case
    args = [arg.format(work=work) for arg in args]
    result = subprocess.run(["brisel", *args], cwd=work, env=env, capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=300)
    got = first_line(result.stdout if status == 0 else result.stderr)
    if result.returncode != status or (expected is not None and not got.startswith(expected)):
        return (f"brisel {' '.join(args)}: exit {result.returncode}, first line {got!r}; "
                f"expected {status} and {expected!r}\n{result.stderr}")
    return None


def main() -> int:
    build, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    links = work / "bin"
    links.mkdir(parents=True)
    (links / "brisel").symlink_to(ROOT / "brisel")
    env = dict(os.environ, PATH=f"{links}:{os.environ['PATH']}", BRISEL_BUILD_DIR=str(build))
    env.pop("BRISEL_PROG", None)
    try:
        with ThreadPoolExecutor(8) as pool:
            failed = [f for f in pool.map(lambda case: check(case, work, env), CASES) if f]
        if sorted(path.name for path in links.iterdir()) != ["brisel"]:
            failed.append(f"the link's folder holds {sorted(links.iterdir())}")
        for failure in failed:
            print(f"FAIL {failure}", file=sys.stderr)
        print(f"{len(CASES) - len(failed)} of {len(CASES)} command lines as expected")
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

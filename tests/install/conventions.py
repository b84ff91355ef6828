"""The brisel command line's conventions, as a table of command lines with the exit status
and the first line each must give: the usage with no command, help and --version for every
command, unknown commands and options refused. Run through a symlink on PATH from another
folder, so the usage names the tool as called and the script finds its checkout through
the link without leaving a build folder beside it.

    conventions.py BUILD_DIR WORK_DIR"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from support import report, work_folder  # noqa: E402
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
    # Refused before anything is built or boots: argparse's usage line, then the error.
    *(((name, "--frob"), 2, f"usage: brisel {name}") for name in NAMED),
    # ctest's own options pass, with their values in either form.
    (("test", "-N", "-R", "no-such-test", "-j", "2", "--timeout=5", "-LE", "firmware"), 0,
     "Internal ctest changing into directory"),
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
    build = Path(sys.argv[1]).resolve()
    with work_folder(sys.argv[2]) as work:
        links = work / "bin"
        links.mkdir()
        (links / "brisel").symlink_to(ROOT / "brisel")
        env = dict(os.environ, PATH=f"{links}:{os.environ['PATH']}", BRISEL_BUILD_DIR=str(build))
        env.pop("BRISEL_PROG", None)
        with ThreadPoolExecutor(8) as pool:
            failed = [f for f in pool.map(lambda case: check(case, work, env), CASES) if f]
        # With nothing built yet, a wrong option is refused before any build starts.
        empty = work / "unbuilt"
        refused = subprocess.run(["brisel", "run", "--frob"], cwd=work, capture_output=True,
                                 text=True, env=dict(env, BRISEL_BUILD_DIR=str(empty)))
        if refused.returncode != 2 or "building" in refused.stderr or (empty / "CMakeCache.txt").exists():
            failed.append(f"run --frob in an unbuilt folder: exit {refused.returncode}\n{refused.stderr}")
        if sorted(path.name for path in links.iterdir()) != ["brisel"]:
            failed.append(f"the link's folder holds {sorted(links.iterdir())}")
        print(f"{len(CASES) - len(failed)} of {len(CASES)} command lines as expected")
    return report(failed)


if __name__ == "__main__":
    sys.exit(main())

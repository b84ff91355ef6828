"""The tool as `cmake --install` puts it in a prefix, run by a user of no privilege from their
own folder: the probe on the real firmware with the sample provider, a provider of theirs
(built apart from ours with MinGW-w64, where it is installed) checked and run, --quiet, its
saved machine and bytecode in the user's XDG cache folder, nothing written under the prefix,
no build; a package missing named with the apt-get line and nothing installed; the bash
completion completing from the command line's definitions.

    installed.py BUILD_DIR WORK_DIR"""
import gzip
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from support import Account, report, work_folder  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests/firmware"))

from rig.arch import ARCHES  # noqa: E402
import authors  # noqa: E402

PROBE_OUTPUT = "Find Print9Protocol.\r\n200\r\nstatus: 0x0 (EFI_SUCCESS)\n"
MISSING = "brisel-test-no-such-package"
# What the completion offers (COMP_WORDS as typed, the word completed last).
COMPLETIONS = [
    (["brisel", "ru"], "run"),
    (["brisel", "run", "--ar"], "--arch"),
    (["brisel", "check", "--arch", "aa"], "aarch64"),
    (["brisel", "help", "pa"], "package"),
    (["brisel", "run", "--", "--ar"], ""),
]


def authors_provider(folder: Path, prefix: Path) -> Path:
    """A provider our build did not make: the one the firmware tests build with MinGW-w64 as
    its author would, where that toolchain is installed; else a copy of one of ours."""
    toolchain = authors.TOOLCHAINS[("mingw", "ia32")]
    if authors.lacking(toolchain, ARCHES["ia32"]) is not None:
        print("MinGW-w64 missing (Debian package gcc-mingw-w64-i686): checking a provider of "
              "our own build instead", file=sys.stderr)
        return prefix / "lib/brisel/images/ia32/Print9ByteCount.efi"
    authors.build(toolchain, folder)
    return folder / "my.efi"


def snapshot(prefix: Path) -> dict[str, tuple]:
    return {str(path.relative_to(prefix)): (path.lstat().st_size, path.lstat().st_mtime_ns)
            for path in prefix.rglob("*")}


def completed(completion: Path, words: list[str]) -> str:
    script = (f"source {completion}; COMP_WORDS=({' '.join(repr(w) for w in words)}); "
              f"COMP_CWORD={len(words) - 1}; _brisel; echo \"${{COMPREPLY[*]}}\"")
    return subprocess.run(["bash", "-c", script], capture_output=True, text=True).stdout.strip()


def check_runs(user: Account, brisel: str, provider: Path, failed: list[str]) -> None:
    xdg = user.home / "xdg"
    run = user.run([brisel, "run"], XDG_CACHE_HOME=str(xdg))
    if run.returncode != 0 or run.stdout != PROBE_OUTPUT:
        failed.append(f"run: exit {run.returncode}\n{run.stdout}{run.stderr}")
    if not list((xdg / "brisel").glob("ia32-*.state")) or not (xdg / "brisel/pycache").is_dir():
        failed.append(f"no saved machine or bytecode in {xdg}/brisel")
    if (user.home / ".cache").exists():
        failed.append("wrote in ~/.cache though XDG_CACHE_HOME names another folder")
    quiet = user.run([brisel, "run", "--quiet"], XDG_CACHE_HOME=str(xdg))
    if quiet.returncode != 0 or quiet.stdout != PROBE_OUTPUT or quiet.stderr:
        failed.append(f"run --quiet: exit {quiet.returncode}\n{quiet.stdout}{quiet.stderr}")
    # A provider of the user's own, in their folder, named relative to it.
    user.run(["cp", str(provider), "mine.efi"])
    check = user.run([brisel, "check", "--provider", "mine.efi"], XDG_CACHE_HOME=str(xdg))
    if check.returncode != 0 or not check.stdout.endswith("mine.efi on IA32: conformant\n"):
        failed.append(f"check: exit {check.returncode}\n{check.stdout}{check.stderr}")
    mine = user.run([brisel, "run", "--provider", "mine.efi"], XDG_CACHE_HOME=str(xdg))
    if mine.returncode != 0 or mine.stdout != PROBE_OUTPUT:
        failed.append(f"run --provider: exit {mine.returncode}\n{mine.stdout}{mine.stderr}")
    build = user.run([brisel, "build"])
    if build.returncode != 2 or not build.stderr.startswith("brisel: error: an installed brisel builds nothing"):
        failed.append(f"build: exit {build.returncode}\n{build.stderr}")


def main() -> int:
    build = Path(sys.argv[1]).resolve()
    os.umask(0o022)
    failed = []
    with work_folder(sys.argv[2]) as work:
        prefix = work / "prefix"
        installed = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                                   capture_output=True, text=True)
        if installed.returncode:
            return report([f"cmake --install: {installed.stdout}{installed.stderr}"])
        before = snapshot(prefix)
        brisel = str(prefix / "bin/brisel")
        with Account(work) as user:
            check_runs(user, brisel, authors_provider(work / "author", prefix), failed)
            if snapshot(prefix) != before:
                failed.append("the commands wrote under the prefix")
            with open(prefix / "lib/brisel/tools/packages.txt", "a") as listed:
                listed.write(f"{MISSING}\n")
            lacking = user.run([brisel, "run"])
            line = f"brisel: install them with: sudo apt-get install {MISSING}"
            if lacking.returncode != 1 or line not in lacking.stderr.splitlines() or "installing" in lacking.stderr:
                failed.append(f"with {MISSING} missing: exit {lacking.returncode}\n{lacking.stderr}")
        completion = prefix / "share/bash-completion/completions/brisel"
        for words, expected in COMPLETIONS:
            if (got := completed(completion, words)) != expected:
                failed.append(f"completing {' '.join(words)!r} offered {got!r}, not {expected!r}")
        page = gzip.decompress((prefix / "share/man/man1/brisel.1.gz").read_bytes()).decode()
        if not page.startswith(".TH BRISEL 1"):
            failed.append("the man page is not brisel(1)")
    return report(failed)


if __name__ == "__main__":
    sys.exit(main())

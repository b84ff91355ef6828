"""The Debian package, made by cpack from the build into a folder of the test's own, then
inspected: its fields (the version, the architecture, Depends on what every command needs
and Recommends what some use), its files (the script, the images, the man page, the
completion, the documentation Debian asks for, no bytecode) and lintian's errors. In CI
(CI=true, a machine thrown away after) it is also installed with apt-get, used by a user
of no privilege from their own folder, and removed.

    package.py BUILD_DIR WORK_DIR"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from support import Account, report, work_folder  # noqa: E402
from rig.version import VERSION  # noqa: E402

CARRIED = ["./usr/bin/brisel", "./usr/lib/brisel/rig/commands/run.py",
           "./usr/lib/brisel/images/ia32/Brisel.efi", "./usr/lib/brisel/images/ia32/images.txt",
           "./usr/lib/brisel/images/tools/pecheck/pecheck-unsanitized",
           "./usr/share/man/man1/brisel.1.gz", "./usr/share/bash-completion/completions/brisel",
           "./usr/share/doc/brisel/README.md", "./usr/share/doc/brisel/copyright",
           "./usr/share/doc/brisel/changelog.gz"]
PROBE_OUTPUT = "Find Print9Protocol.\r\n200\r\nstatus: 0x0 (EFI_SUCCESS)\n"


def listed(name: str) -> list[str]:
    return (ROOT / "tools" / f"{name}.txt").read_text().split()


def field(deb: Path, name: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True,
                          text=True, check=True).stdout.strip()


def names(relations: str) -> list[str]:
    """The package names of a Depends-like field, versions left out."""
    return [part.split()[0] for part in relations.split(",") if part.strip()]


def inspect(deb: Path) -> list[str]:
    failed = []
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    if deb.name != f"brisel_{VERSION}_{arch}.deb":
        failed.append(f"named {deb.name}")
    for name, expected in (("Package", "brisel"), ("Version", VERSION), ("Architecture", arch)):
        if (got := field(deb, name)) != expected:
            failed.append(f"{name}: {got!r}, not {expected!r}")
    if missing := set(listed("packages")) - set(names(field(deb, "Depends"))):
        failed.append(f"Depends lacks {sorted(missing)}")
    if names(field(deb, "Recommends")) != listed("recommended-packages"):
        failed.append(f"Recommends: {field(deb, 'Recommends')}")
    contents = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                              check=True).stdout.splitlines()
    paths = {line.split()[-1]: line for line in contents}
    failed += [f"does not carry {path}" for path in CARRIED if path not in paths]
    failed += [f"carries {path}" for path in paths if "__pycache__" in path or path.endswith(".pyc")]
    failed += [f"not root's: {line}" for line in contents if line.split()[1] != "root/root"]
    if not paths.get("./usr/bin/brisel", "").startswith("-rwxr-xr-x"):
        failed.append("usr/bin/brisel is not executable")
    if shutil.which("lintian") is None:
        print("lintian not installed (Debian package lintian): its check skipped", file=sys.stderr)
    else:
        said = subprocess.run(["lintian", str(deb)], capture_output=True, text=True)
        failed += [f"lintian: {line}" for line in said.stdout.splitlines() if line.startswith("E:")]
    return failed


def install_and_use(deb: Path, work: Path) -> list[str]:
    """On a machine thrown away after: apt-get installs it with what it needs, a user runs it
    from their own folder, apt-get removes it."""
    failed = []
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    added = subprocess.run(["apt-get", "install", "-y", str(deb)], capture_output=True, text=True, env=env)
    if added.returncode:
        return [f"apt-get install: {added.stdout}{added.stderr}"]
    try:
        with Account(work) as user:
            run = user.run(["brisel", "run"])
            if run.returncode != 0 or run.stdout != PROBE_OUTPUT:
                failed.append(f"installed brisel run: exit {run.returncode}\n{run.stdout}{run.stderr}")
    finally:
        removed = subprocess.run(["apt-get", "remove", "-y", "brisel"], capture_output=True, text=True, env=env)
        if removed.returncode or Path("/usr/bin/brisel").exists():
            failed.append(f"apt-get remove: {removed.stdout}{removed.stderr}")
    return failed


def main() -> int:
    build = Path(sys.argv[1]).resolve()
    with work_folder(sys.argv[2]) as work:
        made = subprocess.run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"),
                               "-B", str(work)], capture_output=True, text=True)
        debs = list(work.glob("*.deb"))
        if made.returncode or len(debs) != 1:
            return report([f"cpack: {made.stdout}{made.stderr}"])
        failed = inspect(debs[0])
        if os.environ.get("CI") == "true" and not failed:
            failed += install_and_use(debs[0], work / "user")
        elif not failed:
            print("not in CI (CI=true): the package is not installed on this machine", file=sys.stderr)
    return report(failed)


if __name__ == "__main__":
    sys.exit(main())

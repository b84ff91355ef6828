"""A checkout that its user can neither write in nor install packages for, as a user of no
privilege with no terminal: the script says once where it builds instead, and for a package
the machine lacks prints the apt-get line to run and exits 1, with no password prompt.

    checkout_user.py WORK_DIR

The checkout is a small copy: the script, what tells it is a checkout, the command line's
files and package lists of which one names a package no machine has."""
import hashlib
import os
import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))

from support import Account, report, work_folder  # noqa: E402

MISSING = "brisel-test-no-such-package"
COPIED = ["brisel", "CMakeLists.txt", "VERSION", "rig/__init__.py", "rig/cli.py", "rig/version.py"]
LISTS = {"packages": f"python3\n{MISSING}\n", "build-packages": "", "recommended-packages": "",
         "test-packages": ""}


def make_checkout(folder: Path) -> None:
    for name in COPIED:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, folder / name)
    (folder / "tools").mkdir()
    for name, text in LISTS.items():
        (folder / "tools" / f"{name}.txt").write_text(text)
    for path in [folder, *folder.rglob("*")]:
        os.chmod(path, 0o755 if path.is_dir() or path.name == "brisel" else 0o644)
    if os.getuid():
        # Not root: the test's own user may not write in it either.
        for path in [folder, *folder.rglob("*")]:
            if path.is_dir():
                os.chmod(path, 0o555)


def main() -> int:
    failed = []
    with work_folder(sys.argv[1]) as work, Account(work) as user:
        checkout = work / "checkout"
        checkout.mkdir()
        make_checkout(checkout)
        first = user.run([str(checkout / "brisel"), "run"], timeout=60)
        said = first.stderr
        mine = user.home / ".cache/brisel"
        note = f"brisel: note: cannot write in {checkout}/build: building in {mine}/build-checkout-"
        line = f"brisel: install them with: sudo apt-get install {MISSING}"
        if first.returncode != 1:
            failed.append(f"exit {first.returncode}, expected 1")
        if not any(said_line.startswith(note) for said_line in said.splitlines()):
            failed.append(f"no line starting {note!r}")
        if line not in said.splitlines():
            failed.append(f"no line {line!r}")
        if "password" in said.lower() or "installing" in said:
            failed.append("it asked for a password or tried to install")
        # Nothing made yet; once the folder of its own is there, no note again.
        made = sorted(mine.glob("build-*")) if mine.is_dir() else []
        if made:
            failed.append(f"the failed run made {made}")
        key = hashlib.sha256(str(checkout).encode()).hexdigest()[:16]
        user.run(["mkdir", "-p", str(mine / f"build-checkout-{key}")])
        again = user.run([str(checkout / "brisel"), "run"], timeout=60)
        if "note:" in again.stderr or again.returncode != 1:
            failed.append(f"second run: exit {again.returncode}\n{again.stderr}")
        if failed:
            failed.append(f"first run said:\n{said}")
    return report(failed)


if __name__ == "__main__":
    sys.exit(main())

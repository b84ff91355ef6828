"""What the install tests share: a user of no privilege, an account made for the test when
it runs as root (removed after), else the test's own user, who has none either; a work
folder made empty and removed after; the failures reported.

    with work_folder(path) as work, Account(work) as user:
        user.run(["brisel", "run"])"""
import contextlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

# The settings a user's login gives, and nothing of the test's own environment.
KEPT = ("PATH", "LANG", "TMPDIR")


class Account:
    def __init__(self, folder: Path):
        self.folder = folder
        self.name = None if os.getuid() else f"brisel-t{os.getpid()}"
        self.home = folder / "home"

    def __enter__(self) -> "Account":
        self.folder.mkdir(parents=True, exist_ok=True)
        if self.name is None:
            self.home.mkdir()
            return self
        # Root's folders stay root's; the account can enter them, not write in them.
        os.chmod(self.folder, 0o755)
        for attempt in range(20):
            made = subprocess.run(["useradd", "--create-home", "--home-dir", str(self.home),
                                   "--shell", "/bin/sh", self.name], capture_output=True, text=True)
            if made.returncode == 0:
                return self
            # Another test adding its account holds the lock on /etc/passwd.
            time.sleep(0.2)
        raise SystemExit(f"FAIL useradd {self.name}: {made.stderr.strip()}")

    def __exit__(self, *_) -> None:
        if self.name is not None:
            subprocess.run(["userdel", "--remove", self.name], capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)

    def environment(self, **extra: str) -> dict[str, str]:
        env = {name: os.environ[name] for name in KEPT if name in os.environ}
        return {**env, "HOME": str(self.home), **extra}

    def run(self, argv: list[str], timeout: float = 300, **extra: str) -> subprocess.CompletedProcess:
        """argv as this user from their home, no terminal, the environment a login gives
        plus `extra`; its output as text, line ends as they came."""
        env = self.environment(**extra)
        prefix = [] if self.name is None else ["runuser", "-u", self.name, "--"]
        done = subprocess.run([*prefix, "env", "-i", *(f"{k}={v}" for k, v in env.items()), *argv],
                              cwd=self.home, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)
        done.stdout, done.stderr = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
        return done


@contextlib.contextmanager
def work_folder(path: str):
    """An empty folder at `path`, removed after."""
    work = Path(path).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(failed: list[str]) -> int:
    """Each failure on stderr; the test's exit status."""
    for failure in failed:
        print(f"FAIL {failure}", file=sys.stderr)
    return 1 if failed else 0

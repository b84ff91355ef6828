"""The rig's cache folder and its one rule for files in it: each is written whole under a
temporary name of its own, locked while it is written, and renamed in; a sweep removes only
such temporaries that no run holds any more, those of runs that died."""
import errno
import fcntl
import os
import pwd
import secrets
import time
from pathlib import Path
from typing import Callable

from rig.errors import BadInput, BootTimeout
from rig.process import check_stopping, signals_held

CACHE_SETTING = "BRISEL_CACHE_DIR"

NO_CACHE_FOLDER = (f"no folder for the saved machine: HOME names none and the account has no "
                   f"home of its own; set {CACHE_SETTING}")


def _account_home() -> str | None:
    try:
        return pwd.getpwuid(os.getuid()).pw_dir
    except KeyError:
        return None


def cache_folder(environ=os.environ, account_home=_account_home) -> Path | None:
    """BRISEL_CACHE_DIR, else brisel in the user's cache folder; None when the user has no
    home to hold one."""
    if given := environ.get(CACHE_SETTING):
        return Path(given)
    base = environ.get("XDG_CACHE_HOME", "")
    # A relative XDG_CACHE_HOME is to be ignored, as if unset.
    if os.path.isabs(base):
        return Path(base) / "brisel"
    home = environ.get("HOME", "")
    # An empty or relative HOME names no folder (Python's own lookup reads an empty one as
    # the root): the account's home then, as when HOME is unset, but never the root.
    if not os.path.isabs(home):
        home = account_home() or ""
        if not os.path.isabs(home) or not home.strip("/"):
            return None
    return Path(home) / ".cache" / "brisel"


def check_folder(folder: Path | None, environ=os.environ) -> None:
    """A cache folder that cannot be one (a file in its place or on its way) is a setting
    to fix, not a reason for every run to boot fully: BadInput, naming the setting."""
    if folder is None:
        return
    at = Path(os.path.abspath(folder))
    while not os.path.lexists(at) and at != at.parent:
        at = at.parent
    if at.is_dir():
        return
    where = (f"{CACHE_SETTING}={folder}" if environ.get(CACHE_SETTING)
             else f"the cache folder {folder} (from HOME or XDG_CACHE_HOME)")
    raise BadInput(f"{where}: {at} is not a folder; set {CACHE_SETTING} to a folder this "
                   "account can write")


def writable_hint(error: OSError, folder: Path | None) -> str:
    """How to fix a cache folder this account cannot write, when `error` says so; else ""."""
    if not (isinstance(error, PermissionError) or error.errno == errno.EROFS):
        return ""
    return f" (make {folder} writable, or set {CACHE_SETTING} to a folder this account can write)"


def is_temporary(path: Path) -> bool:
    return path.name.startswith(".") and path.name.endswith(".tmp")


def _same_file(path: Path, fd: int) -> bool:
    try:
        named, held = path.stat(), os.fstat(fd)
    except FileNotFoundError:
        return False
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)


class Temporary:
    """A file beside `target` under a name no other run uses, locked for as long as this run
    writes it: a run that dies, however, lets go of it, and sweep() then removes it."""

    def __init__(self, target: Path):
        self._target = target
        self.path: Path | None = None
        self._fd: int | None = None

    def __enter__(self) -> Path:
        # Made while stop signals wait: one that comes as they are let go is raised here,
        # where the file is known and removed, not before the with statement holds it.
        try:
            with signals_held():
                self._create()
        except BaseException:
            self.__exit__()
            raise
        return self.path

    def _create(self) -> None:
        while True:
            path = self._target.with_name(
                f".{self._target.name}.{os.getpid()}-{secrets.token_hex(4)}.tmp")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            fcntl.flock(fd, fcntl.LOCK_EX)
            # A sweep between the open and the lock took it for a dead run's.
            if _same_file(path, fd):
                break
            os.close(fd)
        self.path, self._fd = path, fd

    def __exit__(self, *exc) -> None:
        if self.path is not None:
            self.path.unlink(missing_ok=True)   # gone before the lock, so no sweep sees it free
        if self._fd is not None:
            os.close(self._fd)
        self.path = self._fd = None


def sweep(folder: Path) -> list[Path]:
    """Removes the temporary files that no run holds: those of runs that died. Returns what
    it removed."""
    removed = []
    for entry in folder.iterdir():
        if not is_temporary(entry):
            continue
        try:
            fd = os.open(entry, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if _same_file(entry, fd):
                entry.unlink()
                removed.append(entry)
        except (BlockingIOError, FileNotFoundError):
            pass   # being written, or removed meanwhile
        finally:
            os.close(fd)
    return removed


def install(temporary: Path, target: Path) -> None:
    # A rename within the folder: a reader sees the whole file or none.
    os.replace(temporary, target)


class Lock:
    """The key's lock while its state or store is made, so two runs do not both boot for it.
    A run that has to wait says so once; the wait counts against its time limit `wait`,
    which ends it (BootTimeout) like any boot that runs out."""

    def __init__(self, path: Path, wait: float, say: Callable[[str], None] | None = None,
                 making: str = "it"):
        self._file = path.open("a+b")
        deadline = time.monotonic() + wait
        told = False
        while True:
            try:
                fcntl.flock(self._file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if not told and say is not None:
                    say(f"waiting for another run, which is making {making}")
                    told = True
                if time.monotonic() >= deadline:
                    self._file.close()
                    raise BootTimeout(f"the boot did not finish within {wait:g} s: all that "
                                      f"time another run held the lock while making {making}",
                                      b"") from None
                time.sleep(0.1)
                check_stopping()

    def __enter__(self) -> "Lock":
        return self

    def __exit__(self, *exc) -> None:
        self._file.close()   # and with it the lock

"""The rig's own process: stop signals turned into a clean stop, QEMU tied to the rig's life,
and the work folders each boot or disk is made in, which a stop never leaves behind."""
import contextlib
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
from pathlib import Path

from rig.early import STOP_SIGNALS
from rig.errors import RigError

WORK_PREFIX = "brisel-rig-"
# A unix socket's address holds a path of at most this many bytes (108 with its NUL). Where
# a work folder's path leaves too little room for a socket name this long, the sockets go
# to a folder in SHORT_ROOT, named in the work folder by the link SOCKETS.
SOCKET_PATH_BYTES = 107
SOCKET_NAME_BYTES = 24
SHORT_ROOT = Path("/tmp")
SOCKETS = "sockets"


def die_with_parent() -> None:
    # QEMU must not outlive the rig, even one killed with SIGKILL.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def stop_process(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def stop_on_signals() -> None:
    """Turns SIGINT, SIGTERM and SIGHUP into KeyboardInterrupt, so a killed rig still stops
    QEMU (before this, a command's first moments end it at once)."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    # The first look for the temporary folder writes a probe file there and removes it: an
    # interrupt in between would leave it behind. Found now, it is not looked for again.
    with signals_held():
        tempfile.gettempdir()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)


# Set once the command stops while boots run in threads of its own (several providers in
# one command): a stop signal reaches the main thread alone, and each other thread stops
# its QEMU at its next wait, as the main thread's stop would.
stopping = threading.Event()


def check_stopping() -> None:
    """Raises KeyboardInterrupt in a thread other than the main one once the command stops."""
    if stopping.is_set() and threading.current_thread() is not threading.main_thread():
        raise KeyboardInterrupt("stopping")


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale_work(root: Path | None = None) -> None:
    """Removes the work folders of rigs that were killed before they could (SIGKILL leaves
    no chance), and their socket folders: each folder's name carries its rig's process id."""
    roots = [Path(root)] if root else [Path(tempfile.gettempdir()), SHORT_ROOT]
    try:
        entries = [entry for folder in dict.fromkeys(roots) for entry in folder.glob(f"{WORK_PREFIX}*")]
    except OSError:
        return
    for entry in entries:
        match = re.match(rf"{WORK_PREFIX}(\d+)-", entry.name)
        try:
            mine = entry.stat().st_uid == os.getuid()
        except OSError:
            continue
        if match and mine and not _alive(int(match.group(1))):
            shutil.rmtree(entry, ignore_errors=True)

# The signals a rig stops on. One that comes while a work folder is made or removed waits
# until that is done: an interrupted rig leaves no folder behind, nor half of one.
_STOPPING = set(STOP_SIGNALS)


@contextlib.contextmanager
def signals_held():
    held = signal.pthread_sigmask(signal.SIG_BLOCK, _STOPPING)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def make_work() -> Path:
    remove_stale_work()
    work = None
    try:
        with signals_held():
            work = Path(tempfile.mkdtemp(prefix=f"{WORK_PREFIX}{os.getpid()}-"))
    except OSError as error:
        raise RigError(f"cannot make a work folder in {tempfile.gettempdir()}: "
                       f"{error.strerror}") from None
    except BaseException:
        # A signal that waited is raised as it is let go, before the caller holds the folder.
        if work is not None:
            work.rmdir()
        raise
    return work


def remove_work(work: Path) -> None:
    with signals_held():
        sockets = work / SOCKETS
        if sockets.is_symlink():
            shutil.rmtree(os.readlink(sockets), ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


def socket_folder(work: Path) -> Path:
    """Where a boot's unix sockets go: its work folder, unless their paths there would not
    fit a socket's address (a long TMPDIR), then a short private folder of its own, which
    remove_work removes with the work folder."""
    sockets = work / SOCKETS
    if sockets.is_symlink():
        return Path(os.readlink(sockets))
    if len(os.fsencode(work.resolve())) + 1 + SOCKET_NAME_BYTES <= SOCKET_PATH_BYTES:
        return work
    short = None
    try:
        with signals_held():
            short = Path(tempfile.mkdtemp(prefix=f"{WORK_PREFIX}{os.getpid()}-", dir=SHORT_ROOT))
            sockets.symlink_to(short)
    except OSError as error:
        if short is not None:
            short.rmdir()
        raise RigError(f"cannot make a folder for the machine's sockets in {SHORT_ROOT} "
                       f"({work} is too long a path for them): {error.strerror}") from None
    return short

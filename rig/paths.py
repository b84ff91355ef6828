"""The user's files: inputs are read and never written, outputs are checked before any boot."""
import errno
import os
import select
import shutil
import stat
import sys
import tempfile
import time
from pathlib import Path

from rig.errors import BadInput


def check_file(path: Path, what: str) -> Path:
    """An input the rig will read: it exists, is a file, and this user may read it."""
    try:
        if not path.exists():
            raise BadInput(f"{what} not found: {path}")
        if not path.is_file():
            raise BadInput(f"{what} is not a file: {path}")
    except OSError as error:
        # A folder on the way that this user cannot enter, for one.
        raise BadInput(f"{what} cannot be read: {path}: {error.strerror}") from None
    if not os.access(path, os.R_OK):
        raise BadInput(f"{what} is not readable: {path}")
    return path


def same_file(one: Path, other: Path) -> bool:
    try:
        return one.resolve() == other.resolve() or (one.exists() and other.exists()
                                                    and os.path.samefile(one, other))
    except OSError:
        return False


def check_output(path: Path, what: str, inputs: dict[str, Path]) -> Path:
    """A file the rig will write once the boot is over: checked now, so that a bad path
    cannot throw a finished boot's result away. `inputs` are the user's files by what they
    are; an output naming one of them would replace it."""
    for name, given in inputs.items():
        if same_file(path, given):
            raise BadInput(f"{what} {path} is the {name}: it would be overwritten")
    folder = path.resolve().parent
    if not folder.is_dir():
        raise BadInput(f"{what} {path}: no such directory {folder}")
    if path.is_dir():
        raise BadInput(f"{what} {path} is a directory")
    if path.exists() and not os.access(path, os.W_OK):
        raise BadInput(f"{what} {path} is not writable")
    if not path.exists() and not os.access(folder, os.W_OK | os.X_OK):
        raise BadInput(f"{what} {path}: cannot write in {folder}")
    return path


# How long a pipe named as an output may keep the command waiting for its reader.
STREAM_SECONDS = 10.0
COPY_BYTES = 1 << 20


def replace_whole(path: Path, data: bytes | Path, mode: int | None = None,
                  given: bool = True, patience: float = STREAM_SECONDS) -> None:
    """Writes `path` whole or not at all, through a temporary file beside it renamed over it:
    a reader sees the old file or the new one, never half of either. `data` is the bytes or
    a file to copy. A path the user `given` that is a link is followed, its target replaced
    (a CI job reading the target sees this run's file, never the last); a link in a folder
    of ours is replaced itself, never written through. A pipe or a terminal (/dev/stdout)
    is written into as it is, while its reader takes some at least every `patience`
    seconds. Without `mode`, the file gets what a new file gets under the
    umask (mkstemp's own is the owner's alone)."""
    path = Path(os.path.abspath(path))
    if given:
        if is_stream(path):
            _write_into(path, data, patience)
            return
        path = Path(os.path.realpath(path))
    if mode is None:
        mode = 0o666 & ~_umask()
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        os.fchmod(handle, mode)
        with os.fdopen(handle, "wb") as out:
            if isinstance(data, bytes):
                out.write(data)
            else:
                with open(data, "rb") as source:
                    shutil.copyfileobj(source, out, COPY_BYTES)
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def is_stream(path: Path) -> bool:
    """A FIFO, a character device or a socket: what cannot be replaced, only written."""
    try:
        kind = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISFIFO(kind) or stat.S_ISCHR(kind) or stat.S_ISSOCK(kind)


def _write_into(path: Path, data: bytes | Path, patience: float) -> None:
    """Writes into a pipe or a device, for at most `patience` seconds while its reader takes
    nothing (OSError with the reason: nothing reads it, or its reader stopped)."""
    if not isinstance(data, bytes):
        data = Path(data).read_bytes()
    if _is_our_stdout(path):
        # Our own standard output (/dev/stdout of a socket cannot be opened anew); it
        # shares its blocking mode with the copy, set back after.
        sys.stdout.flush()
        descriptor = os.dup(sys.stdout.fileno())
        blocking = os.get_blocking(descriptor)
    else:
        blocking = None
        try:
            # Without O_NONBLOCK, opening a FIFO nobody reads waits for ever.
            descriptor = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as error:
            if error.errno == errno.ENXIO:
                raise OSError(errno.ENXIO, "nothing reads that FIFO") from None
            raise
    try:
        os.set_blocking(descriptor, False)
        view, deadline = memoryview(data), time.monotonic() + patience
        while view:
            try:
                view = view[os.write(descriptor, view):]
            except BlockingIOError:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([], [descriptor], [], left)[1]:
                    raise OSError(errno.ETIMEDOUT, f"its reader took none of it for {patience:g} s") from None
    finally:
        if blocking is not None:
            os.set_blocking(descriptor, blocking)
        os.close(descriptor)


def _is_our_stdout(path: Path) -> bool:
    try:
        return os.path.samestat(os.stat(path), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError, AttributeError):
        return False


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask

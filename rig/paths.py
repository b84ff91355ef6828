"""The user's files: inputs are read and never written, outputs are checked before any boot."""
import os
import tempfile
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


def replace_whole(path: Path, data: bytes, mode: int | None = None) -> None:
    """Writes `path` whole or not at all, through a temporary file beside it renamed over it:
    a reader sees the old file or the new one, never half of either. Without `mode`, the
    file gets what a new file gets under the umask (mkstemp's own is the owner's alone)."""
    if mode is None:
        mode = 0o666 & ~_umask()
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.resolve().parent)
    try:
        os.fchmod(handle, mode)
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask

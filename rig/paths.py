"""The user's files: inputs are read and never written, outputs are checked before any boot."""
import os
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

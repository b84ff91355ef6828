"""Facts about files that cost time to learn on every run (QEMU's version, a firmware file's
digest, that a pair of flash files passed their checks), remembered by the files' identity:
device, inode, size, and modification and change times in nanoseconds. A file written,
replaced or renamed over since has another identity, and the fact is learned again. A file
changed within the last few seconds is not remembered: a write in the same tick of the
file system's clock, of the same size, would not show.

They live in one small file in the cache folder; a run that cannot read or write it learns
the facts as if it were new."""
import json
import os
import threading
import time
from pathlib import Path
from typing import Callable, TypeVar

from rig import cache

T = TypeVar("T")

FILE_NAME = "facts.json"
# Bumped whenever what a fact means changes.
FORMAT = 1
# A file changed more recently than this is too fresh to remember anything of.
SETTLED_AFTER = 3.0
# More entries than this and the file starts afresh: old firmware builds pile up otherwise.
KEPT = 256


def identity(path: Path) -> list:
    found = os.stat(path)
    return [found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns, found.st_ctime_ns]


class Facts:
    def __init__(self, folder: Path, settled_after: float = SETTLED_AFTER):
        self._path = folder / FILE_NAME
        self._settled_after = settled_after
        self._known: dict | None = None
        # Checks in threads of one command learn and write them too: each fact once.
        self._lock = threading.RLock()

    def _load(self) -> dict:
        if self._known is None:
            try:
                found = json.loads(self._path.read_text())
                valid = isinstance(found, dict) and found.get("format") == FORMAT
                self._known = found["facts"] if valid and isinstance(found.get("facts"), dict) else {}
            except (OSError, ValueError):
                self._known = {}
        return self._known

    def get(self, what: str, files: list[Path], learn: Callable[[], T]) -> T:
        """`what` of `files`: remembered while none of them changes, else `learn()`. Only
        what learn() returns is remembered, never that it raised."""
        with self._lock:
            return self._get(what, files, learn)

    def _get(self, what: str, files: list[Path], learn: Callable[[], T]) -> T:
        identities = [identity(path) for path in files]
        name = json.dumps([what, [str(Path(path).resolve()) for path in files], identities])
        known = self._load()
        if name in known:
            return known[name]
        value = learn()
        changed = max(max(found[3], found[4]) for found in identities) / 1e9
        if time.time() - changed < self._settled_after:
            return value
        if len(known) >= KEPT:
            known.clear()
        known[name] = value
        self._save()
        return value

    def _save(self) -> None:
        # Written whole: two runs at once may each drop the other's newest fact, which is
        # then only learned again.
        try:
            self._path.parent.mkdir(parents=True, exist_ok=True)
            with cache.Temporary(self._path) as temporary:
                temporary.write_text(json.dumps({"format": FORMAT, "facts": self._known}))
                cache.install(temporary, self._path)
        except OSError:
            pass


_facts: dict[Path, Facts] = {}


def facts(folder: Path | None = None) -> Facts:
    """The facts of the cache folder (the saved machines' own by default), read once per
    process."""
    if folder is None:
        folder = cache.cache_folder()
    return _facts.setdefault(folder, Facts(folder))

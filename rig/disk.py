"""A FAT disk image, made and read with mtools."""
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from rig.errors import BadInput, RigError

# A FAT disk with room for its files (their clusters' slack and the FAT itself included) and
# for what the shell writes there: the probe's console text in UCS-2, which a provider that
# prints a lot makes large. The shell stops its script when the volume fills. Every disk
# whose files fit is the same size, the one the saved machine knows; a larger payload gets a
# disk sized to it.
OUTPUT_ROOM = 8 << 20
STANDARD_SIZE = 16 << 20
_SECTOR = 512
_SLACK = 2 << 20
# The geometry mformat gets: a size is a whole number of its cylinders (1 MiB).
_HEADS, _SECTORS_PER_TRACK = 64, 32
# FAT16 with 32 KiB clusters ends at 2 GiB.
_LARGEST_PAYLOAD = 1 << 30
# FAT12, with 8 KiB clusters, as far as it reaches (4084 clusters): the firmware's FAT driver
# zeroes a cache of about 4.5 MB for every FAT16 or FAT32 volume it mounts and of 0.5 MB for
# a FAT12 one, which under emulation is tens of milliseconds at each mount.
_FAT12_SECTORS_PER_CLUSTER = 16
_FAT12_CLUSTERS = 4084


def _mtools(*args: str) -> subprocess.CompletedProcess:
    if shutil.which(args[0]) is None:
        raise RigError(f"{args[0]} not found (Debian package mtools)")
    # Our image has no partition table and mtools need not check its geometry.
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    return subprocess.run(args, capture_output=True, env=env)


def _check(result: subprocess.CompletedProcess, what: str) -> None:
    if result.returncode:
        message = (result.stderr or result.stdout).decode(errors="replace").strip()
        raise RigError(f"{what} failed: {message}")


def make(image: Path, files: dict[str, bytes | Path], output_room: bool = True,
         quick_mount: bool = False) -> None:
    """Writes a fresh FAT image holding `files`, keyed by their path on the disk (with /);
    without `output_room`, for a disk nothing writes to, only as large as its files need.
    With `quick_mount`, for a disk the rig's own boots mount, FAT12 where the size allows."""
    contents = {name: data if isinstance(data, bytes) else Path(data).read_bytes()
                for name, data in files.items()}
    image.unlink(missing_ok=True)
    payload = sum(map(len, contents.values()))
    if payload > _LARGEST_PAYLOAD:
        raise BadInput(f"the disk's files come to {payload} bytes, more than the "
                       f"{_LARGEST_PAYLOAD >> 20} MiB a FAT16 disk of the rig holds")
    # Each file wastes up to a cluster (at most 32 KiB) at its end.
    size = payload + len(contents) * 32 * 1024 + payload // 16 + _SLACK
    if output_room:
        size = max(STANDARD_SIZE, size + OUTPUT_ROOM)
    cylinder = _HEADS * _SECTORS_PER_TRACK
    sectors = -(-size // (cylinder * _SECTOR)) * cylinder
    clusters = []
    if quick_mount and sectors // _FAT12_SECTORS_PER_CLUSTER < _FAT12_CLUSTERS:
        clusters = ["-c", str(_FAT12_SECTORS_PER_CLUSTER)]
    _check(_mtools("mformat", "-C", "-T", str(sectors), "-h", str(_HEADS),
                   "-s", str(_SECTORS_PER_TRACK), *clusters, "-i", str(image), "::"), "mformat")
    staging = image.with_name(image.name + ".files")
    staging.mkdir()
    try:
        # Every folder and each of its parents once; sorted, a parent comes before its own.
        folders = sorted({"/".join(Path(name).parts[:depth])
                          for name in contents for depth in range(1, len(Path(name).parts))})
        for folder in folders:
            _check(_mtools("mmd", "-i", str(image), f"::{folder}"), f"mmd {folder}")
        # One mcopy per folder, of files staged under their own names (each mtools run costs
        # a process start).
        into: dict[str, list[str]] = {}
        for index, (name, data) in enumerate(contents.items()):
            folder, _, base = name.rpartition("/")
            local = staging / str(index) / base
            local.parent.mkdir()
            local.write_bytes(data)
            into.setdefault(folder, []).append(str(local))
        for folder, locals in into.items():
            _check(_mtools("mcopy", "-i", str(image), *locals, f"::{folder}/"),
                   f"mcopy into ::{folder}/")
    finally:
        shutil.rmtree(staging)


# Free space below this on a disk the script wrote to: the volume filled, and what was
# being written when it did was cut (the shell says nothing of it).
FULL_BYTES = 64 << 10


def free_bytes(image: Path) -> int | None:
    """The free space of the image's volume as mdir counts it; None when it does not say."""
    listing = _mtools("mdir", "-i", str(image), "::")
    found = re.search(rb"([\d ]+) bytes free", listing.stdout)
    return int(found[1].replace(b" ", b"")) if found else None


def read(image: Path, names: list[str]) -> dict[str, bytes | None]:
    """The files `names` from the image's root; None for each one that is not there."""
    # A folder of this read's own: another read of the same image may be under way.
    out = Path(tempfile.mkdtemp(prefix=f"{image.name}.", suffix=".out", dir=image.parent))
    try:
        # One mcopy for them all; a name that does not exist only makes it complain.
        _mtools("mcopy", "-n", "-i", str(image), *(f"::{name}" for name in names), str(out))
        found = {entry.name.lower(): entry for entry in out.iterdir()}
        return {name: found[name.lower()].read_bytes() if name.lower() in found else None
                for name in names}
    finally:
        shutil.rmtree(out)


# --- A stick brought back ----------------------------------------------------------------

# A FAT boot sector: a jump at its start, whole sectors, and its file system named where
# FAT12 and FAT16 name it or where FAT32 does.
_JUMPS = (0xEB, 0xE9)
_FAT_NAMES = (0x36, 0x52)
_MBR_ENTRIES, _MBR_ENTRY_BYTES = 0x1BE, 16
_MBR_GPT_PROTECTIVE = 0xEE
_GPT_SIGNATURE = b"EFI PART"
_GPT_LARGEST_TABLE = 1024


class NoVolume(RigError):
    """The image holds no FAT volume: not a stick's image."""


def is_fat_boot_sector(sector: bytes) -> bool:
    if len(sector) < _SECTOR or sector[510:512] != b"\x55\xaa" or sector[0] not in _JUMPS:
        return False
    if int.from_bytes(sector[0x0B:0x0D], "little") not in (512, 1024, 2048, 4096):
        return False
    return any(b"FAT" in sector[at:at + 8] for at in _FAT_NAMES)


def volume_offset(image: Path) -> int:
    """Where the image's FAT volume starts: 0 for a volume that fills it (as the rig writes
    a stick), else the start of the first FAT partition of its MBR or GPT partition table
    (a stick partitioned by a tool or a board). NoVolume when there is none."""
    with image.open("rb") as data:
        def sector(lba: int) -> bytes:
            data.seek(lba * _SECTOR)
            return data.read(_SECTOR)
        first = sector(0)
        if is_fat_boot_sector(first):
            return 0
        if len(first) < _SECTOR or first[510:512] != b"\x55\xaa":
            raise NoVolume("no FAT boot sector and no partition table")
        entries = [first[at:at + _MBR_ENTRY_BYTES]
                   for at in range(_MBR_ENTRIES, _MBR_ENTRIES + 4 * _MBR_ENTRY_BYTES, _MBR_ENTRY_BYTES)]
        starts = [int.from_bytes(entry[8:12], "little") for entry in entries if entry[4]]
        if any(entry[4] == _MBR_GPT_PROTECTIVE for entry in entries):
            starts = _gpt_starts(sector)
        for start in starts:
            if start and is_fat_boot_sector(sector(start)):
                return start * _SECTOR
    raise NoVolume("a partition table without a FAT partition")


def _gpt_starts(sector) -> list[int]:
    header = sector(1)
    if header[:8] != _GPT_SIGNATURE:
        return []
    table = int.from_bytes(header[0x48:0x50], "little")
    count = min(int.from_bytes(header[0x50:0x54], "little"), _GPT_LARGEST_TABLE)
    size = int.from_bytes(header[0x54:0x58], "little")
    if size < 48 or size > _SECTOR or _SECTOR % size:
        return []
    starts = []
    per_sector = _SECTOR // size
    for index in range(count):
        block = sector(table + index // per_sector)
        entry = block[(index % per_sector) * size:][:size]
        if len(entry) < 48:
            break
        if any(entry[:16]):   # a type GUID: the entry is in use
            starts.append(int.from_bytes(entry[32:40], "little"))
    return starts


def read_bounded(image: Path, offset: int, names: list[str], limit: int) -> dict[str, bytes | None]:
    """The files `names` from the root of the FAT volume at `offset` in `image`, each read
    through a pipe and at most `limit` bytes of it: nothing is written anywhere, and a file
    larger than that raises BadInput."""
    if shutil.which("mcopy") is None:
        raise RigError("mcopy not found (Debian package mtools)")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    found: dict[str, bytes | None] = {}
    for name in names:
        with subprocess.Popen(["mcopy", "-n", "-i", f"{image}@@{offset}", f"::{name}", "-"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) as copy:
            data = copy.stdout.read(limit + 1)
            if len(data) > limit:
                copy.kill()
                raise BadInput(f"{name} on the image is larger than {limit >> 20} MiB: more "
                               "than the stick's script writes there")
            said = copy.stderr.read(4096)
        if copy.returncode == 0:
            found[name] = data
        elif b"not found" in said:
            found[name] = None
        else:
            raise RigError(f"mcopy {name} failed: {said.decode(errors='replace').strip()}")
    return found

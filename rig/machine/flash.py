"""The firmware's two flash files, code and variable store: what this machine has, what a
file given as one of them must look like, and the size QEMU wants."""
import re
import shutil
import uuid
from dataclasses import dataclass
from pathlib import Path

from rig import remembered
from rig.arch import Arch
from rig.errors import BadInput

# A firmware volume header: its file-system GUID at 0x10, the signature "_FVH" at 0x28.
_FV_SIGNATURE = b"_FVH"
_FV_SIGNATURE_OFFSET = 0x28
_FV_GUID_OFFSET = 0x10
# Volumes of firmware files (code), and the one that holds the variables.
_CODE_VOLUMES = {uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3"),
                 uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")}
_VARIABLE_VOLUME = uuid.UUID("FFF12B8D-7696-4C8B-A985-2747075B4F50")
# x86 firmware ends with the volume top file that holds the reset vector.
_X86_TOP = b"VTF\0"
# QEMU's flash devices take whole 4 KiB sectors.
_SECTOR = 4096
# The firmware's uncompressed images, by instruction set: PE machines seen in TE headers
# ("VZ" then the machine), which AArch64 and ARM builds use for their early phases.
# The early phases sit at the front of the code file; the rest of a 64 MiB file is blank.
_SCAN_SIZE = 8 << 20
_TE_MACHINES = {0xAA64: "aarch64", 0x01C2: "arm", 0x014C: "x86", 0x8664: "x86"}


def missing(arch: Arch, code: Path | None = None, vars: Path | None = None) -> str | None:
    """What this machine lacks to boot `arch`'s firmware, None when nothing: QEMU, or the
    distribution's firmware files where the user gives none of their own."""
    if shutil.which(arch.qemu) is None:
        return f"{arch.qemu} not found (Debian package {arch.qemu_package})"
    for given, default, what in ((code, arch.code, "code"), (vars, arch.vars, "variable store")):
        if given is None and not default.exists():
            return (f"{arch.name.upper()} firmware {what} {default} not found "
                    f"(Debian package {arch.firmware_package})")
    return None


def _first_volume(head: bytes) -> uuid.UUID | None:
    """The file-system GUID of a firmware volume at the start of `head`, if one is there."""
    if head[_FV_SIGNATURE_OFFSET:_FV_SIGNATURE_OFFSET + 4] != _FV_SIGNATURE:
        return None
    return uuid.UUID(bytes_le=head[_FV_GUID_OFFSET:_FV_GUID_OFFSET + 16])


def instruction_sets(data: bytes, top: bytes) -> set[str]:
    """The instruction sets a firmware file is for, as far as its headers tell: the TE images
    it holds uncompressed (AArch64 and ARM builds have their early phases so), and the x86
    reset vector's volume top file at its very end ("x86": IA32 and X64 builds alike). Empty
    when neither is there."""
    found = {"x86"} if _X86_TOP in top else set()
    for match in re.finditer(rb"VZ(..)", data, re.DOTALL):
        name = _TE_MACHINES.get(int.from_bytes(match.group(1), "little"))
        if name:
            found.add(name)
    return found


@dataclass(frozen=True)
class Checked:
    """Flash files already checked for a boot (check_flash, or U-Boot's own check of its
    image; vars None for firmware that keeps no store): a boot given them takes them as
    they are."""
    code: Path
    vars: Path | None


def check_flash(arch: Arch, code: Path, vars: Path) -> None:
    """Refuses flash files that cannot be what they are given as, before QEMU gets them:
    sizes QEMU would refuse, the two files swapped, or code for another instruction set
    where that can be told cheaply. A pair that passed is remembered while neither changes."""
    remembered.facts().get(f"flash files for {arch.name}", [code, vars],
                           lambda: _check_flash(arch, code, vars) or True)


def _check_flash(arch: Arch, code: Path, vars: Path) -> None:
    heads = {}
    for path, what in ((code, "firmware code file"), (vars, "firmware variable store")):
        size = path.stat().st_size
        if size == 0 or (arch.flash_size is None and size % _SECTOR):
            raise BadInput(f"{what} {path} is {size} bytes: QEMU takes flash files in whole "
                           f"4 KiB sectors")
        if arch.flash_size is not None and size > arch.flash_size:
            raise BadInput(f"{what} is {size} bytes, more than the {arch.flash_size >> 20} MiB "
                           f"flash of the {arch.name} machine: {path}")
        with path.open("rb") as stream:
            heads[what] = stream.read(_SECTOR + 0x40)
    if _first_volume(heads["firmware variable store"]) in _CODE_VOLUMES:
        raise BadInput(f"the firmware variable store {vars} holds firmware code: were --code "
                       "and --vars swapped?")
    code_head = heads["firmware code file"]
    if _first_volume(code_head) == _VARIABLE_VOLUME:
        raise BadInput(f"the firmware code file {code} is a variable store: were --code and "
                       "--vars swapped?")
    with code.open("rb") as stream:
        data = stream.read(_SCAN_SIZE)
        stream.seek(-64, 2)
        top = stream.read()
    if _FV_SIGNATURE not in data:
        raise BadInput(f"the firmware code file {code} holds no firmware volume: it is not "
                       "UEFI firmware")
    found = instruction_sets(data, top)
    if found and arch.instruction_set not in found:
        raise BadInput(f"the firmware code file {code} is built for {', '.join(sorted(found))}, "
                       f"not {arch.instruction_set} as --arch {arch.name} needs: give --arch the "
                       "firmware's architecture")


def fit_flash(arch: Arch, path: Path, copy: Path) -> Path:
    """The file to attach as a flash unit. QEMU wants the machine's own flash size where it
    has one: a shorter file is padded with zeros (blank, as the distribution's own files
    are) in `copy`, which is `path` itself only when that is already our copy."""
    if arch.flash_size is None or path.stat().st_size == arch.flash_size:
        return path
    if copy != path:
        shutil.copyfile(path, copy)
    with copy.open("r+b") as flash:
        flash.truncate(arch.flash_size)
    return copy


# --- What a variable store holds ---------------------------------------------------------

class StoreFault(ValueError):
    """A variable store the firmware cannot read as it stands: empty, cut short, or no store
    at all. The firmware would format it afresh, losing what it held, or not start."""


# The variable region's header, after the volume's: its GUID says which variable header
# follows (with or without the authenticated fields), then its size, "formatted" and
# "healthy".
_AUTHENTICATED_STORE = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792")
_PLAIN_STORE = uuid.UUID("DDCF3616-3275-4164-98B6-FE85707FFE7D")
_VARIABLE_HEADER_SIZE = {_AUTHENTICATED_STORE: 60, _PLAIN_STORE: 32}
_STORE_HEADER_SIZE = 28
_STORE_FORMATTED, _STORE_HEALTHY = 0x5A, 0xFE
_VARIABLE_START = 0x55AA
# A variable's state bits are cleared one by one as it is added and deleted: these are
# written and not deleted (the second while its newer copy is being written).
_LIVE_STATES = {0x3F, 0x3E}


@dataclass(frozen=True)
class Variable:
    name: str
    guid: uuid.UUID
    value: bytes


def _u(data: bytes, offset: int, size: int) -> int:
    return int.from_bytes(data[offset:offset + size], "little")


@dataclass(frozen=True)
class _Record:
    at: int              # where its header starts
    state: int
    variable: Variable
    end: int             # where the next header may start


def _scan(data: bytes, flash_size: int | None) -> tuple[int, int, list[_Record]]:
    """The variable region's header size per variable, its end, and every variable in it as
    the firmware reads them, in the order they lie. Raises StoreFault."""
    if len(data) < _FV_SIGNATURE_OFFSET + 0x10:
        raise StoreFault(f"it is {len(data)} bytes, too short for a firmware volume")
    header_size = _u(data, 0x30, 2)
    if (_first_volume(data) != _VARIABLE_VOLUME or header_size < 0x48 or header_size % 2
            or header_size > len(data)):
        raise StoreFault("it holds no variable volume")
    if sum(_u(data, at, 2) for at in range(0, header_size, 2)) & 0xFFFF:
        raise StoreFault("its volume header's checksum is wrong")
    if _u(data, 0x20, 8) > (flash_size or len(data)):
        raise StoreFault(f"it is cut short: its volume is {_u(data, 0x20, 8)} bytes, the file "
                         f"{len(data)}")
    store = header_size
    kind = uuid.UUID(bytes_le=data[store:store + 16])
    end = store + _u(data, store + 16, 4)
    if (kind not in _VARIABLE_HEADER_SIZE or data[store + 20] != _STORE_FORMATTED
            or data[store + 21] != _STORE_HEALTHY):
        raise StoreFault("its variable region is not formatted and healthy")
    if end > len(data):
        raise StoreFault(f"it is cut short: its variable region ends at {end}, the file at "
                         f"{len(data)}")
    variable_header = _VARIABLE_HEADER_SIZE[kind]
    found = []
    at = _header_aligned(store + _STORE_HEADER_SIZE)
    while at + 2 <= end and _u(data, at, 2) == _VARIABLE_START:
        if at + variable_header > end:
            raise StoreFault(f"the variable at {at} runs past its region")
        name_size, value_size = (_u(data, at + variable_header - 24, 4),
                                 _u(data, at + variable_header - 20, 4))
        name_at = at + variable_header
        value_at = name_at + name_size
        if value_at + value_size > end:
            raise StoreFault(f"the variable at {at} runs past its region")
        guid = uuid.UUID(bytes_le=data[name_at - 16:name_at])
        name = data[name_at:value_at].decode("utf-16-le", errors="replace").rstrip("\0")
        next_at = _header_aligned(value_at + value_size)
        found.append(_Record(at, data[at + 2], Variable(name, guid, data[value_at:value_at + value_size]),
                             next_at))
        at = next_at
    return variable_header, end, found


def _header_aligned(at: int) -> int:
    return (at + 3) & ~3


def live_variables(data: bytes, flash_size: int | None = None) -> list[Variable]:
    """The variables the firmware reads from a variable store, in the order they lie.
    `flash_size`: the machine's fixed flash size, which the file may be shorter than (a
    blank tail is padded back). Raises StoreFault saying why the store cannot be read."""
    return [record.variable for record in _scan(data, flash_size)[2] if record.state in _LIVE_STATES]


# A variable's state once added, and the bits cleared when it is deleted.
_ADDED = 0x3F
_DELETED_BITS = 0x02
# Erased flash, where the next variable goes.
_ERASED = 0xFF


def with_variable(data: bytes, variable: Variable, attributes: int,
                  flash_size: int | None = None) -> bytes:
    """The store with `variable` added after its last one, as the firmware adds one: a live
    variable of the same name and GUID is marked deleted. Raises StoreFault when the store
    cannot be read or has no erased room for it."""
    header_size, end, records = _scan(data, flash_size)
    at = records[-1].end if records else _header_aligned(_u(data, 0x30, 2) + _STORE_HEADER_SIZE)
    name = (variable.name + "\0").encode("utf-16-le")
    size = header_size + len(name) + len(variable.value)
    if at + size > end or any(byte != _ERASED for byte in data[at:at + size]):
        raise StoreFault(f"it has no room for {variable.name}")
    header = bytearray(header_size)
    header[0:2] = _VARIABLE_START.to_bytes(2, "little")
    header[2] = _ADDED
    header[4:8] = attributes.to_bytes(4, "little")
    # An authenticated header's count, time stamp and key index between: all zero.
    header[-24:-20] = len(name).to_bytes(4, "little")
    header[-20:-16] = len(variable.value).to_bytes(4, "little")
    header[-16:] = variable.guid.bytes_le
    store = bytearray(data)
    for record in records:
        if (record.state in _LIVE_STATES and record.variable.name == variable.name
                and record.variable.guid == variable.guid):
            store[record.at + 2] &= ~_DELETED_BITS & 0xFF
    store[at:at + size] = bytes(header) + name + variable.value
    return bytes(store)

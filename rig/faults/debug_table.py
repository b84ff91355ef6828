"""The images the firmware has loaded, read from outside the machine: the UEFI debug image
info table, found through the EFI_SYSTEM_TABLE_POINTER the firmware leaves on a 4 MiB
boundary of memory, its system table's configuration table, and each entry's loaded image
(base, size, file path). Reads go through `read(address, size) -> bytes`, so a memory image
serves as well as a live machine."""
import struct
import uuid
from dataclasses import dataclass
from typing import Callable

Read = Callable[[int, int], bytes]

SYSTEM_TABLE_POINTER_SIGNATURE = b"IBI SYST"
SYSTEM_TABLE_POINTER_ALIGNMENT = 4 << 20
SYSTEM_TABLE_SIGNATURE = b"IBI SYST"
DEBUG_IMAGE_INFO_TABLE_GUID = uuid.UUID("49152E77-1ADA-4764-B7A2-7AFEFED95E8B")
DEBUG_IMAGE_INFO_TYPE_NORMAL = 1

# Device path nodes: type, subtype.
END_OF_PATH = 0x7F
MEDIA_PATH = 0x04
MEDIA_FILE_PATH = 0x04
MEDIA_FIRMWARE_FILE = 0x06
# A file path longer than this is no path a shell would load; it is read this much at a time.
LONGEST_PATH_BYTES = 1024
PATH_READ_BYTES = 128


class TableError(Exception):
    """The table is not where the firmware puts it, or does not read as one."""


@dataclass(frozen=True)
class LoadedImage:
    base: int
    size: int
    path_address: int   # its device path: read only for the images that matter

    def holds(self, address: int) -> bool:
        return self.base <= address < self.base + self.size


class _Layout:
    """Offsets in the tables for one pointer width: natural alignment, as UEFI lays out its
    structures on every architecture (UINT64 on 8 bytes, IA32 included)."""

    def __init__(self, pointer_bytes: int):
        self.pointer = pointer_bytes
        self.pointer_format = "<I" if pointer_bytes == 4 else "<Q"

    def offsets(self, *fields: int) -> list[int]:
        """Each field's offset, fields given by size."""
        found, at = [], 0
        for size in fields:
            at = -(-at // size) * size
            found.append(at)
            at += size
        return found

    def pointer_at(self, data: bytes, offset: int) -> int:
        return struct.unpack_from(self.pointer_format, data, offset)[0]


def find_system_table(read: Read, ram_base: int, ram_size: int) -> int:
    """The system table's address, from the EFI_SYSTEM_TABLE_POINTER that the firmware
    leaves on the highest 4 MiB boundary it could take."""
    top = ram_base + ram_size - SYSTEM_TABLE_POINTER_ALIGNMENT
    for at in range(top, ram_base - 1, -SYSTEM_TABLE_POINTER_ALIGNMENT):
        head = read(at, 16)
        if head[:8] == SYSTEM_TABLE_POINTER_SIGNATURE:
            table = struct.unpack_from("<Q", head, 8)[0]
            if read(table, 8) == SYSTEM_TABLE_SIGNATURE:
                return table
    raise TableError("no EFI_SYSTEM_TABLE_POINTER on any 4 MiB boundary of memory")


def debug_table(read: Read, pointer_bytes: int, system_table: int) -> int:
    """The EFI_DEBUG_IMAGE_INFO_TABLE_HEADER's address, from the configuration table."""
    layout = _Layout(pointer_bytes)
    p = pointer_bytes
    # EFI_TABLE_HEADER (24 bytes), FirmwareVendor, FirmwareRevision, three pairs of console
    # handle and protocol, RuntimeServices, BootServices, NumberOfTableEntries,
    # ConfigurationTable.
    offsets = layout.offsets(24, p, 4, p, p, p, p, p, p, p, p, p, p)
    head = read(system_table, offsets[-1] + p)
    count = layout.pointer_at(head, offsets[-2])
    entries = layout.pointer_at(head, offsets[-1])
    if count > 256:
        raise TableError(f"the system table claims {count} configuration tables")
    # EFI_CONFIGURATION_TABLE: VendorGuid, VendorTable.
    guid_at, table_at = 0, 16
    entry_size = table_at + p
    data = read(entries, count * entry_size)
    for index in range(count):
        entry = data[index * entry_size:(index + 1) * entry_size]
        if uuid.UUID(bytes_le=entry[guid_at:guid_at + 16]) == DEBUG_IMAGE_INFO_TABLE_GUID:
            return layout.pointer_at(entry, table_at)
    raise TableError("the firmware publishes no debug image info table")


def loaded_images(read: Read, pointer_bytes: int, header: int) -> list[LoadedImage]:
    """Every normal entry of the debug image info table, in the table's order."""
    layout = _Layout(pointer_bytes)
    p = pointer_bytes
    _, size_at, table_at = layout.offsets(4, 4, p)
    head = read(header, table_at + p)
    size = struct.unpack_from("<I", head, size_at)[0]
    if size > 4096:
        raise TableError(f"the debug image info table claims {size} entries")
    pointers = read(layout.pointer_at(head, table_at), size * p)
    # EFI_DEBUG_IMAGE_INFO_NORMAL: ImageInfoType, LoadedImageProtocolInstance, ImageHandle.
    type_at, loaded_at, handle_at = layout.offsets(4, p, p)
    # EFI_LOADED_IMAGE_PROTOCOL up to ImageSize: Revision, ParentHandle, SystemTable,
    # DeviceHandle, FilePath, Reserved, LoadOptionsSize, LoadOptions, ImageBase, ImageSize.
    fields = layout.offsets(4, p, p, p, p, p, 4, p, p, 8)
    path_at, base_at, image_size_at = fields[4], fields[8], fields[9]
    images = []
    for index in range(size):
        normal = layout.pointer_at(pointers, index * p)
        if not normal:
            continue   # a slot the firmware freed
        info = read(normal, handle_at + p)
        if struct.unpack_from("<I", info, type_at)[0] != DEBUG_IMAGE_INFO_TYPE_NORMAL:
            continue
        loaded = read(layout.pointer_at(info, loaded_at), image_size_at + 8)
        images.append(LoadedImage(layout.pointer_at(loaded, base_at),
                                  struct.unpack_from("<Q", loaded, image_size_at)[0],
                                  layout.pointer_at(loaded, path_at)))
    return images


def device_path_text(read: Read, address: int) -> str:
    """The file part of a device path: its file path nodes joined, or a firmware volume
    file's GUID; "" when it has neither."""
    if not address:
        return ""
    data = b""
    parts, at = [], 0
    while at + 4 <= LONGEST_PATH_BYTES:
        if at + 4 > len(data):
            data += read(address + len(data), PATH_READ_BYTES)
        kind, subtype, length = struct.unpack_from("<BBH", data, at)
        if kind == END_OF_PATH or length < 4 or at + length > LONGEST_PATH_BYTES:
            break
        while at + length > len(data):
            data += read(address + len(data), PATH_READ_BYTES)
        body = data[at + 4:at + length]
        if kind == MEDIA_PATH and subtype == MEDIA_FILE_PATH:
            parts.append(body.decode("utf-16-le", "replace").split("\0")[0])
        elif kind == MEDIA_PATH and subtype == MEDIA_FIRMWARE_FILE and len(body) >= 16:
            parts.append(str(uuid.UUID(bytes_le=body[:16])).upper())
        at += length
    return "".join(parts)


def walk(read: Read, pointer_bytes: int, ram_base: int, ram_size: int) -> list[LoadedImage]:
    """Every image the firmware has loaded and not yet unloaded."""
    system_table = find_system_table(read, ram_base, ram_size)
    return loaded_images(read, pointer_bytes, debug_table(read, pointer_bytes, system_table))

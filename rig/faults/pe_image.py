"""The few PE header fields that naming a place needs, read from an image file: where its
linker placed it (ImageBase: DWARF addresses and gdb's sections include it), its size, and
its code, which tells whether a file of debug information belongs to the image loaded. An
ELF file (the link an objcopy conversion started from) gives its code too, at the addresses
it was linked at."""
from dataclasses import dataclass
from pathlib import Path

MAGIC_PE32 = 0x10B
SCN_MEM_EXECUTE = 0x20000000
SECTION_HEADER_BYTES = 40
DIRECTORY_DEBUG = 6
DEBUG_ENTRY_BYTES = 28
DEBUG_TYPE_CODEVIEW = 2
# A CodeView record's signature and what identifies the link: its GUID and age.
CODEVIEW_SIGNATURE = b"RSDS"
CODEVIEW_ID_BYTES = 20
ELF_MAGIC = b"\x7fELF"
SHF_EXECINSTR = 0x4
SHT_NOBITS = 8


@dataclass(frozen=True)
class Headers:
    image_base: int
    size_of_image: int
    # The executable sections: (RVA, their bytes in the file, as far as VirtualSize reaches).
    code: tuple[tuple[int, bytes], ...]
    # (RVA, size) of the debug directory and of what its entries point at: a stripped copy
    # clears them, inside the code where constants share its section.
    debug: tuple[tuple[int, int], ...] = ()
    # The CodeView record's GUID and age, where the image carries one that is not cleared.
    codeview: bytes | None = None


def read(path: Path) -> Headers | None:
    """The headers of the PE image in `path`; None for a file that is none, or unreadable."""
    try:
        data = path.read_bytes()
    except OSError:
        return None
    return parse(data)


def _reader(data: bytes):
    def field(offset: int, size: int) -> int:
        if offset < 0 or offset + size > len(data):
            raise ValueError(offset)
        return int.from_bytes(data[offset:offset + size], "little")
    return field


def parse_elf(data: bytes) -> Headers | None:
    """A little-endian ELF file's code sections at their linked addresses."""
    field = _reader(data)
    try:
        wide = data[4] == 2
        if data[:4] != ELF_MAGIC or data[5] != 1:
            return None
        table, entry_size, count = ((field(0x28, 8), field(0x3A, 2), field(0x3C, 2)) if wide
                                    else (field(0x20, 4), field(0x2E, 2), field(0x30, 2)))
        code = []
        for index in range(count):
            header = table + index * entry_size
            kind = field(header + 4, 4)
            if wide:
                flags, address, offset, size = (field(header + 8, 8), field(header + 16, 8),
                                                field(header + 24, 8), field(header + 32, 8))
            else:
                flags, address, offset, size = (field(header + 8, 4), field(header + 12, 4),
                                                field(header + 16, 4), field(header + 20, 4))
            if flags & SHF_EXECINSTR and kind != SHT_NOBITS and size:
                if offset + size > len(data):
                    return None
                code.append((address, data[offset:offset + size]))
    except (ValueError, IndexError):
        return None
    return Headers(0, 0, tuple(code))


def parse(data: bytes) -> Headers | None:
    if data[:4] == ELF_MAGIC:
        return parse_elf(data)
    field = _reader(data)
    try:
        coff = field(0x3C, 4) + 4
        if data[coff - 4:coff] != b"PE\0\0":
            return None
        sections, optional_size = field(coff + 2, 2), field(coff + 16, 2)
        optional = coff + 20
        pe32 = field(optional, 2) == MAGIC_PE32
        image_base = field(optional + 28, 4) if pe32 else field(optional + 24, 8)
        size_of_image = field(optional + 56, 4)
        directories = optional + (96 if pe32 else 112)
        code, placed = [], []
        for index in range(sections):
            header = optional + optional_size + index * SECTION_HEADER_BYTES
            virtual_size, rva = field(header + 8, 4), field(header + 12, 4)
            raw_size, raw_offset = field(header + 16, 4), field(header + 20, 4)
            length = min(virtual_size or raw_size, raw_size)
            placed.append((rva, raw_offset, length))
            if field(header + 36, 4) & SCN_MEM_EXECUTE:
                code.append((rva, data[raw_offset:raw_offset + length]))
        debug, codeview = [], None
        if field(directories - 4, 4) > DIRECTORY_DEBUG:
            rva, size = field(directories + 8 * DIRECTORY_DEBUG, 4), field(directories + 8 * DIRECTORY_DEBUG + 4, 4)
            if size:
                debug.append((rva, size))
            start = next((offset + rva - at for at, offset, length in placed
                          if at <= rva and rva + size <= at + length), None)
            for entry in range(size // DEBUG_ENTRY_BYTES if start is not None else 0):
                at = start + entry * DEBUG_ENTRY_BYTES
                debug.append((field(at + 20, 4), field(at + 16, 4)))
                record = field(at + 24, 4)
                if field(at + 12, 4) == DEBUG_TYPE_CODEVIEW and \
                        data[record:record + 4] == CODEVIEW_SIGNATURE:
                    codeview = data[record + 4:record + 4 + CODEVIEW_ID_BYTES]
    except ValueError:
        return None
    return Headers(image_base, size_of_image, tuple(code), tuple(debug), codeview)


def same_code(image: Path, other: Path) -> bool:
    """Whether `other` holds the code of `image`, byte for byte at the same places: a copy of
    it with debug information, not another build or another provider."""
    if image.resolve() == other.resolve():
        return True
    first, second = read(image), read(other)
    if first is None or second is None or not first.code or first.image_base != second.image_base:
        return False
    if first.codeview and second.codeview and first.codeview != second.codeview:
        return False   # two links, whatever their code
    masked = first.debug + second.debug
    # Every code section of the image, at its place in the other file; the other may hold
    # more (an ELF link has code its conversion left out).
    theirs = dict(_masked(second.code, masked))
    return all(theirs.get(rva) == body for rva, body in _masked(first.code, masked))


def _masked(code: tuple[tuple[int, bytes], ...], ranges: tuple[tuple[int, int], ...]):
    """The code with the bytes of `ranges` (RVAs) zeroed."""
    out = []
    for rva, body in code:
        body = bytearray(body)
        for start, size in ranges:
            low, high = max(start - rva, 0), min(start + size - rva, len(body))
            if low < high:
                body[low:high] = bytes(high - low)
        out.append((rva, bytes(body)))
    return out


def load_offset(path: Path, load_base: int) -> int:
    """What a debugger adds to the addresses of the image in `path` (its linker's, from its
    ImageBase) for the image loaded at `load_base`: negative where the firmware put it below
    the base it was linked at."""
    headers = read(path)
    return load_base - (headers.image_base if headers is not None else 0)


def gdb_offset(offset: int, pointer_bits: int) -> str:
    """`offset` as gdb's add-symbol-file -o reads it right: gdb types -0xe0800000 as a 32-bit
    unsigned int, so a 64-bit target gets the offset modulo 2**64 (the sum wraps to the load
    address); a 32-bit one keeps the sign, within an int's reach."""
    if pointer_bits == 64:
        return f"{offset % (1 << 64):#x}"
    return f"{offset:#x}"

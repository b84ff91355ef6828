"""The debug image info table walked over a memory image laid out as the firmware lays it
out, for 4-byte and 8-byte pointers: the system table pointer on a 4 MiB boundary, the
configuration table, the table's entries (a freed slot among them) and each loaded image
with its file path."""
import struct
import unittest
import uuid

from rig.faults import debug_table

MiB = 1 << 20
OTHER_GUID = uuid.UUID("8868E871-E4F1-11D3-BC22-0080C73C8881")


class Memory:
    """Sparse physical memory: what was written, zeros elsewhere."""

    def __init__(self):
        self.bytes: dict[int, int] = {}
        self.reads = 0

    def write(self, address: int, data: bytes) -> None:
        for offset, byte in enumerate(data):
            self.bytes[address + offset] = byte

    def read(self, address: int, size: int) -> bytes:
        self.reads += 1
        return bytes(self.bytes.get(address + offset, 0) for offset in range(size))


def file_path(*names: str) -> bytes:
    nodes = b""
    for name in names:
        text = (name + "\0").encode("utf-16-le")
        nodes += struct.pack("<BBH", 4, 4, 4 + len(text)) + text
    return nodes + struct.pack("<BBH", 0x7F, 0xFF, 4)


def firmware_file(guid: uuid.UUID) -> bytes:
    return struct.pack("<BBH", 4, 6, 20) + guid.bytes_le + struct.pack("<BBH", 0x7F, 0xFF, 4)


def lay_out(pointer_bytes: int, ram_base: int, images: list[tuple[int, int, bytes]],
            pointer_at: int = 60 * MiB) -> Memory:
    """A memory of `ram_base` + 64 MiB whose debug table lists `images` (base, size, device
    path), with a freed slot after the first; the system table pointer `pointer_at` past
    `ram_base`."""
    p = "<I" if pointer_bytes == 4 else "<Q"
    pointer = lambda value: struct.pack(p, value)  # noqa: E731
    memory = Memory()
    system_table = ram_base + 0x100000
    memory.write(ram_base + pointer_at, b"IBI SYST" + struct.pack("<QI", system_table, 0))
    # A stale signature lower down, whose table does not read as one, comes second.
    memory.write(ram_base + 8 * MiB, b"IBI SYST" + struct.pack("<QI", ram_base + 0x200, 0))
    configuration = ram_base + 0x110000
    header = ram_base + 0x120000
    entries = [(OTHER_GUID, 0xDEAD), (debug_table.DEBUG_IMAGE_INFO_TABLE_GUID, header)]
    if pointer_bytes == 4:
        # Header, then FirmwareVendor, FirmwareRevision, the console fields, the services.
        head = b"IBI SYST" + bytes(16) + bytes(4 * 10) + struct.pack("<II", len(entries), configuration)
    else:
        head = (b"IBI SYST" + bytes(16) + bytes(8) + bytes(8) + bytes(8 * 8)
                + struct.pack("<QQ", len(entries), configuration))
    memory.write(system_table, head)
    memory.write(configuration, b"".join(guid.bytes_le + pointer(table) for guid, table in entries))
    slots = ram_base + 0x130000
    size = len(images) + 1
    memory.write(header, struct.pack("<II", 0, size) + pointer(slots))
    addresses = []
    for index, (base, length, path) in enumerate(images):
        normal = ram_base + 0x140000 + index * 0x1000
        loaded = normal + 0x100
        path_at = normal + 0x800
        memory.write(normal, struct.pack("<I", 1) + bytes(pointer_bytes - 4) + pointer(loaded)
                     + pointer(0x1234))
        if pointer_bytes == 4:
            # ImageSize, a UINT64, sits on 8 bytes on IA32 as well.
            protocol = struct.pack("<IIIIIIIIIIQ", 0x1000, 0, 0, 0, path_at, 0, 0, 0, base, 0,
                                   length)
        else:
            protocol = struct.pack("<IIQQQQQIIQQQ", 0x1000, 0, 0, 0, 0, path_at, 0, 0, 0, 0,
                                   base, length)
        memory.write(loaded, protocol)
        memory.write(path_at, path)
        addresses.append(normal)
    addresses.insert(1, 0)   # a slot the firmware freed
    memory.write(slots, b"".join(pointer(address) for address in addresses))
    return memory


class Walk(unittest.TestCase):
    IMAGES = [(0x0E270000, 0x4000, file_path("\\provider.efi")),
              (0x0E26C000, 0x3000, file_path("\\EFI", "\\Brisel.efi")),
              (0x0F000000, 0x20000, firmware_file(OTHER_GUID))]

    def test_each_width(self):
        for pointer_bytes, ram_base in [(4, 0), (8, 0), (8, 0x4000_0000)]:
            with self.subTest(pointer_bytes=pointer_bytes, ram_base=hex(ram_base)):
                images = [(base + ram_base, size, path) for base, size, path in self.IMAGES]
                memory = lay_out(pointer_bytes, ram_base, images)
                found = debug_table.walk(memory.read, pointer_bytes, ram_base, 64 * MiB)
                self.assertEqual([(image.base, image.size) for image in found],
                                 [(base, size) for base, size, _ in images])
                self.assertEqual([debug_table.device_path_text(memory.read, image.path_address)
                                  for image in found],
                                 ["\\provider.efi", "\\EFI\\Brisel.efi", str(OTHER_GUID).upper()])
                self.assertTrue(found[0].holds(images[0][0] + 0x3FFF))
                self.assertFalse(found[0].holds(images[0][0] + 0x4000))

    def test_the_pointer_on_every_boundary(self):
        # The firmware takes the highest boundary it can; a machine whose memory above is
        # taken leaves it lower, down to the very first.
        for pointer_bytes, ram_base in [(4, 0), (8, 0x4000_0000)]:
            for pointer_at in (0, 4 * MiB, 32 * MiB, 60 * MiB):
                with self.subTest(pointer_bytes=pointer_bytes, pointer_at=pointer_at // MiB):
                    memory = lay_out(pointer_bytes, ram_base, self.IMAGES[:1], pointer_at)
                    found = debug_table.walk(memory.read, pointer_bytes, ram_base, 64 * MiB)
                    self.assertEqual([image.base for image in found], [self.IMAGES[0][0]])

    def test_no_table(self):
        memory = Memory()
        with self.assertRaisesRegex(debug_table.TableError, "4 MiB boundary"):
            debug_table.walk(memory.read, 8, 0, 64 * MiB)

    def test_a_path_longer_than_one_read(self):
        memory = Memory()
        name = "\\" + "d" * 150 + ".efi"
        memory.write(0x1000, file_path(name))
        self.assertEqual(debug_table.device_path_text(memory.read, 0x1000), name)
        self.assertEqual(debug_table.device_path_text(memory.read, 0), "")


if __name__ == "__main__":
    unittest.main()

"""What naming a place reads of a PE image: its ImageBase (the symbolizer is asked for
ImageBase + offset, gdb moves it by the load base less the ImageBase) and its code, which
decides whether a file of debug information belongs to the image loaded."""
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from rig.faults import pe_image, symbols


def image(image_base: int, code: bytes, pe32_plus: bool = False, debug: bytes = b"",
          record: bytes | None = None) -> bytes:
    """A PE image of one code section (and, with `debug`, a debug section after it); with
    `record`, a debug directory inside the code at 0x1100 whose one entry points at the record,
    at 0x1120, as lld lays one out where constants share the code's section."""
    if record is not None:
        entry = bytearray(28)
        entry[12:16] = (2).to_bytes(4, "little")                   # IMAGE_DEBUG_TYPE_CODEVIEW
        entry[16:20] = (len(record)).to_bytes(4, "little")
        entry[20:24] = (0x1120).to_bytes(4, "little")
        entry[24:28] = (0x400 + 0x120).to_bytes(4, "little")       # the record in the file
        code = code.ljust(0x100, b"\xcc") + bytes(entry).ljust(0x20, b"\0") + record
    data = bytearray(0x400)
    data[0:2] = b"MZ"
    data[0x3C:0x40] = (0x40).to_bytes(4, "little")
    data[0x40:0x44] = b"PE\0\0"
    coff, optional_size = 0x44, 0xF0 if pe32_plus else 0xE0
    sections = 2 if debug else 1
    data[coff + 2:coff + 4] = sections.to_bytes(2, "little")
    data[coff + 16:coff + 18] = optional_size.to_bytes(2, "little")
    optional = coff + 20
    data[optional:optional + 2] = (0x20B if pe32_plus else 0x10B).to_bytes(2, "little")
    if pe32_plus:
        data[optional + 24:optional + 32] = image_base.to_bytes(8, "little")
    else:
        data[optional + 28:optional + 32] = image_base.to_bytes(4, "little")
    data[optional + 56:optional + 60] = (0x3000).to_bytes(4, "little")
    directories = optional + (112 if pe32_plus else 96)
    data[directories - 4:directories] = (16).to_bytes(4, "little")
    if record is not None:
        data[directories + 48:directories + 56] = (0x1100).to_bytes(4, "little") + (28).to_bytes(4, "little")
    table = optional + optional_size
    for index, (name, body, flags) in enumerate([(b".text", code, 0x60000020),
                                                  (b".debug", debug, 0x42000040)][:sections]):
        header = table + 40 * index
        data[header:header + len(name)] = name
        data[header + 8:header + 12] = len(body).to_bytes(4, "little")
        data[header + 12:header + 16] = (0x1000 * (index + 1)).to_bytes(4, "little")
        data[header + 16:header + 20] = (0x200).to_bytes(4, "little")
        data[header + 20:header + 24] = len(data).to_bytes(4, "little")
        data[header + 36:header + 40] = flags.to_bytes(4, "little")
        data += body.ljust(0x200, b"\0")
    return bytes(data)


def elf(address: int, code: bytes) -> bytes:
    """A 32-bit ELF file of one code section at `address`, as a link before objcopy."""
    data = bytearray(0x100)
    data[0:7] = b"\x7fELF\x01\x01\x01"
    data[0x20:0x24] = (0x40).to_bytes(4, "little")        # e_shoff
    data[0x2E:0x30] = (40).to_bytes(2, "little")          # e_shentsize
    data[0x30:0x32] = (2).to_bytes(2, "little")           # e_shnum: the null section, .text
    text = 0x40 + 40
    data[text + 4:text + 8] = (1).to_bytes(4, "little")   # SHT_PROGBITS
    data[text + 8:text + 12] = (0x6).to_bytes(4, "little")  # SHF_ALLOC | SHF_EXECINSTR
    data[text + 12:text + 16] = address.to_bytes(4, "little")
    data[text + 16:text + 20] = (0x100).to_bytes(4, "little")
    data[text + 20:text + 24] = len(code).to_bytes(4, "little")
    return bytes(data) + code


class Headers(unittest.TestCase):
    def test_fields(self):
        for base, plus in [(0, False), (0x400000, False), (0x140000000, True)]:
            with self.subTest(base=hex(base)):
                headers = pe_image.parse(image(base, b"\x55\xc3", plus))
                self.assertEqual((headers.image_base, headers.size_of_image), (base, 0x3000))
                self.assertEqual(headers.code, ((0x1000, b"\x55\xc3"),))

    def test_not_an_image(self):
        for data in [b"", b"MZ" + bytes(100), image(0, b"\xc3")[:0x150]]:
            self.assertIsNone(pe_image.parse(data))


class Matching(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.warnings: list[str] = []

    def write(self, name: str, data: bytes) -> Path:
        path = self.folder / name
        path.write_bytes(data)
        return path

    def test_debug_copy_beside_the_image(self):
        loaded = self.write("my.efi", image(0x400000, b"\x55\x89\xe5\xc3"))
        copy = self.write("my.debug.efi", image(0x400000, b"\x55\x89\xe5\xc3", debug=b"DWARF"))
        self.assertEqual(symbols.symbols_of(loaded, warn=self.warnings.append), copy)
        self.assertEqual(self.warnings, [])

    def test_stripped_image_whose_debug_record_was_cleared(self):
        # llvm-objcopy --strip-all clears the record the debug directory points at.
        loaded = self.write("Brisel.efi", image(0, b"\x55\xc3", record=bytes(25)))
        copy = self.write("Brisel.debug.efi", image(0, b"\x55\xc3", record=b"RSDS" + bytes(range(21))))
        self.assertEqual(symbols.symbols_of(loaded, warn=self.warnings.append), copy)
        other = self.write("other.efi", image(0, b"\x55\x90", record=b"RSDS" + bytes(range(21))))
        self.assertEqual(symbols.symbols_of(loaded, other, self.warnings.append), loaded)

    def test_the_elf_link_a_conversion_came_from(self):
        # gnu-efi's build: the image is the ELF link's sections at the addresses it linked.
        loaded = self.write("my.efi", image(0, b"\x55\x89\xe5\xc3"))
        link = self.write("my.so", elf(0x1000, b"\x55\x89\xe5\xc3"))
        self.assertEqual(symbols.symbols_of(loaded, link, self.warnings.append), link)
        other = self.write("other.so", elf(0x1000, b"\x55\x89\xe5\x90"))
        self.assertEqual(symbols.symbols_of(loaded, other, self.warnings.append), loaded)
        self.assertEqual(len(self.warnings), 1)

    def test_another_link_of_the_same_code_by_its_codeview_record(self):
        signed = b"RSDS" + bytes(range(20)) + b"my.pdb\0"
        loaded = self.write("my.efi", image(0, b"\x55\xc3", record=signed))
        self.assertEqual(pe_image.read(loaded).codeview, bytes(range(20)))
        same = self.write("mine.efi", image(0, b"\x55\xc3", record=signed))
        self.assertEqual(symbols.symbols_of(loaded, same, self.warnings.append), same)
        relinked = self.write("relinked.efi", image(0, b"\x55\xc3", record=b"RSDS" + bytes(20) + b"x\0"))
        self.assertEqual(symbols.symbols_of(loaded, relinked, self.warnings.append), loaded)
        self.assertEqual(len(self.warnings), 1)

    def test_symbols_of_another_build_are_set_aside(self):
        loaded = self.write("my.efi", image(0, b"\x55\x89\xe5\xc3"))
        for name, data in [("other-code.efi", image(0, b"\x55\x89\xe5\x90\xc3", debug=b"D")),
                           ("other-base.efi", image(0x400000, b"\x55\x89\xe5\xc3", debug=b"D")),
                           ("not-pe.efi", b"\x7fELF" + bytes(60))]:
            with self.subTest(name):
                self.warnings.clear()
                given = self.write(name, data)
                self.assertEqual(symbols.symbols_of(loaded, given, self.warnings.append), loaded)
                self.assertEqual(len(self.warnings), 1)
                self.assertIn(f"{given} does not hold the code of {loaded}", self.warnings[0])

    def test_symbolizer_asked_for_image_base_plus_offset(self):
        for base in (0, 0x400000, 0x140000000):
            with self.subTest(base=hex(base)):
                path = self.write("my.efi", image(base, b"\xc3", pe32_plus=base > 0xFFFFFFFF))
                answer = mock.Mock(returncode=0, stdout='[{"Symbol": []}]')
                with mock.patch("shutil.which", return_value="/usr/bin/llvm-symbolizer"), \
                        mock.patch("subprocess.run", return_value=answer) as run:
                    symbols.symbolize(path, [0x15F0])
                self.assertEqual(run.call_args.args[0][-1], f"0x{base + 0x15F0:x}")
                self.assertEqual(pe_image.load_offset(path, 0xE3FB000), 0xE3FB000 - base)


if __name__ == "__main__":
    unittest.main()

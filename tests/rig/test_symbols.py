"""llvm-symbolizer's answers as it gave them here (an inlined call, a function, an address it
knows nothing of) read into frames, and the one line a place is shown as."""
import tempfile
import unittest
from pathlib import Path

import test_pe_image
from rig.faults import places, symbols

# llvm-symbolizer --output-style=JSON --inlining for 0x1013 (Digit inlined into
# FormatValue), 0x1000 and 0x5000 of an IA32 image with DWARF.
ANSWER = (
    '[{"Address":"0x1013","ModuleName":"u.efi","Symbol":[{"Column":74,"Discriminator":0,'
    '"FileName":"./u.cpp","FunctionName":"Digit(int)","Line":1,"StartAddress":"",'
    '"StartFileName":"./u.cpp","StartLine":1},{"Column":44,"Discriminator":0,"FileName":'
    '"./u.cpp","FunctionName":"FormatValue","Line":2,"StartAddress":"0x1000","StartFileName":'
    '"./u.cpp","StartLine":2}]},{"Address":"0x1000","ModuleName":"u.efi","Symbol":[{"Column":0,'
    '"Discriminator":0,"FileName":"/src/provider/u.cpp","FunctionName":"FormatValue","Line":2,'
    '"StartAddress":"0x1000","StartFileName":"./u.cpp","StartLine":2}]},{"Address":"0x5000",'
    '"ModuleName":"u.efi","Symbol":[{"Column":0,"Discriminator":0,"FileName":"","FunctionName":'
    '"","Line":0,"StartAddress":"","StartFileName":"","StartLine":0}]}]')


class Frames(unittest.TestCase):
    def test_answer(self):
        inlined, plain, unknown = symbols.read_frames(ANSWER)
        self.assertEqual(inlined, [symbols.Frame("Digit(int)", "u.cpp", 1),
                                   symbols.Frame("FormatValue", "u.cpp", 2)])
        self.assertEqual(plain, [symbols.Frame("FormatValue", "/src/provider/u.cpp", 2)])
        self.assertEqual(unknown, [])

    def test_place_lines(self):
        inlined, plain, _ = symbols.read_frames(ANSWER)
        for place, text in [
            (places.Place("Print9Mine.efi", 0x1013, inlined),
             "in Print9Mine.efi at offset 0x1013: Digit(int) (u.cpp:1), inlined into "
             "FormatValue (u.cpp:2)"),
            (places.Place("Print9Mine.efi", 0x1000, plain),
             "in Print9Mine.efi at offset 0x1000: FormatValue (/src/provider/u.cpp:2)"),
            # No debug information: the image and the offset alone.
            (places.Place("Print9Mine.efi", 0x1000), "in Print9Mine.efi at offset 0x1000"),
            (places.Place(None, 0), "at 0x0, outside every image"),
        ]:
            with self.subTest(text):
                self.assertEqual(str(place), text)

    def test_which_file_names_an_image(self):
        # Copies of one image's code: which of them names it.
        code = test_pe_image.image(0, b"\x55\xc3")
        with tempfile.TemporaryDirectory() as folder:
            image = Path(folder, "Brisel.efi")
            image.write_bytes(code)
            given = Path(folder, "mine.efi")
            given.write_bytes(code)
            self.assertEqual(symbols.symbols_of(image), image)
            self.assertEqual(symbols.symbols_of(image, given), given)
            Path(folder, "Brisel.debug.efi").write_bytes(code)
            self.assertEqual(symbols.symbols_of(image), Path(folder, "Brisel.debug.efi"))


if __name__ == "__main__":
    unittest.main()

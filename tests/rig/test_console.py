"""The serial console and the shell's files, read as text; status values named."""
import unittest

from rig import console

ESC = "\x1b"


class SerialLines(unittest.TestCase):
    CASES = [
        # (raw bytes, the lines a reader sees)
        (b"one\r\ntwo\r\n", ["one", "two", ""]),
        (b"a\nb\rc", ["a", "b", "c"]),
        # colours go, the text between them stays together
        (b"\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40mfs0:\r\n", ["Shell> fs0:", ""]),
        # a cursor move to the first column starts a new line (the countdown's redraw)
        (b"Press ESC in 5\x1b[11;01HPress ESC in 4", ["Press ESC in 5", "Press ESC in 4"]),
        (b"x\x1b[Hy", ["x", "y"]),
        # a move elsewhere on the line does not
        (b"ab\x1b[11;20Hcd", ["abcd"]),
        # the cursor saved and restored around U-Boot's question for the terminal's size
        # leaves no digits behind
        (b"\r\n\x1b7\x1b[r\x1b[999;999H\x1b[6n\x1b8No EFI system partition\r\n",
         ["", "No EFI system partition", ""]),
        # bytes that are not UTF-8 do not stop the reader
        (b"caf\xe9\r\n", ["caf\ufffd", ""]),
    ]

    def test_lines(self):
        for raw, lines in self.CASES:
            with self.subTest(raw=raw):
                self.assertEqual(console.serial_lines(raw), lines)

    def test_tail_skips_blank_lines_and_keeps_the_last(self):
        raw = b"".join(b"line %d\r\n\r\n" % n for n in range(30))
        self.assertEqual(console.tail(raw, 3), ["line 27", "line 28", "line 29"])

    def test_last_command_is_the_last_prompt_line(self):
        raw = (b"Shell> fs0:\r\nFS0:\\> load -nc fs0:\\provider.efi\r\nImage loaded\r\n"
               b"FS0:\\> Brisel.efi > out1.txt\r\nFind Print9Protocol.\r\n")
        self.assertEqual(console.last_command(raw), "Brisel.efi > out1.txt")
        self.assertIsNone(console.last_command(b"no prompt here\r\n"))

    def test_prompt_command(self):
        for line, typed in [("Shell> fs0:", "fs0:"), ("FS0:\\> echo x", "echo x"),
                            ("FS0:\\EFI\\> ls", "ls"), ("Image 'FS0:\\provider.efi' loaded", None),
                            ("Shell>", None)]:
            with self.subTest(line=line):
                self.assertEqual(console.prompt_command(line), typed)


class ShellFiles(unittest.TestCase):
    def test_ucs2_body_and_text(self):
        data = console.BOM + "200\r\n".encode("utf-16-le")
        self.assertEqual(console.ucs2_body(data), "200\r\n".encode("utf-16-le"))
        self.assertEqual(console.ucs2_text(data), "200\r\n")
        # a lone surrogate a provider left in the buffer still reads back
        self.assertEqual(console.ucs2_text(console.BOM + b"\x00\xd8"), "\ud800")

    def test_bad_files(self):
        for data in [b"", b"200", "200".encode("utf-16-le"), console.BOM + b"\x32"]:
            with self.subTest(data=data):
                with self.assertRaises(console.BadFile):
                    console.ucs2_body(data)

    def test_parse_status(self):
        for text, value in [("0x0", 0), ("0x8000000E\r\n", 0x8000000E), ("0x7 ", 7)]:
            with self.subTest(text=text):
                self.assertEqual(console.parse_status(console.BOM + text.encode("utf-16-le")), value)
        with self.assertRaises(console.BadFile):
            console.parse_status(console.BOM + "Success".encode("utf-16-le"))


class StatusNames(unittest.TestCase):
    CASES = [
        # (value, UINTN bits, described)
        (0, 32, "0x0 (EFI_SUCCESS)"),
        (0x80000003, 32, "0x80000003 (EFI_UNSUPPORTED)"),
        (0x8000000E, 32, "0x8000000E (EFI_NOT_FOUND)"),
        (0x800000000000000E, 64, "0x800000000000000E (EFI_NOT_FOUND)"),
        # the 32-bit error bit is an ordinary bit of a 64-bit status
        (0x8000000E, 64, "0x8000000E"),
        (7, 32, "0x7 (EFI_WARN_RESET_REQUIRED)"),
        (0x80000023, 32, "0x80000023 (EFI_HTTP_ERROR)"),
        (0x8000001D, 32, "0x8000001D"),
        (0x1234, 64, "0x1234"),
    ]

    def test_describe(self):
        for value, bits, text in self.CASES:
            with self.subTest(value=hex(value), bits=bits):
                self.assertEqual(console.describe_status(value, bits), text)

    def test_shell_status(self):
        # `load`'s %lasterror%: the shell's own statuses, which share only the low bits of
        # the EFI errors (7 is no warning) and have a code of their own.
        for value, bits, text in [(7, 32, "shell status 0x7 (SHELL_DEVICE_ERROR)"),
                                  (0xE, 64, "shell status 0xE (SHELL_NOT_FOUND)"),
                                  (0x1B, 32, "shell status 0x1B (SHELL_NOT_EQUAL)"),
                                  (0x10, 32, "shell status 0x10"),
                                  (0x8000000E, 32, "0x8000000E (EFI_NOT_FOUND)")]:
            with self.subTest(value=hex(value)):
                self.assertEqual(console.describe_shell_status(value, bits), text)

    def test_is_error(self):
        self.assertTrue(console.is_error(0x80000000, 32))
        self.assertFalse(console.is_error(0x7FFFFFFF, 32))
        self.assertFalse(console.is_error(0x80000000, 64))
        self.assertTrue(console.is_error(1 << 63, 64))


if __name__ == "__main__":
    unittest.main()

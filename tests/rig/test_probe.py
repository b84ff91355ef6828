"""What the rig types into startup.nsh for the probe, and what it reads back of `load`."""
import tempfile
import unittest
import uuid
from pathlib import Path

from rig.machine import probe
from rig.machine.watch import SerialWatch
from rig.shell import scripts
from rig.errors import BadInput


class ShellWord(unittest.TestCase):
    CASES = [
        # (argument, as written into startup.nsh)
        ("-v", "-v"),
        ("fs0:\\a/b.efi", "fs0:\\a/b.efi"),
        ("two words", '"two words"'),
        ("", '""'),
        ("%d", '"^%d"'),
        ("a>b", '"a^>b"'),
        ("x<y|z", '"x^<y^|z"'),
        ('say "hi"', '"say ^"hi^""'),
        # A ^ before a quote would hide the line's redirection from the shell.
        ("^", "^^"),
        ("^^", "^^^^"),
        ("a^", '"a"^^'),
        ("a b^^", '"a b"^^^^'),
        ("^ a", '"^^ a"'),
        ('a^"b', '"a^^^"b"'),
        ("#comment", '"^#comment"'),
        ("50%", '"50^%"'),
    ]

    def test_quoting(self):
        for arg, word in self.CASES:
            with self.subTest(arg=arg):
                self.assertEqual(probe.shell_word(arg), word)

    def test_what_startup_nsh_cannot_carry(self):
        for arg in ["tab\there", "line\nend", "caf\u00e9", "\x7f"]:
            with self.subTest(arg=arg):
                with self.assertRaises(BadInput):
                    probe.shell_word(arg)


class Script(unittest.TestCase):
    def test_provider_then_launches_each_with_its_status(self):
        lines = probe.script(True, [probe.Launch(), probe.Launch(("a b",), console=True)], "brisel-1a2b",
                             harness=True)
        self.assertEqual(lines, [
            "fs0:",
            "load -nc fs0:\\provider.efi", "echo brisel-1a2b load %lasterror%",
            "ProbeHarness.efi brisel-1a2b Brisel.efi > out1.txt 2> harness1.txt",
            "echo brisel-1a2b st1 %lasterror%",
            'ProbeHarness.efi brisel-1a2b Brisel.efi "a b"', "echo brisel-1a2b st2 %lasterror%",
        ])

    def test_no_provider_and_connect(self):
        self.assertEqual(probe.script(False, [probe.Launch()], "brisel-1a2b"),
                         ["fs0:", "Brisel.efi > out1.txt", "echo brisel-1a2b st1 %lasterror%"])
        self.assertIn("load fs0:\\provider.efi", probe.script(True, [], "brisel-1a2b", connect=True))

    def test_statuses_shown_on_the_console(self):
        serial = (b"FS0:\\> echo brisel-1a2b load %lasterror%\r\r\n\x1b[0;37;40mbrisel-1a2b load 0x0\r\r\n"
                  b"FS0:\\> echo brisel-1a2b st1 %lasterror%\r\nbrisel-1a2b st1 0x8000000000000002\r\n"
                  b"brisel-0000 st2 0x0\r\n"
                  # A name shown twice has no status: a provider printed one of them.
                  b"brisel-1a2b st3 0x0\r\nbrisel-1a2b st3 0x0\r\n"
                  b"brisel-1a2b st4 %lasterror%\r\n")
        self.assertEqual(scripts.shown_statuses(serial, "brisel-1a2b"),
                         {"load": 0, "st1": 0x8000000000000002, "st3": None, "st4": None})

    def test_command_line_limit(self):
        room = probe.SHELL_LINE_LIMIT - len(probe.command(("",)) + probe.redirect(1))
        probe.check_args(("x" * (room + 2),))  # the quotes of "" are gone for a plain word
        with self.assertRaisesRegex(BadInput, "at most 7999"):
            probe.check_args(("x" * (room + 3),))
        with self.assertRaises(BadInput):
            probe.check_args(("fine", "caf\u00e9"))


class MayBind(unittest.TestCase):
    """Only an image that names what a driver binds to gets the connect after its load."""
    PE = b"MZ" + bytes(62) + b"PE\0\0" + bytes(200)

    @staticmethod
    def guid(text: str) -> bytes:
        return uuid.UUID(text).bytes_le

    def test_table(self):
        cases = [
            ("an image that names no such protocol", self.PE, False),
            ("the loaded image protocol alone", self.PE + self.guid("5B1B31A1-9562-11D2-8E3F-00A0C969723B"), False),
            ("a driver binding", self.PE + self.guid("18A031AB-B443-4D1A-A5C0-0C09261E9F71"), True),
            ("a device path", self.PE + self.guid("09576E91-6D3F-11D2-8E39-00A0C969723B"), True),
            ("a block I/O", self.PE + self.guid("964E5B21-6459-11D2-8E39-00A0C969723B"), True),
            ("a disk I/O", self.PE + self.guid("CE345171-BA0B-11D2-8E4F-00A0C969723B"), True),
            # Its first half kept apart from the second, as code that builds it may.
            ("a driver binding's second half alone", self.PE + self.guid("18A031AB-B443-4D1A-A5C0-0C09261E9F71")[8:], True),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for name, data, binds in cases:
                with self.subTest(name):
                    image = Path(folder) / "provider.efi"
                    image.write_bytes(data)
                    self.assertEqual(probe.may_bind(image), binds)


class AfterStart(unittest.TestCase):
    def test_each_launch_is_quiet_only_from_its_start(self):
        rule = probe.AfterStart(lambda seen: 5.0, "brisel-1a2b")
        seen = SerialWatch()
        steps = [
            (b"FS0:\\> fs0:\r\n", 5.0),
            (b"FS0:\\> ProbeHarness.efi brisel-1a2b Brisel.efi " + b"x" * 3000 + b" > out1.txt\r\n", None),
            (b"brisel-1a2b starts\r\n", None),            # not its words
            (b"\r\nbrisel-1a2b started\r\n", 5.0),
            (b"FS0:\\> echo brisel-1a2b st1 %lasterror%\r\nbrisel-1a2b st1 0x0\r\n", 5.0),
            # The next launch's parsing is not counted on the first one's start.
            (b"FS0:\\> ProbeHarness.efi brisel-1a2b Brisel.efi > out2.txt\r\n", None),
            (b"brisel-1a2b started\r\n", 5.0),
        ]
        for chunk, expected in steps:
            with self.subTest(chunk=chunk[:60]):
                seen.feed(chunk)
                self.assertEqual(rule(seen), expected)


class HarnessReport(unittest.TestCase):
    TAG = "brisel-1a2b3c4d"

    def report(self, *lines: str) -> bytes:
        return b"\xff\xfe" + "".join(f"{line}\r\n" for line in lines).encode("utf-16-le")

    def test_table(self):
        tag = self.TAG
        cases = [
            # (what the harness's file holds, how the image ended, its status, its arguments)
            ([f"{tag} argument a b^", f"{tag} returned 0x0000000000000000"], "returned", 0, ["a b^"]),
            ([f"{tag} exited 0x8000000000000015"], "exited", 0x8000000000000015, []),
            ([f"{tag} unstarted 0x000000008000000E"], "unstarted", 0x8000000E, []),
            # The image's own standard error shares the file; another tag is not the harness.
            (["Print9: called", f"{tag} returned 0x0000000000000000", "debug"], "returned", 0, []),
            (["brisel-00000000 exited 0x0000000000000000"], None, None, []),
            # The harness never got to its last line: the image did not come back to it.
            ([f"{tag} argument x"], None, None, ["x"]),
            ([f"{tag} returned 0x0", f"{tag} returned"], None, None, []),
        ]
        for lines, ended, status, arguments in cases:
            with self.subTest(lines=lines):
                self.assertEqual(probe.harness_report(self.report(*lines), tag), (ended, status, arguments))
        self.assertEqual(probe.harness_report(None, tag), (None, None, []))
        self.assertEqual(probe.harness_report(b"no BOM", tag), (None, None, []))

    def test_the_harness_starts_the_probe(self):
        line = probe.command(("a b",), tag=self.TAG) + probe.redirect(1, harness=True)
        self.assertEqual(line, f'ProbeHarness.efi {self.TAG} Brisel.efi "a b" > out1.txt 2> harness1.txt')


class LoadSaid(unittest.TestCase):
    def serial(self, *lines: str) -> bytes:
        return "".join(f"\x1b[1m{line}\r\n" for line in lines).encode()

    def test_the_lines_between_load_and_the_next_prompt(self):
        serial = self.serial("Shell> fs0:", "FS0:\\> load -nc fs0:\\provider.efi",
                             "Image 'FS0:\\provider.efi' error in StartImage: Unsupported",
                             "FS0:\\> echo %lasterror% > load.txt", "Image 'x' other")
        self.assertEqual(probe.load_said(serial),
                         ["Image 'FS0:\\provider.efi' error in StartImage: Unsupported"])

    def test_nothing_said(self):
        self.assertEqual(probe.load_said(self.serial("Shell> fs0:", "FS0:\\> Brisel.efi")), [])
        self.assertEqual(probe.load_said(self.serial("FS0:\\> load fs0:\\provider.efi")), [])


if __name__ == "__main__":
    unittest.main()

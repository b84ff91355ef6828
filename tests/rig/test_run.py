"""The run command's own text: the probe's output made safe for a terminal, what a crash is
said to have hit, the disk's script, the time limit it takes."""
import argparse
import os
import tempfile
import unittest
from pathlib import Path

from rig import firmware, run


class Printable(unittest.TestCase):
    CASES = [
        ("Find Print9Protocol.\r\n200\r\n", "Find Print9Protocol.\r\n200\r\n"),
        ("a\tb", "a\tb"),
        ("\x1b[2J", "\\x1B[2J"),
        ("\x00\x07\x7f", "\\x00\\x07\\x7F"),
        ("\ud800x", "\\uD800x"),
        ("\u00e9\u4e2d", "\u00e9\u4e2d"),
        ("", ""),
    ]

    def test_table(self):
        for text, shown in self.CASES:
            with self.subTest(text=text):
                self.assertEqual(run.printable(text), shown)


class CrashStage(unittest.TestCase):
    def test_table(self):
        for command, stage in [(None, "in the firmware's own start-up"),
                               ("load -nc fs0:\\provider.efi", "driver entry"),
                               ("Brisel.efi > out1.txt", "while Brisel.efi or the provider it called ran"),
                               ("echo x", "while the shell ran `echo x`")]:
            with self.subTest(command=command):
                self.assertIn(stage, run.crash_stage(command, "Brisel.efi"))


class Seconds(unittest.TestCase):
    def test_table(self):
        self.assertEqual(run.seconds("2.5"), 2.5)
        for text in ["nan", "inf", "-inf", "0", "-1", "soon", ""]:
            with self.subTest(text=text):
                with self.assertRaises(argparse.ArgumentTypeError):
                    run.seconds(text)


class DiskScript(unittest.TestCase):
    def test_finds_its_volume_then_loads_and_runs(self):
        lines = run.disk_script(True, ("a b",))
        self.assertEqual(lines[:3], ["@echo -off", "if exist fs0:\\Brisel.efi then", "  fs0:"])
        self.assertEqual(lines[-4:], ["load provider.efi", 'Brisel.efi "a b"',
                                      "echo Brisel.efi returned %lasterror%", ":end"])
        self.assertNotIn("load provider.efi", run.disk_script(False, ()))


class EndMarker(unittest.TestCase):
    def test_table(self):
        bom = b"\xff\xfe"
        cases = [
            (bom + "brisel-end-1a2b\r\n".encode("utf-16-le"), True),
            (None, False),
            (bom + "brisel-end-0000\r\n".encode("utf-16-le"), False),
            (b"brisel-end-1a2b\r\n", False),        # not the shell's UCS-2
            (bom + b"\x00", False),
        ]
        for data, reached in cases:
            with self.subTest(data=data):
                self.assertEqual(firmware.reached_end(data, "brisel-end-1a2b"), reached)

    def test_script_text_has_crlf_lines(self):
        self.assertEqual(firmware.script_text(["fs0:", "reset -s"]), b"fs0:\r\nreset -s\r\n")


class StaleWork(unittest.TestCase):
    def test_only_folders_of_dead_rigs_go(self):
        with tempfile.TemporaryDirectory() as root:
            root = Path(root)
            # A process id that is not running: past the kernel's largest.
            dead = root / f"{firmware.WORK_PREFIX}4194999-x"
            alive = root / f"{firmware.WORK_PREFIX}{os.getpid()}-y"
            other = root / "brisel-rig-notapid"
            for folder in (dead, alive, other):
                folder.mkdir()
            firmware.remove_stale_work(root)
            self.assertEqual(sorted(p.name for p in root.iterdir()), sorted([alive.name, other.name]))


if __name__ == "__main__":
    unittest.main()

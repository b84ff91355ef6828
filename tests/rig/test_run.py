"""The run command's own text: the probe's output made safe for a terminal, what a crash is
said to have hit, the disk's script, the time limit it takes."""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock
from pathlib import Path

from rig import command, early, process
from rig.commands import run
from rig.machine import command_line, firmware, watch
from rig.shell import scripts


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
                self.assertEqual(command.printable(text), shown)


class CrashStage(unittest.TestCase):
    def test_table(self):
        for typed, stage in [(None, "in the firmware's own start-up"),
                             ("load -nc fs0:\\provider.efi", "driver entry"),
                             ("Brisel.efi > out1.txt", "while Brisel.efi or the provider it called ran"),
                             ("echo x", "while the shell ran `echo x`")]:
            with self.subTest(command=typed):
                self.assertIn(stage, command.crash_stage(typed, "Brisel.efi"))


class Seconds(unittest.TestCase):
    def test_table(self):
        self.assertEqual(command.seconds("2.5"), 2.5)
        for text in ["nan", "inf", "-inf", "0", "-1", "soon", "", "1e10"]:
            with self.subTest(text=text):
                with self.assertRaises(argparse.ArgumentTypeError):
                    command.seconds(text)


class SerialLog(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def test_a_file(self):
        log = self.root / "serial.log"
        log.write_bytes(b"old and longer")
        self.assertTrue(command.write_serial_log(log, b"new"))
        self.assertEqual(log.read_bytes(), b"new")

    def test_a_fifo_nobody_reads_is_no_wait(self):
        fifo = self.root / "fifo"
        os.mkfifo(fifo)
        self.assertFalse(command.write_serial_log(fifo, b"x" * 100))

    def test_a_fifo_whose_reader_takes_nothing_waits_its_patience(self):
        fifo = self.root / "fifo"
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            # More than a pipe holds: the writer must wait for the reader, which never reads.
            self.assertFalse(command.write_serial_log(fifo, b"x" * (4 << 20), patience=0.2))
        finally:
            os.close(reader)


class ProbeQuiet(unittest.TestCase):
    def test_only_while_the_probe_runs(self):
        quiet = run.probe_quiet(5.0)
        cases = [
            (b"Shell> fs0:\r\nFS0:\\> load -nc fs0:\\provider.efi\r\n", None),
            (b"FS0:\\> ProbeHarness.efi brisel-1 Brisel.efi > out1.txt 2> harness1.txt\r\n", 5.0),
            # The shell prompted again: the probe returned.
            (b"FS0:\\> ProbeHarness.efi brisel-1 Brisel.efi > out1.txt 2> harness1.txt\r\nFS0:\\> ", None),
            # What the provider prints on the console keeps it from counting as stuck, not the rule.
            (b"FS0:\\> ProbeHarness.efi brisel-1 Brisel.efi > out1.txt\r\nPrint9: called\r\n", 5.0),
        ]
        for serial, limit in cases:
            with self.subTest(serial=serial):
                seen = watch.SerialWatch()
                seen.feed(serial)
                self.assertEqual(quiet(seen), limit)


class DiskScript(unittest.TestCase):
    def test_finds_its_volume_then_loads_and_runs(self):
        lines = run.disk_script(True, ("a b",))
        self.assertEqual(lines[:3], ["@echo -off", "if exist fs0:\\Brisel.efi then", "  fs0:"])
        self.assertEqual(lines[-4:], ["load provider.efi", 'Brisel.efi "a b"',
                                      "echo Brisel.efi returned %lasterror%", ":end"])
        self.assertNotIn("load provider.efi", run.disk_script(False, ()))


class EndMarker(unittest.TestCase):
    def test_table(self):
        echoed = b"FS0:\\> echo brisel-end-1a2b\r\n"
        cases = [
            (echoed + b"brisel-end-1a2b\r\n", True),
            (echoed + b"\x1b[37m\x1b[40mbrisel-end-1a2b\r\n", True),
            # The shell's echo of the command alone: it stopped before running it.
            (echoed, False),
            (b"", False),
            (echoed + b"brisel-end-0000\r\n", False),
            # A provider's text that happens to end with it is no line of the shell's echo.
            (b"forged brisel-end-1a2b\r\n", False),
        ]
        for serial, reached in cases:
            with self.subTest(serial=serial):
                self.assertEqual(firmware.reached_end(serial, "brisel-end-1a2b"), reached)

    def test_script_text_has_crlf_lines(self):
        self.assertEqual(scripts.script_text(["fs0:", "reset -s"]), b"fs0:\r\nreset -s\r\n")


class StaleWork(unittest.TestCase):
    def test_only_folders_of_dead_rigs_go(self):
        with tempfile.TemporaryDirectory() as root:
            root = Path(root)
            # A process id that is not running: past the kernel's largest.
            dead = root / f"{process.WORK_PREFIX}4194999-x"
            alive = root / f"{process.WORK_PREFIX}{os.getpid()}-y"
            other = root / "brisel-rig-notapid"
            for folder in (dead, alive, other):
                folder.mkdir()
            process.remove_stale_work(root)
            self.assertEqual(sorted(p.name for p in root.iterdir()), sorted([alive.name, other.name]))

    def test_an_interrupt_during_the_removal_waits_until_the_folder_is_gone(self):
        work = process.make_work()
        for name in "abc":
            (work / name).write_bytes(b"x")
        removed = []

        def interrupted_rmtree(path, ignore_errors=False):
            os.kill(os.getpid(), signal.SIGINT)
            removed.append(path)
            real_rmtree(path, ignore_errors=ignore_errors)

        real_rmtree = process.shutil.rmtree
        with mock.patch.object(process.shutil, "rmtree", interrupted_rmtree), \
                self.assertRaises(KeyboardInterrupt):
            process.remove_work(work)
        self.assertEqual(removed, [work])
        self.assertFalse(work.exists())


    def test_an_interrupt_while_the_folder_is_made_leaves_none(self):
        with tempfile.TemporaryDirectory() as root:
            made = []

            def interrupted_mkdtemp(**options):
                os.kill(os.getpid(), signal.SIGINT)
                made.append(real_mkdtemp(dir=root, **options))
                return made[-1]

            real_mkdtemp = process.tempfile.mkdtemp
            with mock.patch.object(process.tempfile, "mkdtemp", interrupted_mkdtemp), \
                    self.assertRaises(KeyboardInterrupt):
                process.make_work()
            self.assertEqual(len(made), 1)
            self.assertEqual(os.listdir(root), [])

    def test_sockets_fit_their_address_whatever_the_temporary_folder(self):
        # A long TMPDIR with a comma in it: the socket goes to a short private folder, gone
        # with the work folder, and QEMU's option spells its path with the comma doubled.
        with tempfile.TemporaryDirectory() as root:
            for folder, short in [(Path(root) / "a,b", False), (Path(root) / ("a,b" * 40), True)]:
                with self.subTest(short=short):
                    folder.mkdir()
                    with mock.patch.dict(os.environ, TMPDIR=str(folder)), \
                            mock.patch.object(process.tempfile, "tempdir", None):
                        work = process.make_work()
                    try:
                        socket = command_line.qmp_socket(work)
                        self.assertLessEqual(len(os.fsencode(socket)), process.SOCKET_PATH_BYTES)
                        self.assertEqual(socket.parent != work, short)
                        self.assertEqual(socket.parent.stat().st_mode & 0o777, 0o700)
                        self.assertEqual(command_line.qmp_socket(work), socket)
                        self.assertEqual(command_line.qmp_options(socket)[1],
                                         f"unix:{str(socket).replace(',', ',,')},server=on,wait=off")
                    finally:
                        process.remove_work(work)
                    self.assertFalse(socket.parent.exists())

class EarlyStop(unittest.TestCase):
    # What a command does when stopped while it still imports the rig: the word a later
    # stop gives and 130, no traceback.
    STOPPED = "from rig import early; import os, time; early.guard(); os.kill(os.getpid(), {}); time.sleep(10)"

    def test_each_stop_signal(self):
        for signum in early.STOP_SIGNALS:
            with self.subTest(signal=signum.name):
                done = subprocess.run([sys.executable, "-c", self.STOPPED.format(int(signum))],
                                      capture_output=True, timeout=30)
                self.assertEqual((done.returncode, done.stderr), (130, b"brisel: interrupted\n"))


if __name__ == "__main__":
    unittest.main()

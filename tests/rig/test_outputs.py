"""Where an output lands: written whole, a link the user gave followed and its target
replaced (on this filesystem or another), a link in a folder of ours replaced itself and
never written through, a pipe or /dev/stdout written into; and every output of a command
that does not boot refused where it names one of its inputs."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

from rig.commands import check, lava
from rig.shell import stick
from rig.verdict.check_lines import new_key
from rig.errors import BadInput
from rig.paths import check_output, replace_whole
from test_check_lines import KEY, sealed
from test_stick import run_lines, shell_files

ROOT = Path(__file__).resolve().parents[2]
# Another filesystem than the temporary folder's, where this machine has one.
OTHER_FILESYSTEM = Path("/dev/shm")


def other_filesystem() -> Path | None:
    if not OTHER_FILESYSTEM.is_dir() or not os.access(OTHER_FILESYSTEM, os.W_OK):
        return None
    if os.stat(OTHER_FILESYSTEM).st_dev == os.stat(tempfile.gettempdir()).st_dev:
        return None
    return OTHER_FILESYSTEM


class Links(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.root = Path(self.folder.name)
        elsewhere = other_filesystem()
        self.far = Path(tempfile.mkdtemp(dir=elsewhere)) if elsewhere else None
        if self.far:
            self.addCleanup(shutil.rmtree, self.far)

    def link(self, name: str, target: Path) -> Path:
        path = self.root / name
        path.symlink_to(target)
        return path

    def test_outputs_and_links(self):
        old = b"last run's report"
        target = self.root / "target.xml"
        # (what, the output path, given by the user, the file that must hold the new data,
        # the file that must be left as it was)
        rows = [
            ("a new file", lambda: self.root / "new.xml", True, "new.xml", None),
            ("a link given, its target on this filesystem",
             lambda: self.link("given.xml", target), True, "target.xml", None),
            ("a link given whose target is not there yet",
             lambda: self.link("dangling.xml", self.root / "later.xml"), True, "later.xml", None),
            ("a link in a folder of ours", lambda: self.link("ours.fd", target), False,
             "ours.fd", "target.xml"),
        ]
        if self.far:
            rows.append(("a link given, its target on another filesystem",
                         lambda: self.link("far.xml", self.far / "report.xml"), True,
                         str(self.far / "report.xml"), None))
        for what, make, given, written, kept in rows:
            with self.subTest(what=what):
                target.write_bytes(old)
                if self.far:
                    (self.far / "report.xml").write_bytes(old)
                path = make()
                holder = (self.root / written) if not written.startswith("/") else Path(written)
                reader = open(holder, "rb") if holder.exists() else None
                replace_whole(path, b"this run's report", given=given)
                self.assertEqual(holder.read_bytes(), b"this run's report")
                if kept:
                    self.assertEqual((self.root / kept).read_bytes(), old)
                    self.assertFalse(path.is_symlink())
                else:
                    # The link given is left a link: the next run follows it again.
                    self.assertEqual(path.is_symlink(), written != path.name)
                if reader is not None:
                    # Replaced whole: a reader of the old file still reads the old one.
                    self.assertEqual(reader.read(), old)
                    reader.close()
                self.assertEqual([p.name for p in self.root.iterdir() if p.name.startswith(".")], [])
                path.unlink()

    def test_a_pipe_and_standard_output(self):
        fifo = self.root / "report.fifo"
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
        reader.start()
        # The reader opens the FIFO after a moment: a write that came first would find none.
        for _ in range(200):
            try:
                replace_whole(fifo, b"report", patience=5)
                break
            except OSError as error:
                self.assertIn("nothing reads that FIFO", error.strerror)
                threading.Event().wait(0.01)
        reader.join(10)
        self.assertEqual(got, [b"report"])
        with self.assertRaisesRegex(OSError, "nothing reads that FIFO"):
            replace_whole(fifo, b"report")
        # /dev/stdout of the command: a pipe, and a socket, which cannot be opened anew.
        write = ("import sys; from pathlib import Path; from rig.paths import replace_whole; "
                 "replace_whole(Path('/dev/stdout'), b'<report/>')")
        environment = dict(os.environ, PYTHONPATH=str(ROOT))
        piped = subprocess.run([sys.executable, "-c", write], capture_output=True, env=environment)
        self.assertEqual((piped.returncode, piped.stdout, piped.stderr), (0, b"<report/>", b""))
        ours, theirs = socket.socketpair()
        with ours, theirs:
            done = subprocess.run([sys.executable, "-c", write], stdout=theirs, env=environment)
            theirs.close()
            self.assertEqual((done.returncode, ours.recv(100)), (0, b"<report/>"))
        self.assertEqual(os.listdir(self.root), ["report.fifo"])


    def test_a_read_sticks_report_through_a_link_and_on_standard_output(self):
        mounted, key = stick_folder(self.root)
        where = self.far or self.root
        report = where / "report.xml"
        report.write_bytes(b"last run's report")
        link = self.link("report.xml", report)
        argv = ["--build-dir", str(self.root / "no-build"), "--read", str(mounted), "--key", str(key)]
        with _quiet():
            self.assertEqual(check.main([*argv, "--junit", str(link)]), 0)
        self.assertTrue(link.is_symlink())
        self.assertIn(b"<testsuites", report.read_bytes())
        shown = subprocess.run([sys.executable, str(ROOT / "rig/commands/check.py"), *argv, "--json",
                                "--junit", "/dev/stdout"], capture_output=True,
                               env=dict(os.environ, PYTHONPATH=str(ROOT)))
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn(b'"conformant": true', shown.stdout)
        self.assertIn(b"<testsuites", shown.stdout)


def stick_folder(root: Path) -> tuple[Path, Path]:
    """A stick's folder as a board left it, and its key file beside it."""
    mounted = root / "stick"
    mounted.mkdir()
    record = stick.Record(KEY, "ia32", "Print9Sample.efi")
    for name, data in shell_files(sealed(run_lines(), record.line_key)).items():
        (mounted / name).write_bytes(data)
    key = root / "stick.key"
    key.write_text(record.text())
    return mounted, key

class EveryOutputAgainstEveryInput(unittest.TestCase):
    """Each output a command writes, named as each of its inputs (the path itself, a link
    to it, a hard link to it), is refused before anything is written, the input intact."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.root = Path(self.folder.name)

    def names_of(self, path: Path) -> dict[str, Path]:
        link, hard = self.root / f"link-{path.name}", self.root / f"hard-{path.name}"
        link.symlink_to(path)
        os.link(path, hard)
        return {"itself": path, "a link to it": link, "a hard link to it": hard}

    def test_lava_folder(self):
        inputs = {"provider": "p.efi", "firmware code file": "c.fd", "firmware variable store": "v.fd",
                  "tool's own ia32 image Brisel": "Brisel.efi"}
        for what, name in inputs.items():
            for output in (lava.JOB, lava.DEVICE, lava.DISK, lava.CODE, lava.VARS, lava.UBOOT):
                for how in ("itself", "a link to it", "a hard link to it"):
                    with self.subTest(input=what, output=output, how=how):
                        out = self.root / f"{name}-{output}-{how.replace(' ', '-')}"
                        out.mkdir()
                        given = self.root / name
                        given.write_bytes(b"input")
                        placed = out / output
                        if how == "itself":
                            given = placed
                            given.write_bytes(b"input")
                        elif how == "a link to it":
                            placed.symlink_to(given)
                        else:
                            os.link(given, placed)
                        with self.assertRaisesRegex(BadInput, f"--out .* is the {what}: it would be overwritten"):
                            lava.check_folder(out, {what: given})
                        self.assertEqual(given.read_bytes(), b"input")

    def test_read_report_over_the_stick_or_its_key(self):
        mounted, key = stick_folder(self.root)
        image = self.root / "stick.img"
        image.write_bytes(b"stick")
        image_key = stick.key_path(image)
        image_key.write_text(stick.Record(new_key(), "ia32", None).text())
        cases = []
        for label, given in (("stick", image), ("key file", image_key)):
            cases += [(label, image, None, path) for path in self.names_of(given).values()]
        cases += [("key file", mounted, key, path) for path in self.names_of(key).values()]
        cases.append(("stick", mounted / "check.txt", key, mounted / "check.txt"))
        for what, read, key_file, report in cases:
            with self.subTest(what=what, report=report):
                before = {path: path.read_bytes() for path in (image, image_key, key, mounted / "check.txt")}
                argv = ["--build-dir", str(self.root / "no-build"), "--read", str(read),
                        "--junit", str(report)] + (["--key", str(key_file)] if key_file else [])
                with _quiet():
                    status = check.main(argv)
                self.assertEqual(status, 2)
                self.assertEqual({path: path.read_bytes() for path in before}, before)

    def test_check_output_refuses_each_name_of_an_input(self):
        given = self.root / "vars.fd"
        given.write_bytes(b"store")
        for how, path in self.names_of(given).items():
            with self.subTest(how=how):
                with self.assertRaisesRegex(BadInput, "is the firmware variable store"):
                    check_output(path, "--junit", {"firmware variable store": given})


class _quiet:
    """stderr of a command run in this process, kept off the test's output."""

    def __enter__(self):
        self.saved = os.dup(2)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)


if __name__ == "__main__":
    unittest.main()

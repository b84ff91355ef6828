"""What came back from a stick, judged on the host: the checker's transcript as the shell
wrote it (UCS-2, CR LF) in a folder or a FAT image, or on a serial console log, verified
under the stick's key; a transcript missing, cut short, of another key or merely forged is
no verdict. Also the key file the rig keeps, and the several-providers helpers."""
import sys

sys.dont_write_bytecode = True

import io  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import unittest  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))

from rig import batch, command, disk  # noqa: E402
from rig.arch import ARCHES  # noqa: E402
from rig.commands import check  # noqa: E402
from rig.errors import BadInput, RigError  # noqa: E402
from rig.shell import stick  # noqa: E402
from rig.verdict.check_lines import CHECKS  # noqa: E402
from rig.verdict.report import Report  # noqa: E402
from fat_image import fat_image  # noqa: E402
from test_check_lines import KEY, OTHER_KEY, sealed  # noqa: E402

IA32 = ARCHES["ia32"]


def run_lines(failing: str | None = None) -> list[str]:
    texts = ['P9C CALL 1 BufferSize=64 Value=200 Format="%d"']
    for name in CHECKS:
        if name == failing:
            texts.append(f"P9C CHECK {name} fail 1 gave \"x\"")
        elif name == "buffer-size-unit":
            texts.append(f"P9C CHECK {name} info - characters")
        elif name == "probe":
            texts.append('P9C CHECK probe pass - the probe\'s call left "200"')
        else:
            texts.append(f"P9C CHECK {name} pass -")
    return [*texts, f"P9C END {'fail' if failing else 'pass'}"]


def ucs2(text: str) -> bytes:
    return b"\xff\xfe" + text.encode("utf-16-le")


def shell_files(lines: list[str], checker_status: str = "0x0") -> dict[str, bytes]:
    return {"load.txt": ucs2("0x0\r\n"), "check.txt": ucs2("".join(f"{line}\r\n" for line in lines)),
            "checkst.txt": ucs2(f"{checker_status}\r\n"),
            "probe.txt": ucs2("Find Print9Protocol.\r\n200\r\n"), "probest.txt": ucs2("0x0\r\n")}


class Reading(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def mounted(self, files: dict[str, bytes]) -> Path:
        path = self.root / "mounted"
        path.mkdir(exist_ok=True)
        for name, data in files.items():
            (path / name.upper()).write_bytes(data)   # a FAT folder may show names in capitals
        return path

    def verdict(self, path: Path, key: bytes = KEY) -> Report:
        return stick.verdict(stick.read(path, key), IA32)

    def test_the_same_verdict_from_a_folder_an_image_and_a_console_log(self):
        lines = sealed(run_lines("decimal"))
        folder = self.mounted(shell_files(lines, "0x8000000F"))
        image = self.root / "stick.img"
        disk.make(image, shell_files(lines, "0x8000000F"))
        log = self.root / "serial.log"
        log.write_bytes(b"\x1b[2J" + b"".join(f"{line}\r\n".encode() for line in ["FS0:\\> type check.txt", *lines]))
        for path in (folder, image, log):
            with self.subTest(path=path.name):
                report = self.verdict(path)
                self.assertFalse(report.conformant)
                self.assertEqual(report.failed(), ["decimal"])
                self.assertEqual([row.name for row in report.checks], list(CHECKS))
        probe_row = self.verdict(folder).checks[CHECKS.index("probe")]
        self.assertEqual(probe_row, check.Check("probe", "pass", 'Brisel.efi printed "200"'))

    def test_no_verdict(self):
        good = sealed(run_lines())
        cases = [
            ("missing", {k: v for k, v in shell_files(good).items() if k != "check.txt"}, KEY, "holds no check.txt"),
            ("cut short", shell_files(good[:len(good) // 2]), KEY, "cut short"),
            ("another stick's key", shell_files(good), OTHER_KEY, "none verifies"),
            ("forged, untagged", shell_files(run_lines()), KEY, "none verifies"),
            ("status disagrees", shell_files(good, "0x8000000F"), KEY, "disagrees"),
            ("not loaded", {**shell_files(good), "load.txt": ucs2("0x7\r\n")}, KEY, "did not load"),
            ("not UCS-2", {**shell_files(good), "check.txt": b"P9C END pass\r\n"}, KEY, "UCS-2"),
        ]
        for what, files, key, message in cases:
            with self.subTest(what=what):
                path = self.root / what.replace(" ", "-").replace("'", "")
                path.mkdir()
                for name, data in files.items():
                    (path / name).write_bytes(data)
                with self.assertRaisesRegex(RigError, message):
                    self.verdict(path, key)

    def test_a_console_log_without_the_transcript(self):
        log = self.root / "serial.log"
        log.write_bytes(b"UEFI Interactive Shell v2.2\r\nFS0:\\> Print9Check.efi %p9ckey% > check.txt\r\n")
        with self.assertRaisesRegex(RigError, "never returned"):
            self.verdict(log)



SECRET = b"root:$6$not-for-anyone:19000:0:99999:7:::\n"
class ReadInputs(unittest.TestCase):
    """check --read of what a careless user or a hostile provider brings back: its status,
    what it says, and that it shows no byte of a file that is not the stick's and writes
    nothing beside the input."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.root = Path(self.folder.name)
        self.record = stick.Record(KEY, "ia32", "Print9Sample.efi")
        self.secret = self.root / "shadow"
        self.secret.write_bytes(SECRET)

    def files(self, failing: str | None = None, **changed: bytes | None) -> dict[str, bytes]:
        status = "0x8000000F" if failing else "0x0"
        files = {**shell_files(sealed(run_lines(failing), self.record.line_key), status), **changed}
        return {name: data for name, data in files.items() if data is not None}

    def key_file(self, text: str | dict, name: str = "stick.key") -> Path:
        path = self.root / name
        path.write_text(text if isinstance(text, str) else json.dumps(text))
        return path

    def folder_of(self, files: dict[str, bytes], links: dict[str, Path] = {}) -> Path:
        path = Path(tempfile.mkdtemp(dir=self.root))
        for name, data in files.items():
            (path / name).write_bytes(data)
        for name, target in links.items():
            (path / name).symlink_to(target)
        return path

    def run_check(self, read: Path, key: Path) -> tuple[int, str, dict]:
        argv = ["--build-dir", str(self.root / "no-build"), "--read", str(read), "--key", str(key), "--json"]
        shown = subprocess.run([sys.executable, str(ROOT / "rig/commands/check.py"), *argv],
                               capture_output=True, env=dict(os.environ, PYTHONPATH=str(ROOT)), timeout=60)
        return shown.returncode, shown.stderr.decode(errors="replace"), json.loads(shown.stdout or b"{}")

    def test_read_inputs(self):
        good = self.key_file(self.record.text())
        fields = json.loads(self.record.text())
        image = lambda name, **options: fat_image(self.root / name, self.files(), **options)  # noqa: E731
        rows = [
            # (what, --read, --key, status, what stderr says, the architecture and provider
            # reported)
            ("a FAT32 stick", lambda: image("fat32.img", fat32=True), good, 0, "", ("ia32", "Print9Sample.efi")),
            ("a FAT16 stick in an MBR partition", lambda: image("mbr16.img", table="mbr"), good, 0, "", None),
            ("a FAT32 stick in an MBR partition", lambda: image("mbr32.img", fat32=True, table="mbr"), good, 0, "", None),
            ("a FAT32 stick in a GPT partition", lambda: image("gpt.img", fat32=True, table="gpt"), good, 0, "", None),
            ("a failing stick, FAT32", lambda: fat_image(self.root / "f.img", self.files("bounds"), fat32=True),
             good, 3, "", None),
            ("the key's architecture changed", lambda: self.folder_of(self.files()),
             self.key_file({**fields, "arch": "x64"}, "x64.key"), 1, "none verifies", ("x64", "Print9Sample.efi")),
            ("the key's provider changed", lambda: self.folder_of(self.files()),
             self.key_file({**fields, "provider": "Other.efi"}, "other.key"), 1, "none verifies", None),
            ("a provider that is a number", lambda: self.folder_of(self.files()),
             self.key_file({**fields, "provider": 5}, "five.key"), 2, "not a stick's key file", None),
            ("a provider that is a list", lambda: self.folder_of(self.files()),
             self.key_file({**fields, "provider": ["a"]}, "list.key"), 2, "not a stick's key file", None),
            ("a key of an earlier version", lambda: self.folder_of(self.files()),
             self.key_file({k: v for k, v in fields.items() if k != "format"}, "old.key"), 2,
             "earlier version", None),
            ("a key file that never ends", lambda: self.folder_of(self.files()), Path("/dev/zero"), 2,
             "is not a file", None),
            ("a key file far too long", lambda: self.folder_of(self.files()),
             self.key_file(" " * stick.RECORD_BYTES + self.record.text(), "long.key"), 2, "larger than", None),
            ("no checker status", lambda: self.folder_of(self.files(**{"checkst.txt": None})), good, 1,
             "holds no checkst.txt", None),
            ("no checker status on an image", lambda: fat_image(self.root / "nost.img",
                                                                self.files(**{"checkst.txt": None})),
             good, 1, "holds no checkst.txt", None),
            ("the transcript a link to a secret", lambda: self.folder_of(
                self.files(**{"check.txt": None}), {"check.txt": self.secret}), good, 2, "is a link", None),
            ("a status file that is no status", lambda: self.folder_of(self.files(**{"checkst.txt": SECRET})),
             good, 1, "not the shell's UCS-2 text", None),
            ("a status in UCS-2 that is no status", lambda: self.folder_of(
                self.files(**{"checkst.txt": ucs2(SECRET.decode())})), good, 1, "holds no status", None),
            ("a transcript larger than a stick holds", lambda: self.folder_of(
                self.files(**{"check.txt": b"\xff\xfe" + bytes(stick.FILE_BYTES)})), good, 2, "larger than", None),
            ("a device to read", lambda: Path("/dev/zero"), good, 2, "neither a file nor a folder", None),
        ]
        for what, read, key, status, said, named in rows:
            with self.subTest(what=what):
                path = read()
                around = sorted(os.listdir(path.parent))
                got, stderr, shown = self.run_check(path, key)
                self.assertEqual(got, status, stderr)
                self.assertIn(said, stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertNotIn("not-for-anyone", stderr + json.dumps(shown))
                self.assertEqual(sorted(os.listdir(path.parent)), around)
                if named is not None:
                    self.assertEqual((shown["arch"], shown["provider"]), named)


class Record(unittest.TestCase):
    def test_written_for_its_owner_alone_and_read_back(self):
        with tempfile.TemporaryDirectory() as folder:
            target = Path(folder) / "stick.img"
            record = stick.Record(KEY, "aarch64", "Print9Sample.efi")
            keep = stick.write(target, {"a.txt": b"x"}, record)
            self.assertEqual(keep, Path(folder) / "stick.img.key")
            self.assertEqual(stat.S_IMODE(keep.stat().st_mode), 0o600)
            self.assertEqual(stick.Record.read(keep), record)
            self.assertTrue(target.is_file())
            self.assertEqual(sorted(os.listdir(folder)), ["stick.img", "stick.img.key"])

    def test_a_bad_key_file_is_bad_input(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "k"
            for text in ("", "{}", json.dumps({"key": "00", "arch": "ia32"}), "not json"):
                with self.subTest(text=text):
                    path.write_text(text)
                    with self.assertRaisesRegex(BadInput, "not a stick's key file"):
                        stick.Record.read(path)
            with self.assertRaisesRegex(BadInput, "is missing"):
                stick.Record.read(Path(folder) / "none")


class Several(unittest.TestCase):
    def test_worst_status(self):
        # A status the README does not list (a check killed by a signal) is no verdict.
        for statuses, worst in (([0, 0], 0), ([0, 3, 0], 3), ([3, 1], 1), ([1, 2, 3], 2), ([2, 130], 130),
                                ([0, -9], 1), ([3, 247], 1), ([-9, 2], 2)):
            with self.subTest(statuses=statuses):
                self.assertEqual(command.worst_status(statuses), worst)

    def test_providers_from_files_and_folders(self):
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            (root / "set").mkdir()
            for name in ("b.efi", "A.EFI", "notes.txt"):
                (root / "set" / name).write_bytes(b"")
            (root / "set" / "dir.efi").mkdir()
            single = root / "one.efi"
            single.write_bytes(b"")
            self.assertEqual(batch.providers([single, root / "set", root / "set" / "b.efi"]),
                             [single, root / "set" / "A.EFI", root / "set" / "b.efi"])
            (root / "empty").mkdir()
            with self.assertRaisesRegex(BadInput, "holds no .efi"):
                batch.providers([root / "empty"])

    def test_each_checks_lines_whole_under_its_name(self):
        out = io.StringIO()
        prefixed = batch.Prefixed(out)
        ready = threading.Barrier(2)

        def check(name: str) -> None:
            prefixed.named(name)
            ready.wait()
            for number in range(200):
                prefixed.write(f"{name} li")
                prefixed.write(f"ne {number}\nnext")
                prefixed.write(f" {number}\n")
            prefixed.write("cut")
            prefixed.finish()

        threads = [threading.Thread(target=check, args=(name,)) for name in ("a.efi", "b.efi")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        prefixed.write("the command's own\n")
        lines = out.getvalue().splitlines()
        for name in ("a.efi", "b.efi"):
            expected = [f"[{name}] {text}" for number in range(200)
                        for text in (f"{name} line {number}", f"next {number}")] + [f"[{name}] cut"]
            self.assertEqual([line for line in lines if line.startswith(f"[{name}]")], expected)
        self.assertEqual(lines[-1], "the command's own")
        self.assertEqual(len(lines), 2 * 401 + 1)


if __name__ == "__main__":
    unittest.main()

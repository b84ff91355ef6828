"""What came back from a stick, judged on the host: the checker's transcript as the shell
wrote it (UCS-2, CR LF) in a folder or a FAT image, or on a serial console log, verified
under the stick's key; a transcript missing, cut short, of another key or merely forged is
no verdict. Also the key file the rig keeps, and the several-providers helpers."""
import sys

sys.dont_write_bytecode = True

import json  # noqa: E402
import os  # noqa: E402
import stat  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from rig import batch  # noqa: E402
from rig.commands import check  # noqa: E402
from rig.machine import disk  # noqa: E402
from rig.shell import stick  # noqa: E402
from rig.arch import ARCHES  # noqa: E402
from rig.verdict.check_lines import CHECKS  # noqa: E402
from rig.errors import BadInput, RigError  # noqa: E402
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

    def verdict(self, path: Path, key: bytes = KEY) -> check.Report:
        return check.stick_verdict(stick.read(path, key), IA32)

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
        for statuses, worst in (([0, 0], 0), ([0, 3, 0], 3), ([3, 1], 1), ([1, 2, 3], 2), ([2, 130], 130)):
            with self.subTest(statuses=statuses):
                self.assertEqual(batch.worst(statuses), worst)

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

    def test_each_check_gets_the_options_given_and_nothing_of_the_report(self):
        options = check.parse(["--build-dir", "/b", "--arch", "x64", "--timeout", "30", "--fresh",
                               "--provider", "a.efi", "--provider", "b.efi", "--json", "--junit", "r.xml"])
        self.assertEqual(check.passed_on(options),
                         ["--build-dir", "/b", "--arch", "x64", "--timeout", "30.0", "--fresh"])


if __name__ == "__main__":
    unittest.main()

"""The lava command's files without LAVA: the YAML it writes reads back as the same data
whatever text it holds, the test-case patterns take the checker's tagged lines and the
script's own and nothing that merely looks like them, and DIR is refused where the job
could not name it or would write over an input; the job's store is the booted one, or the
chosen one with a warning where that cannot be made."""
import re
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from rig import cache, command, lava_job
from rig.arch import ARCHES
from rig.commands import lava
from rig.errors import BadInput, BootFailed, RigError
from rig.shell import scripts
from rig.machine import machine_state
from rig.verdict.check_lines import line_tag

try:
    import yaml
except ImportError:   # lava-dispatcher brings it; without it only the YAML round trip skips
    yaml = None


class Yaml(unittest.TestCase):
    @unittest.skipIf(yaml is None, "python3-yaml is not installed")
    def test_reads_back_as_written(self):
        hostile = ['a: b', '- x', '"quoted" \\ back', "#comment", "{x: 1}", "yes", "null", "1.5",
                   "tab\tcr\rnl\n", "\x00\x1b[2J", "é \U0001F600", r"\ud83d\ude00 \\ud83d\ude00", "\\\U0001F600", "&anchor *alias !tag", "%d%%"]
        for text in hostile:
            with self.subTest(text=text):
                data = {"job_name": text, "list": [text, {"k": text}, [], {}], text: [1, None, True]}
                self.assertEqual(yaml.safe_load(lava_job.yaml_text(data)), data)

    @unittest.skipIf(yaml is None, "python3-yaml is not installed")
    def test_job_and_device_read_back(self):
        arch = ARCHES["aarch64"]
        job = lava_job.job(arch, Path("/lab/job"), "Print9Sample.efi", True, 90.5)
        self.assertEqual(yaml.safe_load(lava_job.yaml_text(job)), job)
        self.assertEqual(job["context"]["arch"], "arm64")
        deploy = job["actions"][0]["deploy"]["images"]
        self.assertEqual(deploy["disk"]["url"], "file:///lab/job/disk.img")
        self.assertIn("{disk}", deploy["disk"]["image_arg"])
        device = yaml.safe_load(lava_job.yaml_text(lava_job.device(arch)))
        options = device["actions"]["boot"]["methods"]["qemu"]["parameters"]["options"]
        self.assertIn("-machine virt", options)
        self.assertIn("-boot menu=on,splash-time=0", options)


class Patterns(unittest.TestCase):
    KEY = bytes(range(32))

    def tagged(self, text: str) -> str:
        return f"{text} {line_tag(self.KEY, 3, '0' * 16, text)}\r\n"

    def test_checker_lines_and_nothing_like_them(self):
        pattern = re.compile(lava_job.check_pattern())
        cases = [
            (self.tagged("P9C CHECK bounds fail 8 wrote CHAR16 2 of a BufferSize 1 buffer"), ("bounds", "fail")),
            (self.tagged("P9C CHECK buffer-size-unit info - characters"), ("buffer-size-unit", "info")),
            (self.tagged("P9C CHECK probe skipped -"), ("probe", "skipped")),
            ("P9C CHECK decimal pass -\r\n", None),                  # untagged: not the checker's
            (self.tagged("P9C CHECK decimal maybe -"), None),
            (self.tagged("P9C CHECK made-up pass -"), None),
            ("P9C CHECK decimal pass - 0123\r\n", None),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                match = pattern.search(line)
                self.assertEqual(None if match is None else (match["test_case_id"], match["result"]),
                                 expected)

    def test_the_scripts_own_cases(self):
        pattern = re.compile(lava_job.case_pattern())
        script = lava_job.script("Brisel.efi", provider=True, connect=False, key=None)
        echoed = [line.strip()[len("echo "):] + "\r" for line in script if line.strip().startswith(f"echo {lava_job.CASE}")]
        self.assertEqual([(m["test_case_id"], m["result"]) for m in map(pattern.search, echoed)],
                         [("load", "pass"), ("load", "fail"), ("probe", "pass"), ("probe", "fail")])

    def test_the_key_never_shows_on_the_console(self):
        # The key is in the job's key file alone, which the checker deletes.
        script = lava_job.script("Print9Check.efi", provider=False, connect=False, key=self.KEY)
        self.assertEqual([line for line in script if self.KEY.hex() in line.lower()], [])
        self.assertIn(f"Print9Check.efi -k {scripts.KEY_FILE}", script)
        self.assertEqual(script[0], "@echo -off")


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def test_refusals(self):
        (self.root / "file").write_text("")
        (self.root / "job").mkdir()
        store = self.root / "job" / "vars.fd"
        store.write_text("")
        cases = [(self.root / "with space", "splits QEMU's command line"),
                 (self.root / "a,b", "splits QEMU's command line"),
                 (self.root / "file", "is not a directory"),
                 (self.root / "gone" / "job", "no such directory"),
                 (self.root / "job", "is the firmware variable store")]
        for out, message in cases:
            with self.subTest(out=out):
                with self.assertRaisesRegex(BadInput, message):
                    lava.check_folder(out, {"firmware variable store": store})

    def test_a_new_folder_is_fine(self):
        self.assertEqual(lava.check_folder(self.root / "new", {}), self.root / "new")


class Store(unittest.TestCase):
    SETUP = command.BootSetup(ARCHES["ia32"], Path("/a.efi"), None, Path("/code.fd"),
                              Path("/lab/my-vars.fd"), 60)

    def test_the_booted_store_when_it_can_be_made(self):
        with mock.patch.object(machine_state.SavedMachine, "of"), \
                mock.patch.object(machine_state, "booted_store", return_value=Path("/cache/x.vars")), \
                mock.patch.object(command, "say") as say:
            self.assertEqual(lava_job.job_store(self.SETUP, 60), Path("/cache/x.vars"))
        say.assert_not_called()

    def test_the_chosen_store_with_a_warning_when_it_cannot(self):
        # No QEMU here (a job written for a lab elsewhere), no cache folder, a firmware that
        # does not boot here.
        for knowing, making in ((RigError("qemu-system-i386 not found"), None),
                                (None, machine_state.StateError(cache.NO_CACHE_FOLDER)),
                                (None, BootFailed("the firmware started no shell", b""))):
            failure = knowing or making
            with self.subTest(failure=failure), \
                    mock.patch.object(machine_state.SavedMachine, "of", side_effect=knowing), \
                    mock.patch.object(machine_state, "booted_store", side_effect=making), \
                    mock.patch.object(command, "say") as say:
                self.assertEqual(lava_job.job_store(self.SETUP, 60), self.SETUP.vars)
                message = say.call_args.args[0]
                self.assertTrue(message.startswith(f"warning: {failure}; vars.fd is my-vars.fd "
                                                   "as it is"), message)


if __name__ == "__main__":
    unittest.main()

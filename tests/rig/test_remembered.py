"""Facts remembered by file identity: kept while the files stay as they were, learned again
once one is written or replaced, never a failure."""
import os
import sys
import tempfile
import unittest
from pathlib import Path

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from rig.remembered import FILE_NAME, Facts  # noqa: E402


class Remembered(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp())
        self.addCleanup(lambda: [path.unlink() for path in self.folder.iterdir()] and None)
        self.file = self.folder / "code.fd"
        self.file.write_bytes(b"one")
        self.learned = 0

    def learn(self):
        self.learned += 1
        return self.file.read_text()

    def get(self, facts=None):
        return (facts or Facts(self.folder, settled_after=0)).get("text", [self.file], self.learn)

    def test_kept_across_runs_while_the_file_stays(self):
        self.assertEqual([self.get(), self.get()], ["one", "one"])
        self.assertEqual(self.learned, 1)

    def test_learned_again_once_written_or_replaced(self):
        self.get()
        self.file.write_bytes(b"three")
        self.assertEqual(self.get(), "three")
        other = self.folder / "other"
        other.write_bytes(b"six")
        os.replace(other, self.file)
        self.assertEqual(self.get(), "six")
        self.assertEqual(self.learned, 3)

    def test_a_file_changed_just_now_is_not_remembered(self):
        # A rewrite of the same size in the same tick of the clock would not show.
        facts = Facts(self.folder)
        self.assertEqual([self.get(facts), self.get(facts)], ["one", "one"])
        self.assertEqual(self.learned, 2)

    def test_a_failure_is_not_remembered(self):
        def fail():
            raise ValueError("no")
        facts = Facts(self.folder, settled_after=0)
        with self.assertRaises(ValueError):
            facts.get("text", [self.file], fail)
        self.assertEqual(self.get(facts), "one")

    def test_an_unreadable_record_is_started_afresh(self):
        for text in ("{", "[]", '{"format": 0, "facts": {}}', '{"format": 1, "facts": []}'):
            with self.subTest(text=text):
                (self.folder / FILE_NAME).write_text(text)
                self.learned = 0
                self.assertEqual(self.get(), "one")
                self.assertEqual(self.learned, 1)
        self.assertEqual([path.name for path in self.folder.iterdir() if path.name.endswith(".tmp")], [])


if __name__ == "__main__":
    unittest.main()

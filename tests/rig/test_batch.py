"""The providers a check is given: a folder stands for its .efi files, but a debug copy
beside its image (X.debug.efi next to X.efi) names X's functions and is no provider."""
import tempfile
import unittest
from pathlib import Path

from rig import batch


class Providers(unittest.TestCase):
    def test_folder(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            for file in ["b.efi", "a.efi", "a.debug.efi", "lone.debug.efi", "B.DEBUG.EFI", "notes.txt"]:
                (folder / file).write_bytes(b"")
            (folder / "sub.efi").mkdir()
            # A copy without its image is all there is of it: a provider as given.
            self.assertEqual([path.name for path in batch.providers([folder])],
                             ["a.efi", "b.efi", "lone.debug.efi"])
            # Named one by one, a debug copy is what the user asked for.
            self.assertEqual(batch.providers([folder / "a.debug.efi", folder / "a.efi"]),
                             [folder / "a.debug.efi", folder / "a.efi"])


if __name__ == "__main__":
    unittest.main()

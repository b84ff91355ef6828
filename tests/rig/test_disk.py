"""The FAT disk holds whatever files a boot needs, however large, and reads them back."""
import re
import tempfile
import unittest
from pathlib import Path

from rig import disk


class Disk(unittest.TestCase):
    def test_sized_to_its_files(self):
        for size in (3000, 2 << 20, 40 << 20):
            with self.subTest(size=size), tempfile.TemporaryDirectory() as root:
                image = Path(root) / "disk.img"
                provider = bytes(range(256)) * (size // 256)
                disk.make(image, {"provider.efi": provider, "EFI/BOOT/BOOTIA32.EFI": b"probe",
                                  "startup.nsh": b"fs0:\r\n"})
                self.assertEqual(disk.read(image, ["provider.efi", "startup.nsh", "none.txt"]),
                                 {"provider.efi": provider, "startup.nsh": b"fs0:\r\n",
                                  "none.txt": None})

    def test_a_full_disk_is_told(self):
        # What the shell leaves when a redirection fills the volume: the file cut, no word.
        with tempfile.TemporaryDirectory() as root:
            image = Path(root) / "disk.img"
            disk.make(image, {"startup.nsh": b"fs0:\r\n"})
            room = disk.free_bytes(image)
            self.assertGreater(room, disk.OUTPUT_ROOM)
            (Path(root) / "out.txt").write_bytes(bytes(room - 1000))
            copied = disk._mtools("mcopy", "-i", str(image), str(Path(root) / "out.txt"), "::")
            self.assertEqual(copied.returncode, 0, copied.stderr)
            self.assertLess(disk.free_bytes(image), disk.FULL_BYTES)

    def test_two_reads_of_one_image_at_once(self):
        with tempfile.TemporaryDirectory() as root:
            image = Path(root) / "stick.img"
            disk.make(image, {"check.txt": b"transcript"})
            # What the other read has made beside the image by now.
            other = Path(root) / "stick.img.out"
            other.mkdir()
            self.assertEqual(disk.read(image, ["check.txt"]), {"check.txt": b"transcript"})
            self.assertEqual([path.name for path in Path(root).iterdir() if path != image], [other.name])

    def test_room_for_what_the_shell_writes(self):
        # A provider may print a megabyte into the probe's output: the disk keeps room.
        with tempfile.TemporaryDirectory() as root:
            image = Path(root) / "disk.img"
            disk.make(image, {"provider.efi": bytes(3 << 20), "startup.nsh": b"fs0:\r\n"})
            listing = disk._mtools("mdir", "-i", str(image), "::").stdout.decode()
            free = int(re.search(r"([\d ]+) bytes free", listing).group(1).replace(" ", ""))
            self.assertGreaterEqual(free, disk.OUTPUT_ROOM)

    def test_boot_disks_mount_quickly(self):
        # The firmware mounts a FAT12 volume with far less to zero than a FAT16 one: a boot's
        # disk is FAT12 while its size allows, its room for the shell's output kept.
        with tempfile.TemporaryDirectory() as root:
            image = Path(root) / "disk.img"
            for files, kind in (({"provider.efi": bytes(3 << 20)}, b"FAT12   "),
                                ({"provider.efi": bytes(40 << 20)}, b"FAT16   ")):
                with self.subTest(kind=kind):
                    disk.make(image, files, quick_mount=True)
                    with image.open("rb") as file:
                        self.assertEqual(file.read(62)[54:], kind)
                    self.assertEqual(disk.read(image, ["provider.efi"]), files)
                    listing = disk._mtools("mdir", "-i", str(image), "::").stdout.decode()
                    free = int(re.search(r"([\d ]+) bytes free", listing).group(1).replace(" ", ""))
                    self.assertGreaterEqual(free, disk.OUTPUT_ROOM)

    def test_one_size_for_every_small_payload(self):
        # The saved machine knows its blank disk's size: a run's disk must match it.
        with tempfile.TemporaryDirectory() as root:
            sizes = set()
            for files in ({}, {"provider.efi": bytes(3 << 20), "Brisel.efi": b"probe"}):
                image = Path(root) / "disk.img"
                disk.make(image, files)
                sizes.add(image.stat().st_size)
            self.assertEqual(sizes, {disk.STANDARD_SIZE})


if __name__ == "__main__":
    unittest.main()

"""The checks on the user's files before any boot: flash files that cannot be what they are
given as, and outputs that would land on an input or nowhere."""
import os
import tempfile
import unittest
import uuid
from pathlib import Path

from rig.machine import flash
from rig.arch import ARCHES
from rig.errors import BadInput
from rig.paths import check_file, check_output

CODE_VOLUME = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
VARIABLE_VOLUME = uuid.UUID("FFF12B8D-7696-4C8B-A985-2747075B4F50")


def volume(guid: uuid.UUID) -> bytes:
    header = bytearray(0x48)
    header[0x10:0x20] = guid.bytes_le
    header[0x28:0x2C] = b"_FVH"
    return bytes(header)


def x86_code(size: int = 64 << 10) -> bytes:
    body = volume(CODE_VOLUME)
    top = b"\x90\x90\xe9\x5b\xff" + bytes(7) + b"VTF\0" + b"\x90" * 16
    return body + bytes(size - len(body) - len(top)) + top


def te_code(machine: int, size: int = 64 << 10) -> bytes:
    """Code as AArch64 and ARM builds lay it out: a volume, then TE images of `machine`."""
    te = b"VZ" + machine.to_bytes(2, "little")
    body = bytes(4096) + volume(CODE_VOLUME) + te
    return body + bytes(size - len(body))


def aarch64_code() -> bytes:
    return te_code(0xAA64)


def arm_code() -> bytes:
    return te_code(0x1C2)


def store(size: int = 16 << 10) -> bytes:
    body = volume(VARIABLE_VOLUME)
    return body + bytes(size - len(body))


class Flash(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def file(self, name: str, data: bytes) -> Path:
        path = self.root / name
        path.write_bytes(data)
        return path

    CASES = [
        # (arch, code, vars, the refusal, or None for a pass)
        ("ia32", x86_code(), store(), None),
        ("x64", x86_code(), store(), None),
        ("aarch64", aarch64_code(), bytes(8192), None),
        ("ia32", store(), store(), "code file .* is a variable store: were --code and --vars swapped"),
        ("x64", x86_code(), x86_code(), "variable store .* holds firmware code: were --code and --vars swapped"),
        ("ia32", aarch64_code(), store(), "built for aarch64, not x86 as --arch ia32 needs"),
        ("aarch64", x86_code(), bytes(8192), "built for x86, not aarch64 as --arch aarch64 needs"),
        ("arm", arm_code(), bytes(8192), None),
        ("arm", aarch64_code(), bytes(8192), "built for aarch64, not arm as --arch arm needs"),
        ("aarch64", arm_code(), bytes(8192), "built for arm, not aarch64 as --arch aarch64 needs"),
        ("ia32", bytes(64 << 10), store(), "holds no firmware volume"),
        ("x64", x86_code()[:-1], store(), "is 65535 bytes: QEMU takes flash files in whole 4 KiB sectors"),
        ("ia32", b"", store(), "is 0 bytes"),
        ("aarch64", aarch64_code(), bytes((64 << 20) + 1), "more than the 64 MiB flash"),
    ]

    def test_check_flash(self):
        for arch, code, vars, refusal in self.CASES:
            with self.subTest(arch=arch, refusal=refusal):
                code_file, vars_file = self.file("code.fd", code), self.file("vars.fd", vars)
                if refusal is None:
                    flash.check_flash(ARCHES[arch], code_file, vars_file)
                else:
                    with self.assertRaisesRegex(BadInput, refusal):
                        flash.check_flash(ARCHES[arch], code_file, vars_file)

    def test_fit_flash_pads_a_copy_never_the_file(self):
        given = self.file("short.fd", b"\x01" * 4096)
        copy = self.root / "copy.fd"
        attached = flash.fit_flash(ARCHES["aarch64"], given, copy)
        self.assertEqual((attached, copy.stat().st_size, given.stat().st_size),
                         (copy, 64 << 20, 4096))
        self.assertEqual(flash.fit_flash(ARCHES["ia32"], given, copy), given)


class Outputs(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)
        self.provider = self.root / "provider.efi"
        self.provider.write_bytes(b"driver")
        self.inputs = {"provider": self.provider}

    def tearDown(self):
        self.folder.cleanup()

    def test_refusals(self):
        (self.root / "folder").mkdir()
        (self.root / "link.efi").symlink_to(self.provider)
        os.link(self.provider, self.root / "hard.efi")
        cases = [
            (self.provider, "is the provider: it would be overwritten"),
            (self.root / "link.efi", "is the provider"),
            # Another name for the same inode: the paths differ, the file is one.
            (self.root / "hard.efi", "is the provider"),
            (self.root / "sub" / ".." / "provider.efi", "is the provider"),
            (self.root / "missing" / "log.txt", "no such directory"),
            (self.root / "folder", "is a directory"),
        ]
        for target, refusal in cases:
            with self.subTest(target=target):
                with self.assertRaisesRegex(BadInput, refusal):
                    check_output(target, "--serial-log", self.inputs)

    def test_a_new_file_in_a_folder_is_fine(self):
        target = self.root / "serial.log"
        self.assertEqual(check_output(target, "--serial-log", self.inputs), target)
        self.assertFalse(target.exists())

    def test_check_file(self):
        (self.root / "folder").mkdir()
        for path, refusal in [(self.root / "nope.efi", "not found"),
                              (self.root / "folder", "is not a file")]:
            with self.subTest(path=path):
                with self.assertRaisesRegex(BadInput, refusal):
                    check_file(path, "provider")
        self.assertEqual(check_file(self.provider, "provider"), self.provider)


if __name__ == "__main__":
    unittest.main()

"""The command layer's hand-over to the boot: flash files the command checked before any
boot are taken as they are, never checked again; any others are checked by the boot."""
import unittest
from pathlib import Path

from rig import command
from rig.machine import firmware, flash
from rig.arch import ARCHES


class Start(firmware.Start):
    """A start whose check of the firmware's files is only counted."""

    def __init__(self):
        super().__init__()
        self.checks = 0

    def check_firmware(self, arch, code, vars):
        self.checks += 1
        return Path("checked-now.fd"), Path("store-checked-now.fd")


class FirmwareFiles(unittest.TestCase):
    def test_checked_files_are_taken_as_they_are(self):
        arch = ARCHES["ia32"]
        setup = command.BootSetup(arch, Path("Print9Check.efi"), None, Path("/fw/CODE.fd"),
                                  Path("/fw/VARS.fd"), 60.0)
        cases = [
            # (checked, vars given, what the boot takes, checks made)
            (setup.checked, None, (Path("/fw/CODE.fd"), Path("/fw/VARS.fd")), 0),
            (setup.checked, Path("/cache/booted.vars"), (Path("/fw/CODE.fd"), Path("/cache/booted.vars")), 0),
            (flash.Checked(Path("/uboot/u-boot.rom"), None), None, (Path("/uboot/u-boot.rom"), None), 0),
            (None, None, (Path("checked-now.fd"), Path("store-checked-now.fd")), 1),
        ]
        for checked, vars, taken, checks in cases:
            with self.subTest(checked=checked, vars=vars):
                start = Start()
                self.assertEqual(firmware.firmware_files(start, arch, None, vars, checked), taken)
                self.assertEqual(start.checks, checks)


if __name__ == "__main__":
    unittest.main()

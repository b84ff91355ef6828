"""U-Boot's part of the rig on the host: which files can be a U-Boot image for which
architecture, what is typed at U-Boot's prompt and what stops it, the end and the crashes on
its console, and the shell taken out of EDK II's firmware once per firmware file."""
import dataclasses
import os
import re
import stat
import tempfile
import unittest
from pathlib import Path

from rig.machine import shell_image, uboot, watch
from rig.arch import ARCHES
from rig.errors import BadInput, NoShell, RigError
from rig.faults.places import Places

BANNER = b"U-Boot 2023.01 (Jan 01 2023 - 00:00:00 +0000)\0"


def x86_image(size=64 << 10, sixty_four=False, banner=BANNER) -> bytes:
    body = banner + (uboot._X86_64_STAGE if sixty_four else b"")
    top = b"\xfa\xfc\xe9\x0b\xf8\xff\xff" + b"\0" * 9    # cli; cld; jmp ... at 4 GiB - 16
    return body + b"\0" * (size - len(body) - len(top)) + top


def word(value: int) -> bytes:
    return value.to_bytes(4, "little")


AARCH64 = word(0x1400000A) + BANNER + b"\0" * 64     # b reset
ARM = word(0xEA0000B8) + word(0xE59FF014) + BANNER    # b reset; ldr pc, [pc, #20]
EDK2 = b"\0" * 0x28 + b"_FVH" + b"\0" * 64


class Images(unittest.TestCase):
    # (what, the file's bytes, the architecture, the refusal's words or None for accepted)
    CASES = [
        ("32-bit x86", x86_image(), "ia32", None),
        ("32-bit x86 on x64", x86_image(), "x64", "lacks x86-64 U-Boot's 32-bit stage"),
        ("x86-64", x86_image(1 << 20, sixty_four=True), "x64", None),
        ("x86-64 on ia32", x86_image(sixty_four=True), "ia32", "has x86-64 U-Boot's 32-bit stage"),
        ("x86 cut short", x86_image()[:-4096], "ia32", "whole 64 KiB blocks"),
        ("x86 with no reset vector", x86_image()[:-16] + b"\0" * 16, "ia32", "does not start as x86"),
        ("AArch64", AARCH64, "aarch64", None),
        ("AArch64 on arm", AARCH64, "arm", "does not start as arm code"),
        ("AArch64 on x64", AARCH64, "x64", "whole 64 KiB blocks"),
        ("ARM", ARM, "arm", None),
        ("ARM on aarch64", ARM, "aarch64", "does not start as aarch64 code"),
        ("EDK II firmware", EDK2, "aarch64", "is not a U-Boot image: EDK II firmware"),
        ("no banner", word(0x1400000A) + b"\0" * 64, "aarch64", "no U-Boot banner"),
        ("empty", b"", "arm", "no U-Boot banner"),
    ]

    def test_table(self):
        with tempfile.TemporaryDirectory() as folder:
            for what, data, arch, refusal in self.CASES:
                with self.subTest(what):
                    path = Path(folder) / "u-boot.bin"
                    path.write_bytes(data)
                    board = uboot.arch_of(ARCHES[arch])
                    if refusal is None:
                        self.assertEqual(uboot.check_image(board, path), path)
                    else:
                        with self.assertRaisesRegex(BadInput, re.escape(refusal)):
                            uboot.check_image(board, path)

    def test_debian_images_on_their_own_architecture_alone(self):
        for name, board in uboot.BOARDS.items():
            if not board.image.is_file():
                self.skipTest(f"{board.image} not installed (Debian package {uboot.PACKAGE})")
            for arch in ARCHES.values():
                with self.subTest(image=name, arch=arch.name):
                    if arch.name == name:
                        uboot.check_image(uboot.arch_of(arch), board.image)
                    else:
                        with self.assertRaises(BadInput):
                            uboot.check_image(uboot.arch_of(arch), board.image)


# What U-Boot prints, up to each of its prompts.
START = b"U-Boot 2023.01\r\nHit any key to stop autoboot:  2 "
PROMPT = b"\x08\x08\x08 0 \r\n=> "
LOADED = b"876672 bytes read in 9 ms (92.9 MiB/s)\r\n=> "
NO_DISK = b"** Bad device specification virtio 0 **\r\nCan't set block device\r\n=> "
SHELL = b"Booting /Shell.efi\r\nUEFI Interactive Shell v2.2\r\n\x1b[1;33;40mShell> "


class Typing(unittest.TestCase):
    def steps(self, start: uboot.Start, *chunks: bytes) -> list[tuple[bytes, bool]]:
        serial, answers = b"", []
        for chunk in chunks:
            serial += chunk
            keys, running = start.to_shell(serial)
            answers.append((keys, running))
            serial += keys.replace(b"\r", b"\r\n") if keys != b" " else b""
        return answers

    def test_up_to_the_shell(self):
        start = uboot.Start(ARCHES["aarch64"], b"MZ shell")
        answers = self.steps(start, START, PROMPT, b"\r\n=> ", LOADED, b"\r\n=> ", b"", SHELL)
        self.assertEqual(answers, [
            (b" ", False),
            (b"virtio scan\r", False),
            (b"fatload virtio 0 ${kernel_addr_r} Shell.efi\r", False),
            (b"setenv bootargs Shell.efi -delay 0\r", False),
            (b"bootefi ${kernel_addr_r} ${fdtcontroladdr}\r", False),
            (b"", False),
            (b"", True)])

    def test_x86_hands_no_device_tree_a_countdown_keeps_its_delay_and_one_read_may_hold_two_prompts(self):
        start = uboot.Start(ARCHES["ia32"], b"MZ shell", delay=True)
        answers = self.steps(start, START + PROMPT, b"\r\n=> ", LOADED, b"\r\n=> ")
        self.assertEqual([keys for keys, _ in answers],
                         [b" virtio scan\r", b"fatload virtio 0 ${kernel_addr_r} Shell.efi\r",
                          b"setenv bootargs Shell.efi\r", b"bootefi ${kernel_addr_r}\r"])

    def test_a_prompt_without_autoboot_is_typed_at(self):
        start = uboot.Start(ARCHES["x64"], b"MZ shell")
        self.assertEqual(start.to_shell(b"U-Boot 2023.01\r\n=> "), (b"virtio scan\r", False))

    def test_no_shell(self):
        start = uboot.Start(ARCHES["arm"], b"MZ shell")
        with self.assertRaisesRegex(NoShell, "could not load the UEFI Shell.*Bad device specification"):
            self.steps(start, START, PROMPT, b"\r\n=> ", NO_DISK)
        start = uboot.Start(ARCHES["arm"], b"MZ shell")
        with self.assertRaisesRegex(NoShell, "did not start the UEFI Shell.*Not a PE image"):
            self.steps(start, START, PROMPT, b"\r\n=> ", LOADED, b"\r\n=> ",
                       b"Not a PE-COFF file\r\nNot a PE image\r\n=> ")


class Console(unittest.TestCase):
    def test_the_end_is_the_markers_own_line(self):
        lines, end = uboot.Start(ARCHES["x64"], b"MZ shell").ending("brisel-end-1234")
        self.assertEqual(lines, ["echo brisel-end-1234"])
        command = b"\x1b[1;33;40mFS0:\\> \x1b[0;37;40mecho brisel-end-1234\r\r\n"
        self.assertIsNone(end.search(command))
        self.assertIsNotNone(end.search(command + b"\x1b[0;37;40mbrisel-end-1234\r\r\n"))

    # U-Boot's exception dumps, as its console carries them.
    DUMPS = [
        b"\x1b[0;37;40mInvalid Opcode (Undefined Opcode)\r\nEIP: 0010:[<0dac8000>] EFLAGS: 00000212\r\n",
        b'\x1b[0;37;40m"Synchronous Abort" handler, esr 0xf2000001\r\nelr: fffffffffdc79010\r\n',
        b"\x1b[0;37;40mundefined instruction\r\npc : [<5dbc0ffe>]\t   lr : [<5db8f03b>]\r\n",
    ]

    def test_crashes(self):
        for dump in self.DUMPS:
            for size in (1, 7, len(dump)):
                with self.subTest(dump=dump[10:40], size=size):
                    seen = watch.SerialWatch()
                    events = []
                    data = b"FS0:\\> Brisel.efi > out1.txt\r\r\n" + dump
                    for at in range(0, len(data), size):
                        events += seen.feed(data[at:at + size])
                    self.assertEqual(events, ["crash"])
                    self.assertFalse(seen.dump()[0].startswith("FS0:"))

    def test_the_dump_names_the_place(self):
        places = Places(ARCHES["aarch64"], [], "Brisel.efi")
        place = places.named_by_dump([
            '"Synchronous Abort" handler, esr 0xf2000001',
            "UEFI image [0x000000005dccd000:0x000000005dd9cfff] '/Shell.efi'",
            "UEFI image [0x000000005db6f000:0x000000005db72017] pc=0x1010 '/\\provider.efi'"])
        self.assertEqual(str(place), "in the firmware's image /\\provider.efi at offset 0x1010")
        self.assertEqual((place.base, place.size), (0x5db6f000, 0x3018))
        self.assertIsNone(places.named_by_dump(["Synchronous Exception at 0x0000000000000000"]))
        # No image holds the address: U-Boot names none, its register line gives the address.
        for dump, address in (
                (["BOUND Range Exceeded", "EIP: 0010:[<0000c801>] EFLAGS: 00010002"], 0xC801),
                (['"Synchronous Abort" handler, esr 0x8a000000',
                  "elr: fffffffffdc79010 lr : fffffffffdc4906c (reloc)",
                  "elr: 0000000000000000 lr : 000000005db4006c"], 0),
                (["prefetch abort", "pc : [<00000004>]	   lr : [<5db8f03b>]"], 4)):
            with self.subTest(dump[0]):
                self.assertEqual(str(places.named_by_dump(dump)), f"at 0x{address:x}, outside every image")

    def test_no_crash_in_u_boots_ordinary_lines(self):
        seen = watch.SerialWatch()
        self.assertEqual(seen.feed(START + PROMPT + NO_DISK + LOADED), [])


class ShellImage(unittest.TestCase):
    """A stand-in UEFIExtract that counts its calls, and a stand-in pecheck."""

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp())
        self.addCleanup(lambda: __import__("shutil").rmtree(self.folder))
        tools = self.folder / "bin"
        tools.mkdir()
        self.calls = self.folder / "calls"
        extractor = tools / shell_image.EXTRACTOR
        # Arguments: FILE GUID -o OUT -m body -t 10; the "shell" is the firmware's last line.
        extractor.write_text(f"""#!/bin/sh
echo "$@" >> {self.calls}
grep -q NOSHELL "$1" && exit 1
mkdir -p "$4" && tail -n 1 "$1" > "$4/body.bin"
""")
        self.pecheck = tools / "pecheck"
        self.pecheck.write_text("#!/bin/sh\ngrep -q NOTPE \"$5\" && exit 1\nexit 3\n")
        for tool in (extractor, self.pecheck):
            tool.chmod(tool.stat().st_mode | stat.S_IEXEC)
        self.path = os.environ["PATH"]
        os.environ["PATH"] = f"{tools}:{self.path}"
        self.addCleanup(lambda: os.environ.__setitem__("PATH", self.path))
        self.code = self.folder / "CODE.fd"
        self.arch = dataclasses.replace(ARCHES["x64"], code=self.code)
        self.cache = self.folder / "cache"
        self.said: list[str] = []

    def shell(self) -> bytes:
        return shell_image.shell(self.arch, self.cache, self.pecheck, self.said.append)

    def test_taken_once_per_firmware_file(self):
        shell = b"MZ one " + bytes(byte for byte in range(256) if byte != 10) * 1600 + b"\n"
        self.code.write_bytes(b"volumes\n" + shell)
        self.assertEqual(self.shell(), shell)
        first = self.cache / shell_image.cached_name(self.arch, self.code, shell)
        self.assertEqual(first.read_bytes(), shell)
        self.assertEqual(self.shell(), shell)
        self.assertEqual(len(self.calls.read_text().splitlines()), 1)
        # One damaged is found before use, said once, and taken out again: emptied, cut
        # short (a partial cache restore), overwritten with a PE image's first bytes intact.
        for damaged in (b"", shell[:400000 // 4], shell[:-2] + b"\0\n"):
            with self.subTest(damaged=len(damaged)):
                first.write_bytes(damaged)
                self.said.clear()
                self.assertEqual(self.shell(), shell)
                self.assertEqual(first.read_bytes(), shell)
                self.assertIn(f"{first.name}, is damaged", self.said[0])
        self.assertEqual(len(self.calls.read_text().splitlines()), 4)
        self.assertIn(shell_image.SHELL_FILE_GUID, self.calls.read_text())
        # A changed firmware file: its own shell, and the old one goes.
        self.code.write_text("volumes\nMZ two\n")
        self.assertEqual(self.shell(), b"MZ two\n")
        second = self.cache / shell_image.cached_name(self.arch, self.code, b"MZ two\n")
        self.assertNotEqual(second, first)
        self.assertFalse(first.exists())
        self.assertEqual(len(self.calls.read_text().splitlines()), 5)
        self.assertEqual(sorted(path.name for path in self.cache.iterdir()), [second.name])

    def test_a_cache_that_cannot_keep_it_still_gives_the_shell(self):
        self.code.write_text("volumes\nshell one\n")
        self.cache.write_text("a file, not a folder")
        self.assertEqual(self.shell(), b"shell one\n")
        self.assertIn("warning: cannot keep the UEFI Shell", self.said[-1])

    def test_failures(self):
        for contents, words in (("NOSHELL\n", "holds no UEFI Shell"),
                                ("volumes\nNOTPE\n", "is not an X64 application")):
            with self.subTest(words):
                self.code.write_text(contents)
                with self.assertRaisesRegex(RigError, words):
                    self.shell()
                self.assertEqual(list(self.cache.glob("shell-*")), [])

    def test_missing_tools_are_named_with_their_package(self):
        self.code.unlink(missing_ok=True)
        self.assertIn(f"(Debian package {self.arch.firmware_package})", shell_image.missing(self.arch))
        os.environ["PATH"] = str(self.folder / "nothing")
        self.assertEqual(shell_image.missing(self.arch),
                         f"{shell_image.EXTRACTOR} not found (Debian package {shell_image.EXTRACTOR_PACKAGE})")


if __name__ == "__main__":
    unittest.main()

"""The serial console watch, fed what the firmware printed in chunks of every size: a word
split across two reads must still be seen, and seen once; the lines it keeps as it goes are
those of the whole console; what the shell echoed of a command line is never a firmware
event."""
import unittest

from rig import console
from rig.machine import watch

COUNTDOWN = (b"\x1b[11;01HPress \x1b[1m\x1b[37m\x1b[40mESC\x1b[0m\x1b[37m\x1b[40m in %d seconds "
             b"to skip \x1b[1m\x1b[33m\x1b[40mstartup.nsh\x1b[0m or any other key to continue.")
BANNER = b"UEFI Interactive Shell v2.2\r\nEDK II\r\nMapping table\r\n"
PROMPT = b"\r\n\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40mfs0:\r\n"
IA32_DUMP = (b"!!!! IA32 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!\r\n"
             b"EIP  - 00030000, CS  - 00000010, EFLAGS - 00000246\r\n"
             b"!!!! Can't find image information. !!!!\r\n")
X64_DUMP = (b"!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!\r\n"
            b"RIP  - 00000000000B0000, CS  - 0000000000000038\r\n"
            b"!!!! Find image based on IP(0xB0000) Print9.efi (ImageBase=000000000E235000) !!!!\r\n")
AARCH64_DUMP = b"\r\n\r\nSynchronous Exception at 0x0000000000000000\r\n"
ARM_DUMP = b"\r\nUndefined OpCode Exception PC at 0x5F8B4000  CPSR 0x000F0133 "
ARM_ABORT = b"\r\nPrefetch Abort Exception PC at 0x00000000  CPSR 0x000F0113 "
BOOT_MANAGER = (b'BdsDxe: failed to start Boot0003 "EFI Internal Shell" from Fv(7CB8)/FvFile(7C04): '
                b"Security Violation\r\nBdsDxe: No bootable option or device was found.\r\n"
                b"BdsDxe: Press any key to enter the Boot Manager Menu.\r\n"
                b'BdsDxe: starting Boot0000 "UiApp" from Fv(7CB8)/FvFile(462C)\r\n')
# The shell echoing script lines whose arguments carry firmware words.
ECHOED = (b"FS0:\\> ProbeHarness.efi brisel-1 Brisel.efi \"!!!! IA32 Exception Type\" > out1.txt\r\n"
          b"FS0:\\> ProbeHarness.efi brisel-1 Brisel.efi No bootable option or device was found.\r\n"
          b"FS0:\\> Brisel.efi \"Synchronous Exception at 0x0\" \"Script Error Status: x\"\r\n"
          b"FS0:\\> ")
# The shell giving up on its script, then prompting again.
SCRIPT_ERROR = (b"FS1:\\> echo hello > out.txt\r\nUnable to redirect file.\r\n"
                b"Script Error Status: Volume Full (line number 2)\r\n\r\n\x1b[1m\x1b[33mFS1:\\> \x1b[0m")


def feed(data: bytes, size: int, until=None) -> tuple[watch.SerialWatch, list[str]]:
    seen = watch.SerialWatch(until)
    events = []
    for start in range(0, len(data), size):
        events += seen.feed(data[start:start + size])
    return seen, events


SIZES = (1, 2, 3, 7, 64, 100000)


class Words(unittest.TestCase):
    CASES = [
        # (what the firmware printed, the events in order)
        (BANNER + COUNTDOWN % 5 + COUNTDOWN % 4 + PROMPT, ["countdown", "countdown", "shell"]),
        (BANNER + COUNTDOWN % 5 + PROMPT + IA32_DUMP, ["countdown", "shell", "crash"]),
        (PROMPT + X64_DUMP, ["shell", "crash"]),
        (PROMPT + AARCH64_DUMP, ["shell", "crash"]),
        # A dump may begin mid-line, after what the crashed code printed last.
        (PROMPT + b"Find Print9Protocol." + IA32_DUMP, ["shell", "crash"]),
        (PROMPT + ARM_DUMP, ["shell", "crash"]),
        (PROMPT + ARM_ABORT, ["shell", "crash"]),
        # The boot manager's own "Press any key" is not the countdown: no key for it.
        (BOOT_MANAGER, ["dead-end", "setup-menu"]),
        # A prompt echoed twice is still one shell start.
        (PROMPT + PROMPT, ["shell"]),
        (b"Press any key\r\nShell", []),
        # The user's arguments in the shell's echo are no firmware words.
        (PROMPT + ECHOED, ["shell"]),
        (SCRIPT_ERROR, ["script-error"]),
        # Only once the shell prompts again has it given up on its script.
        (SCRIPT_ERROR[:SCRIPT_ERROR.index(b"\r\n\r\n")], []),
    ]

    def test_every_chunk_size(self):
        for data, expected in self.CASES:
            for size in SIZES:
                with self.subTest(data=data[:40], size=size):
                    self.assertEqual(feed(data, size)[1], expected)

    def test_until(self):
        for size in (1, 5, 1000):
            with self.subTest(size=size):
                self.assertIn("until", feed(BANNER + b"marker-123" + PROMPT, size, b"marker-123")[1])
                self.assertEqual(feed(BANNER + COUNTDOWN % 5, size, watch.COUNTDOWN)[1],
                                 ["countdown", "until"])

    def test_what_the_shell_gave_up_on(self):
        seen, _ = feed(SCRIPT_ERROR, 5)
        self.assertEqual((seen.script_error, seen.last_command),
                         ("Script Error Status: Volume Full (line number 2)", "echo hello > out.txt"))


class Lines(unittest.TestCase):
    CONSOLES = [BANNER + COUNTDOWN % 5 + COUNTDOWN % 4 + PROMPT + IA32_DUMP, BOOT_MANAGER + ECHOED,
                b"a\rb\r\nc\n\n\x1b[2J\x1b[1;1Hd\xc3\xa9\xff\r", SCRIPT_ERROR]

    def test_kept_as_they_come_are_those_of_the_whole(self):
        for data in self.CONSOLES:
            for size in SIZES:
                with self.subTest(data=data[:30], size=size):
                    seen, _ = feed(data, size)
                    self.assertEqual(seen.all_lines(), console.serial_lines(data))
                    self.assertEqual(seen.lines, console.serial_lines(data)[:len(seen.lines)])

    def test_last_output_and_command(self):
        seen = watch.SerialWatch(clock=lambda: 99.0)
        self.assertIsNone(seen.last_output)
        seen.feed(b"FS0:\\> Brisel.efi > out1.txt\r\n", now=3.0)
        seen.feed(b"", now=8.0)   # nothing read is no output
        self.assertEqual((seen.last_output, seen.last_command), (3.0, "Brisel.efi > out1.txt"))
        seen.feed(b"x")
        self.assertEqual(seen.last_output, 99.0)

    def test_a_long_line_costs_its_length_once(self):
        # A provider's megabyte with no line end: each read looks at the line's start alone.
        seen = watch.SerialWatch()
        for _ in range(2000):
            seen.feed(b"." * 512)
        seen.feed(b"\r\nShell> ")
        self.assertEqual((len(seen.lines), len(seen.lines[0]), seen.partial), (1, 1024000, "Shell> "))


class Dumps(unittest.TestCase):
    CASES = [
        # (dump, complete once fed, its first and last line)
        (IA32_DUMP, "!!!! IA32 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!",
         "!!!! Can't find image information. !!!!"),
        (X64_DUMP, "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!",
         "!!!! Find image based on IP(0xB0000) Print9.efi (ImageBase=000000000E235000) !!!!"),
        (AARCH64_DUMP, "Synchronous Exception at 0x0000000000000000",
         "Synchronous Exception at 0x0000000000000000"),
        (b"P9C CALL 3" + IA32_DUMP, "!!!! IA32 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!",
         "!!!! Can't find image information. !!!!"),
        # ARM's line ends in a space, and nothing follows it.
        (ARM_DUMP, "Undefined OpCode Exception PC at 0x5F8B4000  CPSR 0x000F0133 ",
         "Undefined OpCode Exception PC at 0x5F8B4000  CPSR 0x000F0133 "),
    ]

    def test_whole_dump(self):
        for dump, first, last in self.CASES:
            with self.subTest(first=first):
                seen, _ = feed(PROMPT + dump, 5)
                self.assertTrue(seen.dump_complete())
                lines = seen.dump()
                self.assertEqual((lines[0], lines[-1]), (first, last))

    def test_an_x86_dump_is_complete_only_at_its_last_line(self):
        seen, _ = feed(PROMPT + X64_DUMP[:-40], 9)
        self.assertFalse(seen.dump_complete())
        seen.feed(X64_DUMP[-40:])
        self.assertTrue(seen.dump_complete())

    def test_a_dump_the_shell_prompts_after_is_no_crash(self):
        # A provider printed it and returned: the shell went on to its next line.
        seen, _ = feed(PROMPT + IA32_DUMP + b"FS0:\\> echo %lasterror% > st1.txt\r\n", 7)
        self.assertFalse(seen.dump_complete())
        self.assertEqual(seen.dump(), [])
        seen.feed(AARCH64_DUMP)
        self.assertTrue(seen.dump_complete())

    def test_no_crash_no_dump(self):
        seen, _ = feed(BANNER + PROMPT, 4)
        self.assertFalse(seen.dump_complete())
        self.assertEqual(seen.dump(), [])


if __name__ == "__main__":
    unittest.main()

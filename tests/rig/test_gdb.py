"""What a debugger is handed: the provider's base from the shell's `load` line, the gdb
script, and the registers of a crash with the program counter set last."""
import tempfile
import unittest
from pathlib import Path

from rig.faults import dump, gdb, places

SERIAL = ("Shell> load -nc fs0:\\provider.efi\r\n"
          "Image 'FS0:\\provider.efi' loaded at 5F806000 - Success\r\n"
          "FS0:\\> pause\r\nEnter 'q' to quit, any other key to continue: ")


class Held(unittest.TestCase):
    """How long a stopped machine waits for its debugger, from what QEMU's gdbstub says at
    each look (None: no gdbstub; True: a debugger connected) a second apart."""

    def test_a_debugger_that_went_away(self):
        rows = [
            # (the gdbstub at each look, the debugger's script ran, the look that gives up)
            ("never came", [False] * 60, False, None),
            ("attached, then killed", [False, True, True] + [False] * 20, False, 3 + gdb.GONE_SECONDS),
            ("came and went between two looks", [False] * 20, True, gdb.GONE_SECONDS),
            ("reconnected in time", [True] + [False] * 3 + [True] * 30, False, None),
            ("no gdbstub to ask", [None] * 30, True, None),
        ]
        for what, looks, script_ran, gives_up in rows:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                started = Path(folder) / gdb.STARTED
                now = [0.0]
                machine = type("Machine", (), {"debugger_attached": lambda self: looks[int(now[0])]})()
                held = gdb.Held(machine, started, clock=lambda: now[0])
                if script_ran:
                    started.touch()
                given_up = None
                for look in range(len(looks)):
                    now[0] = float(look)
                    if not held():
                        given_up = look
                        break
                self.assertEqual(given_up, gives_up)
                self.assertEqual(held.gone, gives_up is not None)


class Handover(unittest.TestCase):
    def test_load_base(self):
        self.assertEqual(places.load_bases(SERIAL), {"provider.efi": 0x5F806000})
        self.assertEqual(places.load_bases("Image 'FS0:\\provider.efi' error in StartImage"), {})
        self.assertTrue(gdb.PAUSE_PROMPT.search(SERIAL.encode()))

    def test_script(self):
        text = gdb.script_text(1234, (Path("/b/Print9Mine.efi"), 0x5F806000),
                               {"brisel.efi": ("/b/Brisel.debug.efi", 0)}, (0x4000_0000, 512 << 20),
                               64, Path("/w/fault.gdb"))
        lines = text.splitlines()
        # The stop hook is defined before gdb attaches, so the first stop runs it.
        self.assertLess(lines.index("define hook-stop"), lines.index("target remote 127.0.0.1:1234"))
        self.assertIn("add-symbol-file /b/Print9Mine.efi -o 0x5f806000", lines)
        self.assertIn('"brisel.efi": ["/b/Brisel.debug.efi", 0]', text)
        self.assertIn('"ram_base": 1073741824', text)
        self.assertEqual(lines[-1], "python gdb_stop.stopped()")

    def test_provider_offset_is_load_base_less_image_base(self):
        # An image linked at 0x140000000 that the firmware loaded below it moves down.
        text = gdb.script_text(1, (Path("/b/my.efi"), -0x131C05000), {}, (0, 1 << 20), 64,
                               Path("/w/fault.gdb"))
        self.assertIn("add-symbol-file /b/my.efi -o 0xfffffffece3fb000", text.splitlines())
        # Below it by less than 4 GiB too: gdb would read -0xe0800000 as 32 bits.
        text = gdb.script_text(1, (Path("/b/my.efi"), -0xE0800000), {}, (0, 1 << 20), 64,
                               Path("/w/fault.gdb"))
        self.assertIn("add-symbol-file /b/my.efi -o 0xffffffff1f800000", text.splitlines())
        text = gdb.script_text(1, (Path("/b/my.efi"), -0x300000), {}, (0, 1 << 20), 32,
                               Path("/w/fault.gdb"))
        self.assertIn("add-symbol-file /b/my.efi -o -0x300000", text.splitlines())

    def test_fault_registers(self):
        fault = dump.Fault(0x0DD0F010, "#UD - Invalid Opcode",
                           {"EIP": 0x0DD0F010, "ESP": 0x0EF246AC, "EBP": 0x0EF2472C, "EAX": 1,
                            "EFLAGS": 0x206, "CS": 0x10})
        lines = gdb.fault_text(fault, 32).splitlines()
        sets = [line for line in lines if line.startswith("set $")]
        self.assertEqual(sets, ["set $eax = 0x1", "set $ebp = 0xef2472c", "set $esp = 0xef246ac",
                                "set $eip = 0xdd0f010"])


if __name__ == "__main__":
    unittest.main()

"""The place of a crash or a hang, found over a memory image laid out as the firmware lays
it out and a machine that answers with captured registers: a fault inside the provider, a
jump to nowhere named by its caller (the return address on the x86 stack, X30 in the
AArch64 handler's context), and the spread of a spinning vCPU's samples."""
import struct
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from rig.faults import dump, places
from rig.arch import ARCHES
from test_debug_table import file_path, lay_out
from test_dump import aarch64_context

PROVIDER_BASE, PROBE_BASE = 0x0DD0E000, 0x0DD0A000
MiB = 1 << 20


class Machine:
    """What the onlooker asks of a live machine, answered from a memory image."""

    def __init__(self, memory, registers=None, samples=()):
        self.memory = memory
        self._registers = registers or {}
        self._samples = list(samples)

    def read(self, address, size):
        return self.memory.read(address, size)

    def registers(self):
        # A list: one answer per question, the last one kept.
        if isinstance(self._registers, list):
            return self._registers.pop(0) if len(self._registers) > 1 else self._registers[0]
        return self._registers

    def program_counter(self):
        return self._samples.pop(0)

    def memory_size(self):
        return 64 * MiB


def onlooker(arch: str, folder: Path) -> places.Places:
    # Image files with no debug information: the places are image and offset only.
    images = []
    for name in ("Brisel.efi", "Print9Mine.efi"):
        Path(folder, name).write_bytes(b"")
        images.append(places.Image(name, "provider.efi" if "Mine" in name else name,
                                   Path(folder, name)))
    return places.Places(ARCHES[arch], images, "Brisel.efi")


def memory(pointer_bytes: int, ram_base: int = 0):
    return lay_out(pointer_bytes, ram_base,
                   [(ram_base + PROVIDER_BASE, 0x4000, file_path("\\provider.efi")),
                    (ram_base + PROBE_BASE, 0x3000, file_path("\\Brisel.efi"))])


class Crash(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def test_in_the_provider(self):
        lines = ["!!!! IA32 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!",
                 f"EIP  - {PROVIDER_BASE + 0x1010:08X}, CS  - 00000010, EFLAGS - 00000206",
                 "ESP  - 0EF246AC, EBP - 0EF2472C, ESI - 0DD0C000, EDI - 0DD19010"]
        found = onlooker("ia32", Path(self.folder.name)).crash_place(Machine(memory(4)), lines)
        self.assertEqual(found.text, "in Print9Mine.efi at offset 0x1010")
        self.assertEqual(found.fault.pc, PROVIDER_BASE + 0x1010)

    def test_x86_jump_to_nowhere_named_by_its_caller(self):
        image = memory(8)
        stack = 0x0FEA01D8
        image.write(stack, struct.pack("<Q", PROBE_BASE + 0x1061))
        lines = ["!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!",
                 "RIP  - 0000000000000000, CS  - 0000000000000038, RFLAGS - 0000000000000202",
                 f"RBX  - 0000000000000000, RSP - {stack:016X}, RBP - 000000000E276818",
                 "!!!! Can't find image information. !!!!"]
        found = onlooker("x64", Path(self.folder.name)).crash_place(Machine(image), lines)
        self.assertEqual(found.text, "at 0x0, outside every image; called from Brisel.efi at "
                         "offset 0x1061: the provider's PrintToBuffer slot was null or pointed "
                         "nowhere")

    def test_aarch64_registers_from_the_handler_context(self):
        ram = ARCHES["aarch64"].ram_base
        image = memory(8, ram)
        live_sp = ram + 0x1F00000
        context = bytearray(aarch64_context())
        # The fault: a jump to 0 from the probe, whose return address is in X30.
        struct.pack_into("<Q", context, 30 * 8, ram + PROBE_BASE + 0x106C)
        struct.pack_into("<Q", context, dump.AARCH64_ELR_AT, 0)
        image.write(live_sp + dump.AARCH64_CONTEXT_FROM_SP, bytes(context))
        # Asked first while the handler still printed, then while the timer's interrupt ran
        # on a stack of its own: its stack pointer moved, and what it points at is blank.
        found = onlooker("aarch64", Path(self.folder.name)).crash_place(
            Machine(image, [{"SP": live_sp - 0x100}, {"SP": live_sp - 0x800},
                            {"SP": live_sp - 0x800}, {"SP": live_sp}]),
            ["Synchronous Exception at 0x0000000000000000"])
        self.assertTrue(found.text.startswith(
            "at 0x0, outside every image; called from Brisel.efi at offset 0x106c"), found.text)
        self.assertEqual(found.fault.registers["X3"], 0xC8)

    def test_aarch64_context_that_disagrees_is_not_taken(self):
        ram = ARCHES["aarch64"].ram_base
        image = memory(8, ram)
        # A context whose ELR is not the address the firmware printed: not the fault's.
        image.write(ram + 0x1000 + dump.AARCH64_CONTEXT_FROM_SP, aarch64_context())
        found = onlooker("aarch64", Path(self.folder.name)).crash_place(
            Machine(image, {"SP": ram + 0x1000}), ["Synchronous Exception at 0x0000000000000000"])
        self.assertNotIn("X30", found.fault.registers)
        self.assertEqual(found.text, "at 0x0, outside every image")

    def test_provider_base_from_the_load_line(self):
        # The shell printed the provider's base: a fault in it needs no look at the table.
        folder = Path(self.folder.name)
        looker = onlooker("ia32", folder)
        provider = folder / "Print9Mine.efi"
        pe = bytearray(0x200)
        pe[0:2], pe[0x3C:0x40], pe[0x40:0x44] = b"MZ", (0x40).to_bytes(4, "little"), b"PE\0\0"
        pe[0x40 + 24 + 56:0x40 + 24 + 60] = (0x4000).to_bytes(4, "little")
        provider.write_bytes(bytes(pe))
        looker.learn_bases(b"Image 'FS0:\\provider.efi' loaded at 0DD0E000 - Success\r\n")
        lines = ["!!!! IA32 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!",
                 f"EIP  - {PROVIDER_BASE + 0x3FFF:08X}, CS  - 00000010, EFLAGS - 00000206"]
        empty = Machine(memory(4))
        empty.memory.bytes.clear()
        self.assertEqual(looker.crash_place(empty, lines).text, "in Print9Mine.efi at offset 0x3fff")
        self.assertNotIn("table", looker.costs)

    def test_where_each_architecture_looks_a_place_up(self):
        """A caller is named by the call before its return address (the byte before it: a
        return address can begin the next line or function); ARM's line tables carry the
        Thumb bit. Rows: the fault's registers, the return address on the x86 stack, then
        the offsets asked of the symbols for the fault and for its caller."""
        rows = [("ia32", {"EIP": 0, "ESP": 0x0EF24000}, 0x1061, [], [0x1060]),
                ("x64", {"RIP": 0, "RSP": 0x0FEA01D8}, 0x1061, [], [0x1060]),
                ("aarch64", {"PC": 0, "X30": 0x106C}, None, [], [0x106B]),
                ("arm", {"PC": 0, "LR": 0x1065}, None, [], [0x1063]),
                # A fault inside the probe: its own address, with the Thumb bit on ARM.
                ("ia32", {"EIP": 0x1010}, None, [0x1010], []),
                ("aarch64", {"PC": 0x1010}, None, [0x1010], []),
                ("arm", {"PC": 0x1010}, None, [0x1011], [])]
        for arch, registers, on_stack, at_fault, at_caller in rows:
            with self.subTest(arch=arch, registers=registers):
                ram = ARCHES[arch].ram_base
                width = ARCHES[arch].uintn_bits // 8
                image = memory(width, ram)
                registers = {name: value + (ram + PROBE_BASE if name in ("X30", "LR", "EIP", "PC")
                                            and value else 0)
                             for name, value in registers.items()}
                if on_stack is not None:
                    stack = registers.get("ESP", registers.get("RSP"))
                    image.write(stack, (PROBE_BASE + on_stack).to_bytes(width, "little"))
                looker = onlooker(arch, Path(self.folder.name))
                asked = []
                symbolize = lambda path, offsets: asked.extend(offsets) or [[] for _ in offsets]  # noqa: E731
                fault = dump.Fault(next(iter(registers.values())), "test", registers)
                with mock.patch.object(places.symbols, "symbolize", symbolize):
                    place = looker.place(Machine(image), fault.pc)
                    self.assertEqual(asked, at_fault)
                    asked.clear()
                    if place.image is None:
                        said = looker.caller_text(Machine(image), fault)
                        self.assertIn("called from Brisel.efi at offset", said)
                    self.assertEqual(asked, at_caller)

    def test_hang_samples(self):
        base = PROVIDER_BASE
        samples = [base + 0x1004] * 5 + [base + 0x1006, base + 0x1008, 0x0E000000]
        found = onlooker("ia32", Path(self.folder.name)).hang_place(
            Machine(memory(4), samples=samples))
        self.assertEqual(found.text, "in Print9Mine.efi at offset 0x1004 (5 of 8 samples; the "
                         "others at offset 0x1006, offset 0x1008, 0xe000000)")


if __name__ == "__main__":
    unittest.main()

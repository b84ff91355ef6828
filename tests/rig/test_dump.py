"""The firmware's exception dumps as they came from the serial console of each
architecture's firmware here, and the AArch64 handler's saved context as read from memory:
what the rig reads of them (the program counter and stack pointer that place the fault,
the registers its caller is found by, those handed to gdb)."""
import struct
import unittest

from rig.faults import dump

IA32 = """\
!!!! IA32 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!
EIP  - 0DD0F010, CS  - 00000010, EFLAGS - 00000206
EAX  - 0EF246C8, ECX - 000000C8, EDX - 0EF24377, EBX - 00000000
ESP  - 0EF246AC, EBP - 0EF2472C, ESI - 0DD0C000, EDI - 0DD19010
DS   - 00000008, ES  - 00000008, FS  - 00000008, GS  - 00000008, SS - 00000008
CR0  - 40000033, CR2 - 00000000, CR3 - 00000000, CR4 - 00000640
GDTR - 0ECE6000 00000047, IDTR - 0E849090 000007FF
FXSAVE_STATE - 0EF243F0
!!!! Find image based on IP(0xDD0F010) (No PDB)  (ImageBase=000000000DD0E000, EntryPoint=000000000DD0F038) !!!!""".splitlines()
X64_NOWHERE = """\
!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!
ExceptionData - 0000000000000010  I:1 R:0 U:0 W:0 P:0 PK:0 SS:0 SGX:0
RIP  - 00000000000B0000, CS  - 0000000000000038, RFLAGS - 0000000000000202
RAX  - 000000000E272000, RCX - 000000000E26D000, RDX - 0000000000000008
RBX  - 0000000000000000, RSP - 000000000FEA01D8, RBP - 000000000E276818
R14  - 000000000FEA0498, R15 - 000000000E1BFB40
!!!! Can't find image information. !!!!""".splitlines()
X64_PDB = [
    "!!!! X64 Exception Type - 0D(#GP - General Protection)  CPU Apic ID - 00000000 !!!!",
    "RIP  - 000000000E271000, CS  - 0000000000000038, RFLAGS - 0000000000000202",
    "RSP  - 000000000FEA01D8, RBP - 000000000E276818",
    "!!!! Find image based on IP(0xE271000) C:\\build\\Provider.pdb (ImageBase=000000000E270000, "
    "EntryPoint=000000000E271034) !!!!"]
AARCH64 = ["Synchronous Exception at 0x000000005F807010"]
ARM = ["Prefetch Abort Exception PC at 0x00000000  CPSR 0x000F0113 "]
# The ARM handler's stack from its stack pointer up, as read after a call through a null
# slot: its own frame, then the saved context (R0 the probe's buffer, R3 200, LR into the
# probe with the Thumb bit), then a second copy the handler made.
ARM_STACK = struct.pack("<68I", *(int(word, 16) for word in """
    0000003d 00000000 00000004 5fb2d495 00000000 000f0113 00000004 72500a0d
    74656665 41206863 74726f62 63784520 69747065 50206e6f 74612043 30783020
    30303030 20303030 53504320 78302052 46303030 33313130 5fb20020 479ab995
    fffffff4 00000004 479a88bc 479b2a89 0000001c 479ac4d1 0000001c 5eeca690
    479a88b0 00000000 5c740240 00000000 479a898c 5fb2ddec 5c759000 00000008
    5c758030 000000c8 5c759000 00000000 5c740240 00000000 479a898c 00000000
    479a8988 479a8920 00000000 479a8910 5c75703b 00000000 000f0113 00000000
    00000000 00000007 00000000 5c75703b 00000000 000f0113 00000001 5f8b6000
    00000000 5eecb990 5c734ce0 479af043""".split()))


def aarch64_context() -> bytes:
    """The context the AArch64 handler saved for a brk in a provider, as read here: X0-X30,
    SP, the vector registers, then ELR, SPSR, FPSR, ESR, FAR."""
    general = [0x5C743000, 8, 0x5C742488, 0xC8, *range(4, 29), 0x4773A4C0, 0x5C74206C,
               0x4773A460]
    return (struct.pack("<32Q", *general) + bytes(32 * 16)
            + struct.pack("<5Q", 0x5F807010, 0x80000305, 0, 0xF2000001, 0))


class Parse(unittest.TestCase):
    def test_dumps(self):
        # (dump, pc, stack pointer): the stack pointer is where a jump to nowhere finds its
        # caller's return address.
        for lines, pc, sp in [
            (IA32, 0x0DD0F010, 0x0EF246AC),
            (X64_NOWHERE, 0xB0000, 0x0FEA01D8),
            (X64_PDB, 0x0E271000, 0x0FEA01D8),
            (AARCH64, 0x5F807010, None),
            (ARM, 0, None),
        ]:
            with self.subTest(lines[0]):
                fault = dump.parse(lines)
                self.assertEqual((fault.pc, fault.stack_pointer), (pc, sp))

    def test_x86_registers_all_read(self):
        # Each as the dump gave it, the second of two lines and the last of a line too.
        fault = dump.parse(IA32)
        self.assertEqual(dict(dump.gdb_registers(fault, 32)),
                         {"eax": 0x0EF246C8, "ecx": 0xC8, "edx": 0x0EF24377, "ebx": 0, "esi": 0x0DD0C000,
                          "edi": 0x0DD19010, "ebp": 0x0EF2472C, "esp": 0x0EF246AC, "eip": 0x0DD0F010})

    def test_aarch64_line_and_context(self):
        self.assertEqual(dump.parse(AARCH64).registers, {})
        # What tells the context is the fault's, and where its caller returns to.
        registers = dump.context_registers(aarch64_context())
        self.assertEqual((registers["X3"], registers["X30"], registers["SP"], registers["PC"], registers["ELR"],
                          registers["ESR"]), (0xC8, 0x5C74206C, 0x4773A460, 0x5F807010, 0x5F807010, 0xF2000001))

    def test_arm_line_and_context(self):
        fault = dump.parse(ARM)
        self.assertEqual((fault.pc, fault.registers), (0, {"CPSR": 0xF0113}))
        registers = dump.find_arm_context(ARM_STACK, fault)
        self.assertEqual((registers["R0"], registers["R3"], registers["SP"], registers["LR"],
                          registers["PC"]), (0x5C759000, 0xC8, 0x479A8910, 0x5C75703B, 0))
        # Its own frame holds the CPSR too, but not beside the PC: no context there.
        fault.registers["CPSR"] = 0x12345
        self.assertIsNone(dump.find_arm_context(ARM_STACK, fault))

    def test_not_a_dump(self):
        self.assertIsNone(dump.parse(["Shell> fs0:", "FS0:\\> run"]))

    def test_gdb_registers_put_the_program_counter_last(self):
        for fault, bits, first, last in [
            (dump.parse(IA32), 32, ("eax", 0x0EF246C8), ("eip", 0x0DD0F010)),
            (dump.parse(X64_NOWHERE), 64, ("rax", 0x0E272000), ("rip", 0xB0000)),
        ]:
            with self.subTest(bits=bits):
                given = dump.gdb_registers(fault, bits)
                self.assertEqual((given[0], given[-1]), (first, last))
                # Flags and segments are the firmware's, not the fault's to hand back.
                self.assertFalse({name for name, _ in given} & {"eflags", "rflags", "cs", "ss"})
        fault = dump.parse(AARCH64)
        fault.registers.update(dump.context_registers(aarch64_context()))
        given = dump.gdb_registers(fault, 64)
        self.assertEqual([name for name, _ in given][-3:], ["x30", "sp", "pc"])
        self.assertEqual(len(given), 33)


if __name__ == "__main__":
    unittest.main()

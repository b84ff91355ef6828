"""The machine's exceptions judged from what the stub read at the vector's entry: the
handlers an IDT names, the fault's place and registers per architecture, from readings
recorded on OVMF and AAVMF under QEMU and from frames laid out as each processor pushes
them."""
import struct
import unittest

from rig.faults import exceptions

# OVMF IA32 in System Management Mode, vectors 0 to 15: interrupt gates 0x0ffde740 + 13 n,
# and #PF (14) a task gate, which names no handler.
IA32_IDT = bytes.fromhex(
    "40e71000008efd0f4de71000008efd0f5ae71000008efd0f67e71000008efd0f74e71000008efd0f"
    "81e71000008efd0f8ee71000008efd0f9be71000008efd0fa8e71000008efd0fb5e71000008efd0f"
    "c2e71000008efd0fcfe71000008efd0fdce71000008efd0fe9e71000008efd0f0000480000850000"
    "03e81000008efd0f")
# OVMF X64, vectors 0 and 1.
X64_IDT = bytes.fromhex("40973800008e050f0000000000000000"
                        "52973800008e050f0000000000000000")


class Memory:
    def __init__(self, at: int, data: bytes):
        self.at, self.data = at, data

    def read(self, address: int, size: int) -> bytes:
        offset = address - self.at
        if offset < 0 or offset + size > len(self.data):
            raise AssertionError(f"read of {size} at 0x{address:x} outside the fixture")
        return self.data[offset:offset + size]


class Vectors(unittest.TestCase):
    def test_handlers_of_the_idt(self):
        ia32 = exceptions.x86_vectors(IA32_IDT, 32)
        self.assertEqual(ia32[0x0FFDE740], 0)
        self.assertEqual(ia32[0x0FFDE78E], 6)
        self.assertNotIn(14, ia32.values())        # the task gate
        self.assertNotIn(0, ia32)                  # no breakpoint on address 0 for it
        self.assertEqual(set(ia32.values()), {0, 3, 6, 8, 13})
        self.assertEqual(exceptions.x86_vectors(X64_IDT, 64), {0x0F059740: 0})

    def test_absent_gates_are_left_out(self):
        absent = bytearray(X64_IDT)
        absent[5] &= 0x7F
        self.assertEqual(exceptions.x86_vectors(bytes(absent), 64), {})

    def test_vector_tables(self):
        self.assertEqual(exceptions.table_vectors("aarch64", 0x5FBF0000),
                         {0x5FBF0200: 0x200, 0x5FBF0380: 0x380})
        self.assertEqual(sorted(exceptions.table_vectors("arm", 0x5F000000)),
                         [0x5F000004, 0x5F00000C, 0x5F000010])


class FaultAt(unittest.TestCase):
    def test_ia32_invalid_opcode_from_a_jump_to_null(self):
        # Recorded: Print9NullPrintToBuffer on IA32 slid from 0 to 0xE0000 and took #UD; at
        # the handler's entry ESP points at EIP, CS, EFLAGS, then the probe's return address.
        registers = {"EAX": 0x0DC23010, "ESP": 0x0EF2445C, "EBP": 0x0EF244E0, "EIP": 0x0E82EA9E}
        stack = Memory(0x0EF2445C, bytes.fromhex(
            "00000e0010000000470200007763c10d0070c10d"))
        fault = exceptions.fault_at("ia32", 6, registers, stack.read)
        self.assertEqual(fault.pc, 0xE0000)
        self.assertEqual(fault.kind, "#UD - Invalid Opcode")
        self.assertEqual(fault.stack_pointer, 0x0EF24468)
        self.assertEqual(fault.registers["EAX"], 0x0DC23010)
        self.assertEqual(stack.read(fault.stack_pointer, 4), struct.pack("<I", 0x0DC16377))

    def test_frames_with_an_error_code(self):
        cases = [
            # arch, vector, stack pointer at entry, frame, pc, stack pointer at the fault
            ("ia32", 13, 0x1000, struct.pack("<5I", 0x18, 0x2000, 0x10, 0x246, 0), 0x2000, 0x1010),
            ("ia32", 14, 0x1000, struct.pack("<5I", 0x02, 0x3000, 0x10, 0x246, 0), 0x3000, 0x1010),
            ("x64", 14, 0x8000, struct.pack("<6Q", 0x02, 0x4000, 0x38, 0x246, 0x9000, 0x30), 0x4000, 0x9000),
            ("x64", 6, 0x8000, struct.pack("<5Q", 0x5000, 0x38, 0x246, 0x9100, 0x30), 0x5000, 0x9100),
        ]
        for arch, vector, stack, frame, pc, sp in cases:
            with self.subTest(arch=arch, vector=vector):
                name = "ESP" if arch == "ia32" else "RSP"
                fault = exceptions.fault_at(arch, vector, {name: stack}, Memory(stack, frame).read)
                self.assertEqual((fault.pc, fault.stack_pointer), (pc, sp))

    def test_aarch64_from_elr(self):
        registers = {"X30": 0x5FB01424, "SP": 0x47739C50, "PC": 0x5FBF0200}
        fault = exceptions.fault_at("aarch64", 0x200, registers, None,
                                    {"ELR_EL1": 0x5DB70010, "ESR_EL1": 0x02000000})
        self.assertEqual((fault.pc, fault.kind, fault.registers["X30"]),
                         (0x5DB70010, "Synchronous", 0x5FB01424))

    def test_arm_from_the_modes_lr(self):
        code = Memory(0x5F001000, struct.pack("<4H", 0xDEFE, 0xBF00, 0xF7F0, 0xA000))
        cases = [
            ("16-bit UDF", 0x04, 0x5F001002, 0x5F001000),
            ("32-bit undefined", 0x04, 0x5F001008, 0x5F001004),
            ("prefetch abort", 0x0C, 0x00000004, 0x00000000),
            ("data abort", 0x10, 0x5F001008, 0x5F001000),
        ]
        for name, vector, lr, pc in cases:
            with self.subTest(name):
                fault = exceptions.fault_at("arm", vector, {"R0": 1, "SP": 9, "LR": lr}, code.read)
                self.assertEqual(fault.pc, pc)
                # The mode's own SP and LR are not the faulting code's.
                self.assertNotIn("LR", fault.registers)
                self.assertNotIn("SP", fault.registers)


if __name__ == "__main__":
    unittest.main()

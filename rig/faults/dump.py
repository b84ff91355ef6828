"""The firmware's exception dump, read per architecture: where the processor stopped, its
registers, and what the firmware itself found of the image.

The x86 firmware prints every general register and, last, the image the address lies in
("!!!! Find image based on IP(0x...) (No PDB) (ImageBase=..., EntryPoint=...) !!!!", or
"Can't find image information."). The AArch64 firmware prints one line, "Synchronous
Exception at 0x..."; its handler keeps the registers in a context on its stack, which only
a look into the machine's memory finds (context_registers). The 32-bit ARM firmware prints
one line too, with the program counter."""
import re
import struct
from dataclasses import dataclass, field

_X86_REGISTER = re.compile(r"\b([A-Z][A-Z0-9]*)\s+-\s+([0-9A-F]+)\b")
_FIND_IMAGE = re.compile(r"!!!! Find image based on IP\(0x([0-9A-Fa-f]+)\) (.*?)\s*"
                         r"\(ImageBase=([0-9A-Fa-f]+), EntryPoint=([0-9A-Fa-f]+)\) !!!!")
_KIND = re.compile(r"!!!! (?:IA32|X64) Exception Type - ([0-9A-F]+)\((.*?)\)")
_AARCH64 = re.compile(r"\b(Synchronous|IRQ|FIQ|SError) Exception at 0x([0-9A-Fa-f]+)")
# 32-bit ARM: "Undefined OpCode Exception PC at 0x5F8AE000  CPSR 0x000F0133".
_ARM = re.compile(r"\b(Reset|Undefined OpCode|SWI|Prefetch Abort|Data Abort|Undefined|IRQ|FIQ) "
                  r"Exception PC at 0x([0-9A-Fa-f]+)\s+CPSR 0x([0-9A-Fa-f]+)")

# The general registers gdb is given back, in the order it should get them: the program
# counter last, so that nothing before it moves the frame gdb unwinds from.
X86_GDB_REGISTERS = {
    32: ("EAX", "ECX", "EDX", "EBX", "ESI", "EDI", "EBP", "ESP", "EIP"),
    64: ("RAX", "RCX", "RDX", "RBX", "RSI", "RDI", "R8", "R9", "R10", "R11", "R12", "R13",
         "R14", "R15", "RBP", "RSP", "RIP"),
}
AARCH64_KINDS = ("Synchronous", "IRQ", "FIQ", "SError")
ARM_GDB_REGISTERS = (*(f"R{number}" for number in range(13)), "SP", "LR", "PC")
AARCH64_GDB_REGISTERS = (*(f"X{number}" for number in range(31)), "SP", "PC")

# The AArch64 handler's EFI_SYSTEM_CONTEXT_AARCH64: X0-X28, FP, LR, SP, then V0-V31
# (16 bytes each), then ELR, SPSR, FPSR, ESR, FAR. It sits this far above the handler's
# stack pointer while the firmware loops in it.
AARCH64_CONTEXT_FROM_SP = 0x20
AARCH64_GENERAL = 32
AARCH64_ELR_AT = AARCH64_GENERAL * 8 + 32 * 16
AARCH64_CONTEXT_BYTES = AARCH64_ELR_AT + 5 * 8

# The ARM handler's EFI_SYSTEM_CONTEXT_ARM: R0-R12, SP, LR, PC, CPSR, then the fault
# status and address registers, on its stack somewhat above its stack pointer: found by the
# PC and CPSR the firmware printed, side by side.
ARM_PC_AT = 15 * 4
ARM_UEFI_MODES = (0x13, 0x1F)
ARM_STACK_SEARCH_BYTES = 0x400


@dataclass
class Fault:
    """Where the processor stopped and what the dump says of it."""
    pc: int
    kind: str                                   # "#UD - Invalid Opcode", "Synchronous"
    registers: dict[str, int] = field(default_factory=dict)   # upper-case names
    image_base: int | None = None               # the image the firmware found, if any
    pdb: str | None = None                      # the PDB path the firmware named
    in_image: bool | None = None                # None: the firmware did not say

    @property
    def stack_pointer(self) -> int | None:
        for name in ("ESP", "RSP", "SP"):
            if name in self.registers:
                return self.registers[name]
        return None


def parse(lines: list[str]) -> Fault | None:
    """The fault of a dump as the watch keeps it (lines, escapes stripped); None when the
    lines are no dump."""
    text = "\n".join(lines)
    if match := _AARCH64.search(text):
        return Fault(int(match.group(2), 16), match.group(1))
    if match := _ARM.search(text):
        return Fault(int(match.group(2), 16), match.group(1), {"CPSR": int(match.group(3), 16)})
    kind = _KIND.search(text)
    if kind is None:
        return None
    registers = {}
    for line in lines:
        if line.startswith("!!!!"):
            continue
        for name, value in _X86_REGISTER.findall(line):
            registers.setdefault(name, int(value, 16))
    pc = registers.get("EIP", registers.get("RIP"))
    if pc is None:
        return None
    fault = Fault(pc, kind.group(2), registers)
    if found := _FIND_IMAGE.search(text):
        fault.in_image = True
        fault.image_base = int(found.group(3), 16)
        named = found.group(2).strip()
        fault.pdb = None if named in ("(No PDB)", "") else named
    elif "Can't find image information" in text:
        fault.in_image = False
    return fault


def context_registers(context: bytes) -> dict[str, int]:
    """The registers of an AArch64 exception context as its handler saved it."""
    general = struct.unpack_from(f"<{AARCH64_GENERAL}Q", context, 0)
    elr, spsr, fpsr, esr, far = struct.unpack_from("<5Q", context, AARCH64_ELR_AT)
    registers = {f"X{number}": value for number, value in enumerate(general[:31])}
    registers.update(SP=general[31], PC=elr, ELR=elr, SPSR=spsr, ESR=esr, FAR=far)
    return registers


def _context_at(stack: bytes, at: int, pc: int, cpsr: int | None) -> bool:
    """Whether the context's PC and CPSR sit at `at`: the CPSR given, or, where only the
    machine's PC is known, one of the modes UEFI code runs in (SVC, System)."""
    found_pc, found_cpsr = struct.unpack_from("<II", stack, at)
    if found_pc != pc:
        return False
    return found_cpsr == cpsr if cpsr is not None else found_cpsr & 0x1F in ARM_UEFI_MODES


def find_arm_context(stack: bytes, fault: Fault) -> dict[str, int] | None:
    """The registers of the ARM exception context in `stack` (read from the handler's stack
    pointer up) whose PC and CPSR are those of the fault; None when there is none."""
    cpsr = fault.registers.get("CPSR")
    at = next((at for at in range(ARM_PC_AT, len(stack) - 7, 4)
               if _context_at(stack, at, fault.pc, cpsr)), None)
    if at is None:
        return None
    general = struct.unpack_from("<16I", stack, at - ARM_PC_AT)
    registers = {f"R{number}": value for number, value in enumerate(general[:13])}
    registers.update(SP=general[13], LR=general[14], PC=general[15])
    return registers


def gdb_registers(fault: Fault, uintn_bits: int) -> list[tuple[str, int]]:
    """The registers to hand gdb, in order, as gdb names them ($eax, $x0, $pc)."""
    if "LR" in fault.registers:
        names = ARM_GDB_REGISTERS
    elif "PC" in fault.registers:
        names = AARCH64_GDB_REGISTERS
    else:
        names = X86_GDB_REGISTERS[uintn_bits]
    return [(name.lower(), fault.registers[name]) for name in names if name in fault.registers]

"""A processor exception seen by the machine, not read from the console: the rig puts
breakpoints, which live in the emulator, on the firmware's exception vectors (x86: the
handlers the IDT names for vectors 0 to 31; AArch64 and ARM: the synchronous and error
entries of the table VBAR names) and the machine stops there when it takes one. The
registers at that moment are the fault's, so its place comes from them. A dump a provider
prints stops nothing; QEMU's exit, a power-off, is no crash.

The readings are judged by pure functions (vectors, fault_at), tested on recorded ones;
Watch arms them on a running machine."""
import re
import struct
import time
from pathlib import Path
from typing import Callable

from rig.arch import Arch
from rig.faults.dump import Fault
from rig.machine import gdbstub
from rig.machine.live import Machine

# x86 vectors whose entry pushes an error code below the return address.
X86_ERROR_CODE = frozenset({8, 10, 11, 12, 13, 14, 17, 21, 29, 30})
X86_VECTORS = 32
# The vectors watched: what a provider's fault takes (a division by zero, int3, an invalid
# instruction, a double fault, a protection fault, a page fault). Every breakpoint costs
# the emulator a look at each indirect jump (0.01 s of a check per breakpoint here), so not
# all 32: another exception leaves the machine in its handler, a call that never returns.
X86_WATCHED = (0, 3, 6, 8, 13, 14)
# Interrupt and trap gates (a task gate, which OVMF may give #DF, names no handler).
X86_GATES = (0x0E, 0x0F)
X86_NAMES = {0: "#DE - Divide Error", 1: "#DB - Debug", 3: "#BP - Breakpoint", 4: "#OF - Overflow",
             5: "#BR - BOUND Range Exceeded", 6: "#UD - Invalid Opcode",
             7: "#NM - Device Not Available", 8: "#DF - Double Fault",
             10: "#TS - Invalid TSS", 11: "#NP - Segment Not Present",
             12: "#SS - Stack Fault", 13: "#GP - General Protection", 14: "#PF - Page Fault",
             16: "#MF - x87 FPU Floating-Point Error", 17: "#AC - Alignment Check",
             18: "#MC - Machine Check", 19: "#XM - SIMD Floating-Point Exception"}
# The entries of an AArch64 vector table that a fault takes (the interrupt ones are the
# timer's), by their offset from VBAR: from code at the current level on SP_ELx, as UEFI
# runs.
AARCH64_ENTRIES = {0x200: "Synchronous", 0x380: "SError"}
# ARM's: undefined instruction, prefetch abort, data abort. The return address each leaves
# in the mode's LR lies this far past the faulting instruction (Thumb undefined: see
# arm_fault_pc).
ARM_ENTRIES = {0x04: ("Undefined OpCode", 4), 0x0C: ("Prefetch Abort", 4), 0x10: ("Data Abort", 8)}

# Registers of the gdbstub's 'g' packet, in order, per QEMU target.
G_LAYOUT = {
    "ia32": ("<16I", ("EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI", "EIP", "EFLAGS",
                      "CS", "SS", "DS", "ES", "FS", "GS")),
    "x64": ("<17Q", ("RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP", "RSP", "R8", "R9", "R10",
                     "R11", "R12", "R13", "R14", "R15", "RIP")),
    "aarch64": ("<33Q", (*(f"X{number}" for number in range(31)), "SP", "PC")),
    "arm": ("<16I", (*(f"R{number}" for number in range(13)), "SP", "LR", "PC")),
}
# The x86 register that says where the IDT is, in the monitor's `info registers`.
_IDT = re.compile(r"\bIDT=\s*([0-9a-fA-F]+)\s+([0-9a-fA-F]+)")
_IN_SMM = re.compile(r"\bSMM=1\b")
SMM_TRIES = 50
SMM_RETRY_SECONDS = 0.002
# The program counter's number in each target description, and its width.
PC_REGISTER = {"ia32": (8, 4), "x64": (16, 8), "aarch64": (32, 8), "arm": (15, 4)}
# Breakpoint kinds of the Z packet: an instruction's length for the stub.
BREAKPOINT_KIND = {"ia32": 1, "x64": 1, "aarch64": 4, "arm": 4}
# How long arming may take the machine's monitor and stub.
ARM_SECONDS = 5.0
GDB_SOCKET = "exceptions-gdb.sock"


def registers_of(arch: str, packet: bytes) -> dict[str, int]:
    layout, names = G_LAYOUT[arch]
    return dict(zip(names, struct.unpack_from(layout, packet)))


def x86_vectors(idt: bytes, bits: int) -> dict[int, int]:
    """Handler address -> vector, for the present gates of the watched vectors of an IDT read
    from its base (8-byte gates on IA32, 16-byte ones on X64)."""
    size = 8 if bits == 32 else 16
    found = {}
    for vector in X86_WATCHED:
        if (vector + 1) * size > len(idt):
            break
        gate = idt[vector * size:(vector + 1) * size]
        if not gate[5] & 0x80 or gate[5] & 0x0F not in X86_GATES:
            continue   # not present, or a task gate: no handler address to stop at
        low, high = struct.unpack_from("<H", gate, 0)[0], struct.unpack_from("<H", gate, 6)[0]
        address = high << 16 | low
        if size == 16:
            address |= struct.unpack_from("<I", gate, 8)[0] << 32
        found.setdefault(address, vector)
    return found


def table_vectors(arch: str, vbar: int) -> dict[int, int]:
    """Entry address -> its offset in the vector table VBAR names."""
    entries = AARCH64_ENTRIES if arch == "aarch64" else ARM_ENTRIES
    return {vbar + offset: offset for offset in entries}


def arm_fault_pc(offset: int, lr: int, read) -> int:
    """The faulting instruction of an ARM exception from the mode's LR. An undefined
    instruction in Thumb code leaves LR 2 past a 16-bit one (the compiler's trap, UDF, is
    0xDExx) and 4 past a 32-bit one; ARM code 4 past."""
    back = ARM_ENTRIES[offset][1]
    if offset == 0x04 and struct.unpack("<H", read(lr - 2, 2))[0] >> 8 == 0xDE:
        return lr - 2
    return lr - back


def fault_at(arch: str, vector: int, registers: dict[str, int], read,
             system: dict[str, int] | None = None) -> Fault:
    """The fault as the machine stood at the entry of vector `vector` (x86: its number;
    AArch64 and ARM: its offset in the table): the registers of the code that faulted and
    where it was. `read(address, size)` reads memory; `system` holds AArch64's ELR_EL1 and
    ESR_EL1."""
    if arch in ("ia32", "x64"):
        width = 4 if arch == "ia32" else 8
        stack = registers["ESP" if width == 4 else "RSP"]
        at = stack + (width if vector in X86_ERROR_CODE else 0)
        # EIP, CS, EFLAGS; in long mode RSP and SS too.
        count = 3 if width == 4 else 5
        words = struct.unpack(f"<{count}{'I' if width == 4 else 'Q'}", read(at, count * width))
        pc_name, sp_name = ("EIP", "ESP") if width == 4 else ("RIP", "RSP")
        found = dict(registers)
        found[pc_name] = words[0]
        found["EFLAGS" if width == 4 else "RFLAGS"] = words[2]
        # A 64-bit frame always carries the stack pointer; a 32-bit one of the same
        # privilege ends at the flags.
        found[sp_name] = words[3] if width == 8 else at + 3 * width
        return Fault(words[0], X86_NAMES.get(vector, f"vector {vector}"), found)
    if arch == "aarch64":
        system = system or {}
        found = dict(registers)
        found.update(PC=system["ELR_EL1"], ELR=system["ELR_EL1"], ESR=system.get("ESR_EL1", 0))
        return Fault(system["ELR_EL1"], AARCH64_ENTRIES[vector], found)
    pc = arm_fault_pc(vector, registers["LR"], read)
    # SP and LR at the entry are the exception mode's own: the faulting code's are banked.
    found = {name: value for name, value in registers.items() if name not in ("SP", "LR", "PC")}
    found["PC"] = pc
    return Fault(pc, ARM_ENTRIES[vector][0], found)


class Watch:
    """The breakpoints on a running machine's exception vectors, over its gdbstub, which the
    machine's monitor starts on a unix socket in the boot's folder. `fault` is set once the
    machine has taken an exception; it then runs on, so the firmware prints its dump."""

    def __init__(self, arch: Arch, qmp_socket: Path, work: Path,
                 prepare: Callable[["Watch"], None] | None = None):
        self.arch = arch
        self.fault: Fault | None = None
        self.exited = False
        self.broken: str | None = None
        self.vectors: dict[int, int] = {}
        # Other breakpoints, each with what to do when the machine stops there (it then runs
        # on): address -> handler(registers).
        self.stops: dict[int, Callable[[dict[str, int]], None]] = {}
        self.kinds: dict[int, int] = {}
        self.skips: dict[int, int] = {}
        self.costs: dict[str, float] = {}
        began = time.monotonic()
        machine = Machine(qmp_socket)
        path = work / GDB_SOCKET
        try:
            machine.monitor(f"gdbserver unix:{path},server=on,wait=off")
            self.stub = gdbstub.connect(path)
            said = self._outside_smm(machine) if arch.instruction_set == "x86" else ""
        finally:
            machine.close()
        try:
            self._arm(said, prepare)
        except gdbstub.StubError:
            self.stub.close()
            raise
        self.costs["arm"] = time.monotonic() - began

    def _outside_smm(self, machine: Machine) -> str:
        """The monitor's registers of the stopped x86 machine, taken outside System
        Management Mode, whose own IDT is no handler of the firmware's boot services."""
        for _ in range(SMM_TRIES):
            said = machine.monitor("info registers")
            if not _IN_SMM.search(said):
                return said
            self.stub.resume()
            time.sleep(SMM_RETRY_SECONDS)
            self.stub.interrupt()
        raise gdbstub.StubError("the machine stayed in System Management Mode")

    def _arm(self, registers_text: str, prepare: Callable[["Watch"], None] | None) -> None:
        name = self.arch.name
        if name in ("ia32", "x64"):
            found = _IDT.search(registers_text)
            if found is None:
                raise gdbstub.StubError("the monitor shows no IDT")
            base, limit = int(found.group(1), 16), int(found.group(2), 16)
            size = 8 if name == "ia32" else 16
            idt = self.stub.read(base, min(limit + 1, X86_VECTORS * size))
            self.vectors = x86_vectors(idt, self.arch.uintn_bits)
        else:
            wanted = ("VBAR", "ELR_EL1", "ESR_EL1") if name == "aarch64" else ("VBAR",)
            self.numbers = _system_registers(self.stub, wanted)
            self.vectors = table_vectors(name, self.stub.register(self.numbers["VBAR"]))
        for address in self.vectors:
            self.stub.set_breakpoint(address, BREAKPOINT_KIND[name])
        if prepare is not None:
            prepare(self)
        self.stub.resume()

    def fileno(self) -> int:
        return self.stub.fileno()

    def event(self) -> str | None:
        """Reads what the stub said: "crash" when the machine took an exception (it runs
        on), "exit" when QEMU ended, None for anything else."""
        try:
            stop = self.stub.stopped(0)
        except gdbstub.StubError:
            self.exited = True
            return "exit"
        if stop is None:
            return None
        if stop.exited:
            self.exited = True
            return "exit"
        try:
            registers = registers_of(self.arch.name, self.stub.registers())
            pc = registers.get("EIP", registers.get("RIP", registers.get("PC")))
            vector = self.vectors.get(pc)
            if vector is None and pc in self.stops:
                self.stops[pc](registers)
                if pc in self.skips:
                    # A nop: past it without lifting the breakpoint, which would have the
                    # emulator translate all its code anew.
                    number, size = PC_REGISTER[self.arch.name]
                    self.stub.set_register(number, pc + self.skips[pc], size)
                elif pc in self.stops:
                    self._step_over(pc)
                self.stub.resume()
                return None
            if vector is None:
                # Stopped by QEMU itself (a disk's I/O error pauses the machine), not at a
                # vector: it stays as QEMU left it.
                return None
            if self.fault is None:
                system = None
                if self.arch.name == "aarch64":
                    system = {name: self.stub.register(self.numbers[name])
                              for name in ("ELR_EL1", "ESR_EL1")}
                self.fault = fault_at(self.arch.name, vector, registers, self.stub.read, system)
                # The first exception is the fault; without the breakpoints the machine
                # goes on past the one it stands on, into the firmware's handler.
                self._clear()
            self.stub.resume()
        except gdbstub.StubError as error:
            # The stub failed us mid-stop: what it watched from here on went unseen, and the
            # machine is let go as it stands.
            self.broken = str(error)
            self.exited = True
            self.stub.close()
            return "exit"
        return "crash"

    def add_stop(self, address: int, handler: Callable[[dict[str, int]], None], kind: int | None = None,
                 nop: int | None = None) -> None:
        """Stops the machine at `address` from now on, `handler` hearing of each stop, while
        the machine stands stopped. With `nop`, the length of the nop there, the machine goes
        on past it."""
        kind = kind or BREAKPOINT_KIND[self.arch.name]
        self.stub.set_breakpoint(address, kind)
        self.stops[address] = handler
        self.kinds[address] = kind
        if nop is not None:
            self.skips[address] = nop

    def remove_stop(self, address: int, kind: int | None = None) -> None:
        self.stub.clear_breakpoint(address, kind or BREAKPOINT_KIND[self.arch.name])
        self.stops.pop(address, None)
        self.kinds.pop(address, None)

    def _step_over(self, address: int) -> None:
        """Past the breakpoint the machine stands on: the stub does not step over one
        itself, so it goes for one instruction, then comes back."""
        kind = self.kinds.get(address)
        self.stub.clear_breakpoint(address, kind)
        self.stub.send(b"s")
        if self.stub.stopped(gdbstub.ANSWER_SECONDS) is None:
            raise gdbstub.StubError("the machine did not step")
        self.stub.set_breakpoint(address, kind)

    def _clear(self) -> None:
        for address in self.vectors:
            self.stub.clear_breakpoint(address, BREAKPOINT_KIND[self.arch.name])
        self.vectors = {}

    def close(self) -> None:
        """Lets the stub go; the boot is over, QEMU about to be stopped."""
        self.exited = True
        self.stub.close()


def _system_registers(stub: gdbstub.Stub, wanted: tuple[str, ...]) -> dict[str, int]:
    """The numbers of the system registers `wanted` in the stub's target description."""
    found = {}
    for annex in re.findall(r'href="([^"]+)"', stub.description):
        text = stub.features(annex)
        for name, number in re.findall(r'<reg name="([A-Z0-9_]+)"[^>]*regnum="(\d+)"', text):
            if name in wanted:
                found.setdefault(name, int(number))
    if missing := [name for name in wanted if name not in found]:
        raise gdbstub.StubError(f"the gdbstub names no {', '.join(missing)}")
    return found

"""QEMU's machine protocol while a boot runs: what the console cannot tell, because only
QEMU knows it (the machine paused on a failed write to its disk) or because anything may
print it (an exception dump: the processor's state says whether the firmware really sits in
its exception loop)."""
import re
from pathlib import Path

from rig.qmp import Qmp, QmpError

# How long QEMU may take to open its socket once started, and to answer.
CONNECT_SECONDS = 5.0

# What QEMU says of a disk it could not write or read.
_IO_STATUS = {"nospace": "no space left on the device that holds it",
              "failed": "the host refused the read or write"}
# The x86 flags register in `info registers` (EFL on IA32, RFL on X64); IF is bit 9.
_FLAGS = re.compile(r"\b(?:EFL|RFL)=([0-9a-fA-F]+)")
_INTERRUPT_FLAG = 1 << 9


class Monitor:
    def __init__(self, qmp: Qmp):
        self._qmp = qmp

    @classmethod
    def connect(cls, socket: Path, alive) -> "Monitor | None":
        """The boot's monitor, or None when QEMU offers none: the boot then goes on
        without what only it could tell."""
        try:
            return cls(Qmp(socket, CONNECT_SECONDS, alive))
        except QmpError:
            return None

    def close(self) -> None:
        self._qmp.close()

    def io_error(self) -> str | None:
        """Why QEMU paused the machine on an I/O error (the disk, what failed), or None
        while it has not."""
        try:
            status = self._qmp.command("query-status")
            if not isinstance(status, dict) or status.get("status") != "io-error":
                return None
            failed = [block for block in self._qmp.command("query-block") or []
                      if isinstance(block, dict) and block.get("io-status", "ok") != "ok"]
        except QmpError:
            return None
        said = []
        for block in failed:
            name = (block.get("inserted") or {}).get("file") or block.get("device") or "a disk"
            said.append(f"{name}: {_IO_STATUS.get(block['io-status'], block['io-status'])}")
        return "; ".join(said) or "a disk QEMU does not name"

    def interrupts_enabled(self) -> bool | None:
        """Whether the x86 processor takes interrupts; None where this cannot be read (an
        AArch64 machine, a monitor that stopped answering). The firmware's exception handler
        runs with them off for good; any code that merely spins keeps them on."""
        try:
            said = self._qmp.command("human-monitor-command", **{"command-line": "info registers"})
        except QmpError:
            return None
        match = _FLAGS.search(said) if isinstance(said, str) else None
        return None if match is None else bool(int(match.group(1), 16) & _INTERRUPT_FLAG)

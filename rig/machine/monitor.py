"""QEMU's machine protocol while a boot runs: what the console cannot tell, because only
QEMU knows it (the machine paused on a failed write to its disk) or because anything may
print it (an exception dump: the processor's state says whether the firmware really sits in
its exception loop). QEMU serves one client at a time: each question takes the socket only
for its answer, so others that look at the machine (a debugger) get it too."""
import re
from pathlib import Path

from rig.machine.qmp import Qmp, QmpError

# How long QEMU may take to open its socket once started, and to answer.
CONNECT_SECONDS = 5.0
ANSWER_SECONDS = 2.0

# What QEMU says of a disk it could not write or read.
_IO_STATUS = {"nospace": "no space left on the device that holds it",
              "failed": "the host refused the read or write"}
# The x86 flags register in `info registers` (EFL on IA32, RFL on X64); IF is bit 9.
_FLAGS = re.compile(r"\b(?:EFL|RFL)=([0-9a-fA-F]+)")
_INTERRUPT_FLAG = 1 << 9


class Monitor:
    def __init__(self, socket: Path, alive):
        self._socket = socket
        self._alive = alive

    @classmethod
    def connect(cls, socket: Path, alive) -> "Monitor | None":
        """The boot's monitor, or None when QEMU offers none: the boot then goes on
        without what only it could tell."""
        try:
            Qmp(socket, CONNECT_SECONDS, alive).close()
        except QmpError:
            return None
        return cls(socket, alive)

    def close(self) -> None:
        """Nothing is held between questions."""

    def _ask(self, name: str, **arguments) -> object:
        with Qmp(self._socket, ANSWER_SECONDS, self._alive) as qmp:
            return qmp.command(name, **arguments)

    def io_error(self) -> str | None:
        """Why QEMU paused the machine on an I/O error (the disk, what failed), or None
        while it has not."""
        try:
            status = self._ask("query-status")
            if not isinstance(status, dict) or status.get("status") != "io-error":
                return None
            failed = [block for block in self._ask("query-block") or []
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
        AArch64 or ARM machine, a monitor that stopped answering). The firmware's exception
        handler runs with them off for good; any code that merely spins keeps them on."""
        try:
            said = self._ask("human-monitor-command", **{"command-line": "info registers"})
        except QmpError:
            return None
        match = _FLAGS.search(said) if isinstance(said, str) else None
        return None if match is None else bool(int(match.group(1), 16) & _INTERRUPT_FLAG)

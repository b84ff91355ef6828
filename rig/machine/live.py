"""A running machine seen over its machine protocol socket: physical memory, the vCPU's
registers, stopping and resuming it. The firmware keeps running in its exception loop after
a crash, so all of it still answers then."""
import re
import time
from pathlib import Path

from rig.machine.command_line import QMP_OPTION, qmp_options, qmp_socket
from rig.machine.qmp import Qmp, QmpError
from rig.process import socket_folder

QMP_SOCKET = "onlooker-qmp.sock"
ANSWER_SECONDS = 5.0
# The character device QEMU's gdbserver command makes.
GDBSTUB_LABEL = "gdb"
_REGISTER = re.compile(r"\b(PC|EIP|RIP|SP|ESP|RSP|X\d\d|R\d\d)=([0-9a-fA-F]+)")


def socket_options(work: Path, options: list[str]) -> tuple[list[str], Path]:
    """The boot's QEMU options with a machine protocol socket, and where it is: the one
    they already have (a restored machine has one), else one added."""
    if QMP_OPTION in options:
        return options, qmp_socket(work)
    path = socket_folder(work) / QMP_SOCKET
    return [*options, *qmp_options(path)], path


class Machine:
    def __init__(self, socket: Path):
        # QEMU opened its socket as it started: one try, so that a QEMU that has exited
        # costs no wait.
        self._qmp = Qmp(socket, ANSWER_SECONDS, alive=lambda: False)
        self.reads = 0

    def close(self) -> None:
        self._qmp.close()

    def read(self, address: int, size: int) -> bytes:
        """`size` bytes of physical memory. The monitor's `xp` in 8-byte words answers in
        half the time of a `pmemsave` to a file."""
        self.reads += 1
        start = address & ~7
        count = -(-(address + size - start) // 8)
        said = self.monitor(f"xp /{count}gx 0x{start:x}")
        words = [int(word, 16) for line in said.splitlines() if ":" in line
                 for word in line.split(":", 1)[1].split()]
        if len(words) != count:
            raise QmpError(f"xp of {count} words at 0x{start:x} answered {said.strip()[:80]!r}")
        data = b"".join(word.to_bytes(8, "little") for word in words)
        return data[address - start:address - start + size]

    def monitor(self, command: str) -> str:
        return str(self._qmp.command("human-monitor-command", **{"command-line": command}))

    def registers(self) -> dict[str, int]:
        """The vCPU's program counter, stack pointer and (AArch64) X registers, by their
        upper-case names."""
        return {name.upper(): int(value, 16)
                for name, value in _REGISTER.findall(self.monitor("info registers"))}

    def program_counter(self) -> int:
        found = self.registers()
        for name in ("PC", "RIP", "EIP", "R15"):
            if name in found:
                return found[name]
        raise QmpError("the machine's registers name no program counter")

    def memory_size(self) -> int:
        found = self._qmp.command("query-memory-size-summary")
        return int(found["base-memory"])

    def running(self) -> bool:
        found = self._qmp.command("query-status")
        return isinstance(found, dict) and found.get("running") is True

    def stop(self) -> None:
        self._qmp.command("stop")

    def cont(self) -> None:
        self._qmp.command("cont")

    def gdbserver(self, device: str) -> None:
        said = self.monitor(f"gdbserver {device}")
        if "Waiting for gdb connection" not in said:
            raise QmpError(f"QEMU did not start its gdbstub on {device}: {said.strip()}")

    def debugger_attached(self) -> bool | None:
        """Whether a debugger holds the gdbstub's connection; None without a gdbstub. QEMU
        names a socket with no client on it "disconnected:"."""
        for chardev in self._qmp.command("query-chardev") or []:
            if isinstance(chardev, dict) and chardev.get("label") == GDBSTUB_LABEL:
                return not str(chardev.get("filename", "")).startswith("disconnected:")
        return None

    def wait_running(self, alive=lambda: True, poll: float = 0.05) -> None:
        """Returns once something else (a debugger) has let the machine run."""
        while alive() and not self.running():
            time.sleep(poll)

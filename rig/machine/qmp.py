"""A minimal client of QEMU's machine protocol (QMP) over a unix socket: commands, their
answers, and file descriptors handed to QEMU."""
import json
import socket
import time
from pathlib import Path

from rig.errors import RigError


class QmpError(RigError):
    """QEMU refused a command, or its end of the socket went away."""


class Qmp:
    def __init__(self, path: Path, timeout: float, alive=lambda: True):
        """Connects to QEMU's socket at `path`, waiting up to `timeout` seconds for QEMU to
        open it while `alive()` says QEMU still runs; `timeout` also bounds every answer."""
        deadline = time.monotonic() + timeout
        self._buffer = b""
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(timeout)
        while True:
            try:
                self._socket.connect(str(path))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if not alive():
                    self.close()
                    raise QmpError("QEMU exited before it opened its machine protocol "
                                   "socket") from None
                if time.monotonic() >= deadline:
                    self.close()
                    raise QmpError("QEMU opened no machine protocol socket within "
                                   f"{timeout:g} s") from None
                time.sleep(0.005)
            except OSError as error:
                self.close()
                raise QmpError(f"cannot reach QEMU's machine protocol socket {path}: "
                               f"{error.strerror or error}") from None
        try:
            if "QMP" not in self._message():
                raise QmpError("QEMU's socket did not greet with the machine protocol")
            self.command("qmp_capabilities")
        except QmpError:
            self.close()
            raise

    def close(self) -> None:
        self._socket.close()

    def __enter__(self) -> "Qmp":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def command(self, name: str, fds: list[int] = (), **arguments) -> object:
        """Runs one command and returns its answer; `fds` go along with it (for getfd)."""
        request = json.dumps({"execute": name, "arguments": arguments}).encode()
        try:
            if fds:
                socket.send_fds(self._socket, [request], list(fds))
            else:
                self._socket.sendall(request)
        except OSError as error:
            raise QmpError(f"{name}: {error.strerror or error}") from None
        while True:
            reply = self._message(name)
            if "event" in reply:
                continue   # asynchronous news: nothing we wait on
            if "error" in reply:
                raise QmpError(f"{name}: {reply['error'].get('desc', reply['error'])}")
            return reply.get("return")

    def _message(self, name: str = "greeting") -> dict:
        try:
            while b"\n" not in self._buffer:
                data = self._socket.recv(65536)
                if not data:
                    raise QmpError(f"{name}: QEMU closed its machine protocol socket")
                self._buffer += data
        except socket.timeout:
            raise QmpError(f"{name}: QEMU did not answer") from None
        except OSError as error:
            raise QmpError(f"{name}: {error.strerror or error}") from None
        line, self._buffer = self._buffer.split(b"\n", 1)
        try:
            message = json.loads(line)
        except ValueError:
            raise QmpError(f"{name}: not a machine protocol message: {line[:80]!r}") from None
        if not isinstance(message, dict):
            raise QmpError(f"{name}: not a machine protocol message: {line[:80]!r}")
        return message

"""A Python kept through a run of the firmware tests with what the tests and the rig import
already imported, which runs each test (forked.py) in a fork of itself: a test's start then
costs a fork instead of an interpreter's start and imports. The server runs nothing of the
rig's or the tests': its modules are as an import leaves them, each test is a fork of that,
and nothing one test does reaches another. Should a source file have changed since the
server imported it, the test imports the rig afresh. Each test is a child of the server,
which waits for it: the CPU the tests use is the server's, and with it of whatever waits
for the server.

    forkserver.py -- COMMAND...   run COMMAND (the test run) with a server beside it, its
                                  socket in BRISEL_TEST_SERVER; end with COMMAND's status once
                                  the tests have ended
    forkserver.py SOCKET          a server alone

SIGTERM and SIGHUP go to COMMAND; a server alone takes no more tests then, and ends once
those it runs have ended, or once it has run nothing for IDLE_SECONDS. Only this account
may use it: it checks the peer of every connection."""
import importlib
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCES = str(ROOT) + os.sep
# The tests' helpers (found as the tests find them, in this folder) and the rig's modules.
HELPERS = ["launch", "outcome"]
PRELOAD = ["rig.command", "rig.verdict.check_lines", "rig.shell.stick", "rig.machine.uboot",
           "rig.batch", "rig.machine.shell_image", "rig.faults.gdb", "rig.junit",
           "rig.machine.machine_state", "rig.machine.probe", "argparse",
           "json", "xml.etree.ElementTree", "tempfile", "fcntl", "hashlib", "hmac", "secrets",
           "dataclasses", "concurrent.futures"]
IDLE_SECONDS = 30
# How long a connection may take to send its request.
REQUEST_SECONDS = 5
# What the interpreter reads as it starts: a test whose values differ gets an interpreter
# of its own.
STARTUP_ENVIRONMENT = ("PYTHON", "LANG", "LC_")
PEER_CREDENTIALS = struct.Struct("3i")


def ours(connection: socket.socket) -> bool:
    _, uid, _ = PEER_CREDENTIALS.unpack(
        connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, PEER_CREDENTIALS.size))
    return uid == os.getuid()


# The files opened while the imports run, as the interpreter's audit hook hears of them:
# what the rig reads as it imports (the checker's vocabulary, the status table) is a source
# of the rig's as much as its modules.
_opened: list[str] | None = None


def _heard(event: str, args: tuple) -> None:
    if _opened is not None and event == "open" and isinstance(args[0], (str, bytes, os.PathLike)):
        _opened.append(os.path.abspath(os.fsdecode(args[0])))


def preload() -> dict[str, tuple]:
    """Imports what the tests will; the identity of every source file that went into it,
    and of every other file of the tree it read."""
    global _opened
    sys.addaudithook(_heard)
    _opened = []
    try:
        for name in HELPERS:
            importlib.import_module(name)
        sys.path.insert(1, str(ROOT))
        try:
            for name in PRELOAD:
                importlib.import_module(name)
        finally:
            sys.path.remove(str(ROOT))
    finally:
        opened, _opened = _opened, None
    files = [module.__file__ for name, module in sys.modules.items() if from_the_sources(name, module)]
    # Bytecode is the interpreter's own, kept in the build tree.
    read = [file for file in opened if file.startswith(SOURCES) and not file.endswith(".pyc")]
    return {file: identity(file) for file in dict.fromkeys([*files, *read])}


def identity(file: str) -> tuple | None:
    try:
        status = os.stat(file)
    except OSError:
        return None
    return status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns


def from_the_sources(name: str, module) -> bool:
    file = getattr(module, "__file__", None)
    return file is not None and os.path.abspath(file).startswith(SOURCES)


def keep(name: str, module) -> bool:
    return False


class Server:
    def __init__(self, path: str, sources: dict[str, tuple], run: subprocess.Popen | None = None):
        self.path = path
        self.sources = sources
        self.run_of_tests = run     # the command it serves, when it runs one
        self.status = None
        self.selector = selectors.DefaultSelector()
        self.tests: dict[int, socket.socket] = {}       # pid: the client's connection
        self.clients: dict[socket.socket, int] = {}
        # Connections whose request is still coming: what came so far, and until when.
        self.requests: dict[socket.socket, Request] = {}
        self.stopping = False
        self.last = time.monotonic()
        wake_read, self.wake_write = os.pipe()
        os.set_blocking(wake_read, False)
        os.set_blocking(self.wake_write, False)
        self.wake_read = wake_read
        signal.signal(signal.SIGCHLD, lambda *_: None)
        if run is None:
            signal.signal(signal.SIGTERM, self.stop)
        signal.set_wakeup_fd(self.wake_write)
        self.selector.register(wake_read, selectors.EVENT_READ)
        # Bound under another name and moved into place: a client finds it listening or not
        # at all.
        Path(path).unlink(missing_ok=True)
        bound = f"{path}.{os.getpid()}"
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)
        try:
            self.listener.bind(bound)
        finally:
            os.umask(old)
        self.listener.listen(64)
        os.replace(bound, path)
        self.inode = os.stat(path).st_ino
        self.selector.register(self.listener, selectors.EVENT_READ)

    def stop(self, signum, frame) -> None:
        self.stopping = True

    def serve(self) -> None:
        while True:
            self.reap()
            if self.run_of_tests is not None:
                done = self.status is not None
            else:
                done = self.stopping or time.monotonic() - self.last > IDLE_SECONDS
            if done and not self.tests:
                break
            self.expire()
            for key, _ in self.selector.select(self.wait_seconds()):
                if key.fileobj is self.listener:
                    self.accept()
                elif key.fileobj in self.requests:
                    self.read_request(key.fileobj)
                elif key.fileobj == self.wake_read:
                    while True:
                        try:
                            if not os.read(self.wake_read, 512):
                                break
                        except BlockingIOError:
                            break
                else:
                    self.from_client(key.fileobj)
        self.listener.close()
        # Another server may have taken the name since: only our own goes.
        try:
            if os.stat(self.path).st_ino == self.inode:
                os.unlink(self.path)
        except OSError:
            pass

    def accept(self) -> None:
        connection, _ = self.listener.accept()
        self.last = time.monotonic()
        try:
            if not ours(connection):
                connection.close()
                return
        except OSError:
            connection.close()
            return
        # Read as it comes, beside every other connection: one that is slow to send its
        # request, or sends none, holds up no other.
        connection.setblocking(False)
        self.requests[connection] = Request(time.monotonic() + REQUEST_SECONDS)
        self.selector.register(connection, selectors.EVENT_READ)

    def read_request(self, connection: socket.socket) -> None:
        request = self.requests[connection]
        try:
            data, ancillary, _, _ = connection.recvmsg(1 << 20, socket.CMSG_SPACE(3 * 4))
        except BlockingIOError:
            return
        except OSError:
            data, ancillary = b"", []
        request.fds += passed_fds(ancillary)
        request.data += data
        whole = request.whole()
        if data and whole is None:
            return
        self.selector.unregister(connection)
        del self.requests[connection]
        try:
            parsed = parse(whole) if whole is not None and len(request.fds) == 3 else None
            if parsed is None:
                connection.close()
            else:
                connection.setblocking(True)
                self.run(connection, parsed, request.fds)
        finally:
            for fd in request.fds:
                os.close(fd)

    def expire(self) -> None:
        now = time.monotonic()
        for connection, request in list(self.requests.items()):
            if now >= request.deadline:
                self.selector.unregister(connection)
                del self.requests[connection]
                connection.close()
                for fd in request.fds:
                    os.close(fd)

    def wait_seconds(self) -> float:
        deadlines = [request.deadline for request in self.requests.values()]
        return max(0.0, min([1.0, *(deadline - time.monotonic() for deadline in deadlines)]))

    def run(self, connection: socket.socket, request: tuple, fds: list[int]) -> None:
        executable, cwd, argv, environ = request
        refused = ("stopping" if self.stopping else
                   "another interpreter" if executable != sys.executable else
                   "another start-up environment" if startup(environ) != startup(os.environ) else None)
        if refused:
            connection.sendall(f"refused {refused}\n".encode())
            connection.close()
            return
        changed = any(identity(file) != known for file, known in self.sources.items())
        pid = os.fork()
        if pid == 0:
            connection.close()
            self.become(argv, fds, cwd, environ, from_the_sources if changed else keep)
        connection.settimeout(None)
        connection.sendall(b"started %d\n" % pid)
        self.tests[pid] = connection
        self.clients[connection] = pid
        self.selector.register(connection, selectors.EVENT_READ)

    def become(self, argv: list[str], fds: list[int], cwd: str, environ: dict[str, str], forget) -> None:
        import launch
        try:
            signal.set_wakeup_fd(-1)
            for fd in (self.wake_read, self.wake_write):
                os.close(fd)
            self.selector.close()
            self.listener.close()
            for connection in [*self.clients, *self.requests]:
                connection.close()
        except BaseException:
            os._exit(1)
        launch.become(argv, dict(zip((0, 1, 2), fds)), cwd, environ, forget)

    def from_client(self, connection: socket.socket) -> None:
        pid = self.clients.get(connection)
        try:
            data = connection.recv(4096)
        except OSError:
            data = b""
        if pid is None:
            return
        if not data:
            # The test's own process is gone (its time limit, or killed): so goes the test.
            self.forget(connection)
            self.signal(pid, signal.SIGKILL)
            return
        for line in data.splitlines():
            how, _, value = line.partition(b" ")
            if how == b"kill" and value.isdigit():
                self.signal(pid, int(value))

    def signal(self, pid: int, signum: int) -> None:
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            pass

    def forget(self, connection: socket.socket) -> None:
        self.selector.unregister(connection)
        del self.clients[connection]
        connection.close()

    def reap(self) -> None:
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if self.run_of_tests is not None and pid == self.run_of_tests.pid:
                self.status = os.waitstatus_to_exitcode(status)
                self.run_of_tests.returncode = self.status
                self.stopping = True
                continue
            connection = self.tests.pop(pid, None)
            self.last = time.monotonic()
            if connection is None or connection not in self.clients:
                continue
            answer = (f"signal {os.WTERMSIG(status)}\n" if os.WIFSIGNALED(status)
                      else f"exit {os.waitstatus_to_exitcode(status)}\n")
            try:
                connection.sendall(answer.encode())
            except OSError:
                pass
            self.forget(connection)


def startup(environ) -> dict[str, str]:
    # An empty PYTHON* setting is as good as none; PYTHONPATH each test gets as its own.
    return {key: value for key, value in environ.items()
            if key.startswith(STARTUP_ENVIRONMENT) and value and key != "PYTHONPATH"}


class Request:
    """A request as it comes: its length (four bytes), then that many, and the file
    descriptors sent with them."""

    def __init__(self, deadline: float):
        self.deadline = deadline
        self.data = b""
        self.fds: list[int] = []

    def whole(self) -> bytes | None:
        if len(self.data) < 4 or len(self.data) < 4 + struct.unpack("<I", self.data[:4])[0]:
            return None
        return self.data[4:4 + struct.unpack("<I", self.data[:4])[0]]


def passed_fds(ancillary) -> list[int]:
    fds: list[int] = []
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds += [int.from_bytes(payload[i:i + 4], sys.byteorder) for i in range(0, len(payload) - 3, 4)]
    return fds


def parse(request: bytes) -> tuple | None:
    """A run request's interpreter, folder, arguments and environment; None for anything
    else, which is refused."""
    fields = request.split(b"\0")
    if len(fields) < 4 or fields[0] != b"run" or not fields[3].isdigit() or len(fields) < 4 + int(fields[3]):
        return None
    count = int(fields[3])
    environ = {}
    for item in fields[4 + count:]:
        key, _, value = item.partition(b"=")
        environ[os.fsdecode(key)] = os.fsdecode(value)
    return (os.fsdecode(fields[1]), os.fsdecode(fields[2]), [os.fsdecode(arg) for arg in fields[4:4 + count]],
            environ)


def supervise(command: list[str]) -> int:
    folder = tempfile.mkdtemp(prefix="brisel-tests-")
    path = os.path.join(folder, "server.sock")
    try:
        run = subprocess.Popen(command, env=dict(os.environ, BRISEL_TEST_SERVER=path))
    except OSError as error:
        os.rmdir(folder)
        print(f"forkserver: cannot start {command[0]}: {error.strerror}", file=sys.stderr)
        return 127

    def forward(signum, frame):
        # Reaped by the server's own wait, which sets its status: until then it is there.
        if run.returncode is None:
            os.kill(run.pid, signum)
    # A terminal's ^C reaches the run and its tests by itself; the server waits for them.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGHUP, forward)
    try:
        server = Server(path, preload(), run)
        server.serve()
        status = server.status
    except Exception as error:
        # The tests then start in interpreters of their own: the run goes on without it.
        print(f"forkserver: {error!r}; the tests start without it", file=sys.stderr)
        status = run.wait() if run.returncode is None else run.returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return status if status >= 0 else 128 - status


def main() -> int:
    if len(sys.argv) >= 3 and sys.argv[1] == "--":
        return supervise(sys.argv[2:])
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    # Told to stop while it still loads: it ends as soon as it can.
    told = []
    signal.signal(signal.SIGTERM, lambda *_: told.append(True))
    os.chdir("/")
    sources = preload()
    server = Server(sys.argv[1], sources)
    server.stopping = server.stopping or bool(told)
    server.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())

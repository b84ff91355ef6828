"""Runs a firmware test in a fork of the test run's Python that has the standard library
loaded (forkserver.py), as if the interpreter ran it here: the same streams, folder,
environment, exit status, and the stop signals passed on. Where none answers, or it
refuses, the interpreter runs the test itself.

    python3 -I -S forked.py SCRIPT [ARGS...]     (the server's socket in $BRISEL_TEST_SERVER)

Kept small and to the interpreter's built-in modules: its own start is what it saves."""
import _signal
import _socket
import os
import sys

STOP_SIGNALS = (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP)
# The server's socket, set by the test command (./brisel test).
SERVER = "BRISEL_TEST_SERVER"
SO_PEERCRED = 17


def interpreter(argv: list[str]) -> None:
    os.execv(sys.executable, [sys.executable, *argv])


def lines(connection):
    pending = b""
    while True:
        data = connection.recv(4096)
        if not data:
            return
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            yield line


def request(path: str, argv: list[str], fds: tuple[int, int, int], cwd: str, environb) -> tuple:
    """Asks the server at `path` to run argv with fds as its standard streams: the connection,
    the rest of its answers and the test's process id. OSError where none answers or it
    refuses."""
    # Only a server of this account's: it gets the streams and the environment.
    if os.stat(path).st_uid != os.getuid():
        raise OSError("not ours")
    connection = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
    try:
        connection.connect(path)
        peer = connection.getsockopt(_socket.SOL_SOCKET, SO_PEERCRED, 12)
        if int.from_bytes(peer[4:8], sys.byteorder) != os.getuid():
            raise OSError("not ours")
        fields = [b"run", os.fsencode(sys.executable), os.fsencode(cwd), b"%d" % len(argv),
                  *map(os.fsencode, argv), *(key + b"=" + value for key, value in environb.items())]
        payload = b"\0".join(fields)
        connection.sendmsg([len(payload).to_bytes(4, "little") + payload],
                           [(_socket.SOL_SOCKET, _socket.SCM_RIGHTS,
                             b"".join(fd.to_bytes(4, sys.byteorder) for fd in fds))])
        answers = lines(connection)
        first = next(answers, b"").split(b" ")
        if first[0] != b"started" or len(first) != 2 or not first[1].isdigit():
            raise OSError(b" ".join(first).decode(errors="replace"))
    except BaseException:
        connection.close()
        raise
    return connection, answers, int(first[1])


def status(answer: bytes) -> int | None:
    """The exit status in a server's last answer, as subprocess gives it (-N: signal N)."""
    how, _, value = answer.partition(b" ")
    if how == b"exit":
        return int(value)
    if how == b"signal":
        return -int(value)
    return None


def main() -> None:
    path, argv = os.environ.get(SERVER), sys.argv[1:]
    # Caught from the start: one that comes before the server has named the test waits for
    # it, and goes to it then.
    pending: list[int] = []
    test: dict[str, object] = {}

    def stop(signum, frame):
        if not test:
            pending.append(signum)
            return
        try:
            # A terminal's ^C goes to the whole process group: when the test is in ours, it
            # has had it already.
            if signum == _signal.SIGINT and os.getpgid(test["pid"]) == os.getpgrp():
                return
            test["connection"].send(b"kill %d\n" % signum)
        except OSError:
            pass    # the test has ended, or its server
    for signum in STOP_SIGNALS:
        _signal.signal(signum, stop)
    try:
        if not path:
            raise OSError("no server")
        connection, answers, pid = request(path, argv, (0, 1, 2), os.getcwd(), os.environb)
    except OSError:
        for signum in STOP_SIGNALS:
            _signal.signal(signum, _signal.SIG_DFL)
        for signum in pending:
            os.kill(os.getpid(), signum)
        interpreter(argv)
        return
    test.update(connection=connection, pid=pid)
    for signum in pending:
        stop(signum, None)
    for line in answers:
        ended = status(line)
        if ended is not None and ended >= 0:
            sys.exit(ended)
        if ended is not None:
            _signal.signal(-ended, _signal.SIG_DFL)
            os.kill(os.getpid(), -ended)
    print(f"forked.py: the test's server ended before the test ({' '.join(argv)})", file=sys.stderr)
    sys.exit(1)


if __name__ == "__main__":
    main()

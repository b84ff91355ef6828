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


def main() -> None:
    path, argv = os.environ.get(SERVER), sys.argv[1:]
    try:
        if not path:
            raise OSError("no server")
        # Only a server of this account's: it gets the test's streams and environment.
        if os.stat(path).st_uid != os.getuid():
            raise OSError("not ours")
        connection = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
        connection.connect(path)
        peer = connection.getsockopt(_socket.SOL_SOCKET, SO_PEERCRED, 12)
        if int.from_bytes(peer[4:8], sys.byteorder) != os.getuid():
            raise OSError("not ours")
        fields = [b"run", os.fsencode(sys.executable), os.fsencode(os.getcwd()), b"%d" % len(argv),
                  *map(os.fsencode, argv),
                  *(key + b"=" + value for key, value in os.environb.items())]
        payload = b"\0".join(fields)
        fds = b"".join(fd.to_bytes(4, sys.byteorder) for fd in (0, 1, 2))
        connection.sendmsg([len(payload).to_bytes(4, "little") + payload],
                           [(_socket.SOL_SOCKET, _socket.SCM_RIGHTS, fds)])
        answers = lines(connection)
        first = next(answers, b"").split(b" ")
        if first[0] != b"started":
            raise OSError(b" ".join(first).decode(errors="replace"))
        pid = int(first[1])
    except (OSError, ValueError, IndexError):
        interpreter(argv)
        return

    def stop(signum, frame):
        # A terminal's ^C goes to the whole process group: when the test is in ours, it has
        # had it already.
        try:
            if signum == _signal.SIGINT and os.getpgid(pid) == os.getpgrp():
                return
            connection.send(b"kill %d\n" % signum)
        except OSError:
            pass    # the test has ended, or its server
    for signum in STOP_SIGNALS:
        _signal.signal(signum, stop)
    for line in answers:
        how, _, value = line.partition(b" ")
        if how == b"exit":
            sys.exit(int(value))
        if how == b"signal":
            _signal.signal(int(value), _signal.SIG_DFL)
            os.kill(os.getpid(), int(value))
    print(f"forked.py: the test's server ended before the test ({' '.join(argv)})", file=sys.stderr)
    sys.exit(1)


if __name__ == "__main__":
    main()

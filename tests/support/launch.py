"""The rig's commands started from a test, a process of their own each, without a new
interpreter each time: `run` takes what `subprocess.run` takes, and a command line
`[sys.executable, SCRIPT, ARGS...]` whose output is captured (or left to the test's own
streams) goes to a fork of the test instead of a new Python. The fork has the standard
library loaded already, which is most of what a command's start costs, but imports the rig
afresh, with a fresh `__main__`, its own signal dispositions, exit handlers and streams:
nothing the test did with the rig, and nothing one command did, reaches a later one. Its
exit status, output and timeout are those of the interpreter it stands for.

Where the test run has a fork server (forkserver.py), it forks the command instead: the
server ran nothing of the rig's, so the command needs no import again.

Anything else (another environment, input, other threads running in the test, a program
that is not a Python script) starts as `subprocess.run` would start it."""
import atexit
import builtins
import functools
import io
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
from typing import Callable

import forked

# What a fresh interpreter sets up before it runs a script: SIGINT raises KeyboardInterrupt,
# SIGPIPE is ignored (a write to a closed pipe is an error), the rest as the system has them.
_PYTHON_SIGNALS = {signal.SIGINT: signal.default_int_handler, signal.SIGPIPE: signal.SIG_IGN}
# The keywords a fork serves as subprocess.run does.
_FORKABLE = {"capture_output", "text", "timeout", "check", "cwd"}
# Exit status of an interpreter whose last flush of stdout or stderr failed.
_FLUSH_FAILED = 120
# The interpreter's own search path, without what the test put before its own folder: a
# command's script gets its folder in that place instead, as a fresh interpreter gives it.
_HERE = os.path.dirname(os.path.abspath(__file__))
_BASE_PATH = sys.path[sys.path.index(_HERE) + 1:] if _HERE in sys.path else None


def _captured(options: dict) -> dict:
    """The options with both streams piped spelled as capture_output."""
    if options.get("stdout") == subprocess.PIPE and options.get("stderr") == subprocess.PIPE:
        options = {key: value for key, value in options.items() if key not in ("stdout", "stderr")}
        options["capture_output"] = True
    return options


def _forkable(argv, options: dict) -> bool:
    return (isinstance(argv, (list, tuple)) and len(argv) >= 2 and argv[0] == sys.executable
            and str(argv[1]).endswith(".py") and set(options) <= _FORKABLE
            and threading.active_count() == 1)


def run(argv, **options) -> subprocess.CompletedProcess:
    given = _captured(options)
    # Another environment only the server can give (it sets each command's own).
    if not _forkable(argv, {key: value for key, value in given.items() if key != "env"}):
        return subprocess.run(argv, **options)
    options = given
    capture = options.get("capture_output", False)
    timeout = options.get("timeout")
    # Whatever the test buffered goes out before the fork, not twice.
    for stream in (sys.stdout, sys.stderr):
        stream.flush()
    pipes = [os.pipe(), os.pipe()] if capture else []
    script = [str(arg) for arg in argv[1:]]
    # The test run's server, where there is one, forks the command from a Python that ran
    # nothing of the rig's: it needs to import nothing again. Else this test forks it.
    environ = options.get("env")
    served = _served(script, [write for _, write in pipes] or [1, 2], options.get("cwd"),
                     os.environb if environ is None else
                     {os.fsencode(key): os.fsencode(value) for key, value in environ.items()})
    if served is None and environ is not None:
        for pipe in pipes:
            for fd in pipe:
                os.close(fd)
        return subprocess.run(argv, **given)
    if served is None:
        pid = os.fork()
        if pid == 0:
            _child(script, [write for _, write in pipes], options.get("cwd"))
        kill, wait = functools.partial(_kill, pid), functools.partial(_wait, pid)
    else:
        kill, wait = served
    for _, write in pipes:
        os.close(write)
    deadline = None if timeout is None else time.monotonic() + timeout
    try:
        output, errors = _collect(kill, [read for read, _ in pipes], deadline)
        status = wait(deadline)
    except subprocess.TimeoutExpired as expired:
        expired.cmd, expired.timeout = argv, timeout
        raise
    finally:
        for read, _ in pipes:
            os.close(read)
    if capture and options.get("text"):
        encoding = subprocess._text_encoding()
        output, errors = (data.decode(encoding).replace("\r\n", "\n").replace("\r", "\n")
                          for data in (output, errors))
    result = subprocess.CompletedProcess(argv, status, output, errors)
    if options.get("check"):
        result.check_returncode()
    return result


def _served(script: list[str], writes: list[int], cwd, environb) -> tuple[Callable, Callable] | None:
    """The command started by the test run's server: how to kill it and how to wait for its
    status. None where there is no server or it refuses."""
    server = os.environ.get(forked.SERVER)
    if not server:
        return None
    try:
        connection, answers, pid = forked.request(
            server, script, (0, *writes), os.path.abspath(cwd) if cwd is not None else os.getcwd(),
            environb)
    except OSError:
        return None

    def wait(deadline: float | None) -> int:
        connection.settimeout(None if deadline is None else max(0.001, deadline - time.monotonic()))
        try:
            ended = next((status for status in map(forked.status, answers) if status is not None), None)
        except TimeoutError:
            kill()
            raise subprocess.TimeoutExpired(None, 0) from None
        finally:
            connection.settimeout(None)
        connection.close()
        if ended is None:
            raise OSError(f"the test run's server ended before {script[0]}")
        return ended

    def kill() -> None:
        # The server kills its child once its client is gone, and says so.
        connection.sendall(b"kill %d\n" % signal.SIGKILL)
        for _ in answers:
            pass
        connection.close()
    return kill, wait


def _collect(kill: Callable[[], None], reads: list[int],
             deadline: float | None) -> tuple[bytes | None, bytes | None]:
    """Both streams to their end, as communicate() reads them."""
    if not reads:
        return None, None
    chunks: dict[int, list[bytes]] = {read: [] for read in reads}
    with selectors.DefaultSelector() as selector:
        for read in reads:
            selector.register(read, selectors.EVENT_READ)
        while selector.get_map():
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                kill()
                raise subprocess.TimeoutExpired(None, 0, b"".join(chunks[reads[0]]),
                                                b"".join(chunks[reads[1]]))
            for key, _ in selector.select(left):
                data = os.read(key.fd, 65536)
                if data:
                    chunks[key.fd].append(data)
                else:
                    selector.unregister(key.fd)
    return b"".join(chunks[reads[0]]), b"".join(chunks[reads[1]])


def _wait(pid: int, deadline: float | None) -> int:
    """The command's exit status; past the deadline it is killed, as subprocess.run kills it."""
    while True:
        done, status = os.waitpid(pid, 0 if deadline is None else os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= deadline:
            _kill(pid)
            raise subprocess.TimeoutExpired(None, 0)
        time.sleep(0.01)


def _kill(pid: int) -> None:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


def _child(argv: list[str], writes: list[int], cwd) -> None:
    become(argv, dict(zip((1, 2), writes)), cwd, None, _is_rig)


def _is_rig(name: str, module) -> bool:
    return name == "rig" or name.startswith("rig.")


def become(argv: list[str], streams: dict[int, int], cwd, environ: dict[str, str] | None,
           forget: Callable[[str, object], bool]) -> None:
    """Turns this fork into the interpreter that runs the script argv[0] with argv[1:]: the
    file descriptors `streams` maps to as its standard streams, the folder `cwd` and the
    environment `environ` (None: as they are), the modules `forget` names imported afresh.
    Ends the process with the script's status; never returns."""
    status = 1
    try:
        if cwd is not None:
            os.chdir(cwd)
        # The search path's own part, without what this process's PYTHONPATH put there.
        base = _BASE_PATH if _BASE_PATH is not None else sys.path[1:]
        base = [entry for entry in base if entry not in _search_path(os.environ)]
        if environ is not None:
            os.environ.clear()
            os.environ.update(environ)
        # A fresh interpreter looks up its temporary folder in its environment; this one's
        # parent may have found one already, under another environment.
        tempfile.tempdir = None
        for target, source in streams.items():
            os.dup2(source, target)
        for source in set(streams.values()) - set(streams):
            os.close(source)
        if 0 in streams:
            sys.stdin = sys.__stdin__ = io.TextIOWrapper(
                io.BufferedReader(io.FileIO(0, "r", closefd=False)), encoding=sys.stdin.encoding,
                errors=sys.stdin.errors)
        sys.stdout = sys.__stdout__ = io.TextIOWrapper(
            io.BufferedWriter(io.FileIO(1, "w", closefd=False)), encoding=sys.stdout.encoding,
            errors=sys.stdout.errors)
        sys.stderr = sys.__stderr__ = io.TextIOWrapper(
            io.BufferedWriter(io.FileIO(2, "w", closefd=False)), encoding=sys.stderr.encoding,
            errors=sys.stderr.errors, line_buffering=True)
        for signum in signal.valid_signals():
            try:
                signal.signal(signum, _PYTHON_SIGNALS.get(signum, signal.SIG_DFL))
            except (OSError, ValueError):
                pass    # SIGKILL, SIGSTOP and the like
        atexit._clear()
        for name in [name for name, module in sys.modules.items() if forget(name, module)]:
            del sys.modules[name]
        # As the interpreter: the script's folder (the working folder for -m), then what
        # PYTHONPATH names, then the rest.
        base = [*_search_path(os.environ), *base]
        if argv[0] == "-m":
            sys.argv = ["-m", *argv[2:]]
            sys.path[:] = [os.getcwd(), *base]
            status = _main(argv[1], module=True)
        else:
            sys.argv = list(argv)
            sys.path[:] = [os.path.dirname(os.path.abspath(argv[0])), *base]
            status = _main(os.path.abspath(argv[0]))
    except BaseException:
        import traceback
        traceback.print_exc()
    finally:
        os._exit(status)


def _search_path(environ) -> list[str]:
    return [os.path.abspath(entry) for entry in environ.get("PYTHONPATH", "").split(os.pathsep) if entry]


def _main(script: str, module: bool = False) -> int:
    try:
        if module:
            import runpy
            runpy._run_module_as_main(script)
        else:
            # As the interpreter runs a script: a fresh __main__, the code named by its
            # absolute path, sys.argv[0] as given.
            main = types.ModuleType("__main__")
            main.__file__, main.__builtins__ = script, builtins
            sys.modules["__main__"] = main
            with open(script, "rb") as source:
                code = compile(source.read(), script, "exec")
            exec(code, main.__dict__)
        status = 0
    except SystemExit as exit_request:
        status = _exit_status(exit_request.code)
    except BaseException as error:
        _report(script, error)
        if isinstance(error, KeyboardInterrupt):
            _finish()
            # As the interpreter ends on an uncaught one: killed by the signal.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGINT)
        status = 1
    return _finish() or status


def _report(script: str, error: BaseException) -> None:
    """The traceback the interpreter prints, from the script's own frame on."""
    tb = error.__traceback__
    script = os.path.abspath(script)
    while tb is not None and os.path.abspath(tb.tb_frame.f_code.co_filename) != script:
        tb = tb.tb_next
    sys.excepthook(type(error), error.with_traceback(tb), tb)


def _exit_status(code) -> int:
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


def _finish() -> int:
    """The interpreter's own end: wait for the threads the script left, run its exit
    handlers, flush the streams. Non-zero when a flush failed."""
    threading._shutdown()
    atexit._run_exitfuncs()
    failed = 0
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            failed = _FLUSH_FAILED
    return failed

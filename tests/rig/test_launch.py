"""The firmware tests' way of starting a rig command in a fork of the test: the same status,
output and errors as a new interpreter, and nothing of the test's (its rig state, exit
handlers, signal handlers, search path) reaching the command."""
import atexit
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/support"))

import launch  # noqa: E402
from rig import command  # noqa: E402

SCRIPTS = {
    # Output of both streams, CR LF included, and a status of its own.
    "streams": """
        import sys
        sys.stdout.write("a\\r\\nb\\rc\\n")
        print("to stderr", file=sys.stderr)
        sys.exit(3)
    """,
    "message": "import sys; sys.exit('brisel: error: said as it ends')",
    "returns": "print('done')",
    "exception": "def f():\n    raise ValueError('bad')\nf()",
    "interrupted": "raise KeyboardInterrupt",
    "syntax": "def (",
    # Its exit handler runs, after the stdout it left unflushed.
    "exit-handler": """
        import atexit, sys
        atexit.register(lambda: print("handler ran", file=sys.stderr))
        sys.stdout.write("unflushed")
    """,
    "status-out-of-range": "import sys; sys.exit(256 + 7)",
    # What the command finds of its process: arguments, search path, signal dispositions,
    # and the rig's state as a fresh import leaves it.
    "process": """
        import signal, sys
        import os
        print(sys.argv, sys.path[0], os.getcwd())
        print([str(signal.getsignal(s)) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE)])
        import tempfile
        print(tempfile.gettempdir())
    """,
    "rig-state": """
        import sys
        sys.path.insert(0, sys.argv[1])
        from rig import command
        print(len(command.said_errors))
    """,
}


class Launch(unittest.TestCase):
    """Forked by the test itself."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.addCleanup(os.environ.__setitem__, launch.forked.SERVER, os.environ.pop(launch.forked.SERVER, ""))
        self.serve()

    def serve(self):
        pass

    def script(self, name: str) -> str:
        path = self.folder / f"{name}.py"
        path.write_text(textwrap.dedent(SCRIPTS[name]).lstrip())
        return str(path)

    def test_as_a_new_interpreter(self):
        # Against the interpreter itself, while the test has changed what a command must not see.
        command.said_errors.append("left by the test")
        self.addCleanup(command.said_errors.clear)
        previous = signal.signal(signal.SIGTERM, lambda *_: None)
        self.addCleanup(signal.signal, signal.SIGTERM, previous)
        def handler():
            print("the test's exit handler", file=sys.stderr)
        atexit.register(handler)
        self.addCleanup(atexit.unregister, handler)
        # Where this process found its temporary folder: a command looks for its own.
        previous_tempdir, tempfile.tempdir = tempfile.tempdir, str(self.folder)
        self.addCleanup(setattr, tempfile, "tempdir", previous_tempdir)
        for name in SCRIPTS:
            argv = [sys.executable, self.script(name), str(ROOT), "--flag"]
            for text in (True, False):
                with self.subTest(name, text=text):
                    forked = launch.run(argv, capture_output=True, text=text, timeout=30)
                    fresh = subprocess.run(argv, capture_output=True, text=text, timeout=30)
                    self.assertEqual((forked.returncode, forked.stdout, forked.stderr),
                                     (fresh.returncode, fresh.stdout, fresh.stderr))
                    # A script named from the folder it runs in.
                    argv_here = [sys.executable, f"{name}.py", *argv[2:]]
                    forked = launch.run(argv_here, capture_output=True, text=text, timeout=30,
                                        cwd=self.folder)
                    fresh = subprocess.run(argv_here, capture_output=True, text=text, timeout=30,
                                           cwd=self.folder)
                    self.assertEqual((forked.returncode, forked.stdout, forked.stderr),
                                     (fresh.returncode, fresh.stdout, fresh.stderr))

    def test_another_environment(self):
        path = self.folder / "environment.py"
        path.write_text("import os, sys\nprint(os.environ.get('CASE_VALUE'), sys.flags.dont_write_bytecode)\n")
        env = dict(os.environ, CASE_VALUE="given")
        forked = launch.run([sys.executable, str(path)], capture_output=True, env=env, timeout=30)
        fresh = subprocess.run([sys.executable, str(path)], capture_output=True, env=env, timeout=30)
        self.assertEqual((forked.returncode, forked.stdout), (fresh.returncode, fresh.stdout))
        self.assertEqual(forked.stdout.split()[0], b"given")

    def test_time_limit_kills_the_command(self):
        path = self.folder / "sleeps.py"
        path.write_text("import time\nprint('started', flush=True)\ntime.sleep(60)\n")
        started = time.monotonic()
        with self.assertRaises(subprocess.TimeoutExpired) as raised:
            launch.run([sys.executable, str(path)], capture_output=True, text=True, timeout=0.5)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(raised.exception.stdout, b"started\n")

    def test_check_raises_on_failure(self):
        with self.assertRaises(subprocess.CalledProcessError):
            launch.run([sys.executable, self.script("message")], capture_output=True, check=True)


class LaunchServed(Launch):
    """Forked by the test run's server."""

    def serve(self):
        socket = str(self.folder / "server.sock")
        server = subprocess.Popen([sys.executable, str(ROOT / "tests/support/forkserver.py"), socket],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait, 30)
        self.addCleanup(server.terminate)
        deadline = time.monotonic() + 20
        while not os.path.exists(socket):
            self.assertLess(time.monotonic(), deadline, "the server did not start")
            time.sleep(0.02)
        os.environ[launch.forked.SERVER] = socket
        null = os.open(os.devnull, os.O_WRONLY)
        self.addCleanup(os.close, null)
        served = launch._served([str(self.script("returns"))], [null, null], None, os.environb)
        self.assertIsNotNone(served, "the server refused")
        self.assertEqual(served[1](None), 0)


if __name__ == "__main__":
    unittest.main()

"""The firmware tests' fork server and its client: a test run through them gets the status,
output, folder and environment it gets from an interpreter of its own; a stop signal to the
client reaches it; a client killed takes its test with it; where no server answers, or
it refuses, the interpreter runs the test; a malformed request or a connection that sends
nothing holds up no other test; every source the server keeps imported is watched for
changes."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CLIENT = [sys.executable, "-I", "-S", str(ROOT / "tests/support/forked.py")]

SCRIPT = """
    import os, signal, sys, time
    print(sys.argv[1:], os.getcwd(), os.environ.get("CASE_VALUE"), sys.path[0] == os.path.dirname(__file__))
    print("to stderr", file=sys.stderr)
    if sys.argv[1] == "wait":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(42))
        print("waiting", flush=True)
        time.sleep(30)
        open(sys.argv[2], "w").close()    # only if nothing stopped it
    if sys.argv[1] == "signal":
        sys.stdout.flush()
        os.kill(os.getpid(), signal.SIGUSR1)
    sys.exit(int(sys.argv[1]) if sys.argv[1].isdigit() else 0)
"""


class ForkServer(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.script = self.folder / "case.py"
        self.script.write_text(textwrap.dedent(SCRIPT).lstrip())
        self.socket = str(self.folder / "server.sock")
        log = open(self.folder / "server.log", "wb")
        self.addCleanup(log.close)
        self.server = subprocess.Popen([sys.executable, str(ROOT / "tests/support/forkserver.py"), self.socket],
                                       stdout=log, stderr=log)
        self.addCleanup(self.stop_server)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.socket):
            self.assertLess(time.monotonic(), deadline, "the server did not start")
            time.sleep(0.02)

    def stop_server(self):
        self.server.terminate()
        self.assertEqual(self.server.wait(timeout=30), 0)
        self.assertEqual((self.folder / "server.log").read_bytes(), b"")

    def run_both(self, *args, **environ):
        env = dict(os.environ, CASE_VALUE="given", **environ)
        fresh = subprocess.run([sys.executable, str(self.script), *args], capture_output=True,
                               cwd=self.folder, env=env, timeout=30)
        served = subprocess.run([*CLIENT, str(self.script), *args], capture_output=True, cwd=self.folder,
                                env=dict(env, BRISEL_TEST_SERVER=self.socket), timeout=30)
        return fresh, served

    def test_as_an_interpreter_of_its_own(self):
        for args, environ in ((["0"], {}), (["3", "x y"], {}), (["signal"], {}),
                              # The server refuses another start-up environment: the client's
                              # own interpreter runs it.
                              (["5"], {"PYTHONHASHSEED": "7"})):
            with self.subTest(args, environ=environ):
                fresh, served = self.run_both(*args, **environ)
                self.assertEqual((served.returncode, served.stdout, served.stderr),
                                 (fresh.returncode, fresh.stdout, fresh.stderr))

    def test_without_a_server(self):
        served = subprocess.run([*CLIENT, str(self.script), "4"], capture_output=True, timeout=30,
                                env=dict(os.environ, BRISEL_TEST_SERVER=str(self.folder / "none.sock")))
        self.assertEqual((served.returncode, served.stderr), (4, b"to stderr\n"))

    def start_waiting(self) -> subprocess.Popen:
        client = subprocess.Popen([*CLIENT, str(self.script), "wait", str(self.folder / "finished")],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, BRISEL_TEST_SERVER=self.socket), start_new_session=True)
        self.addCleanup(client.stdout.close)
        client.stdout.readline()
        self.assertEqual(client.stdout.readline(), b"waiting\n")
        return client

    def test_stop_signal_reaches_the_test(self):
        client = self.start_waiting()
        client.send_signal(signal.SIGTERM)
        self.assertEqual(client.wait(timeout=10), 42)

    def connect(self) -> socket.socket:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(connection.close)
        connection.settimeout(30)
        connection.connect(self.socket)
        return connection

    def test_malformed_requests_hold_up_no_test(self):
        client = self.start_waiting()
        streams = [os.open(os.devnull, os.O_RDWR) for _ in range(3)]
        for fd in streams:
            self.addCleanup(os.close, fd)
        rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, b"".join(fd.to_bytes(4, sys.byteorder) for fd in streams))]
        for what, payload, fds in (("a count that is no number", b"run\0/x\0/\0two\0a\0b", rights),
                                   ("fewer arguments than counted", b"run\0/x\0/\09\0a", rights),
                                   ("no count", b"run\0/x", rights),
                                   ("not a run", b"walk\0/x\0/\00", rights),
                                   ("no streams", b"run\0/x\0/\00", [])):
            with self.subTest(what):
                connection = self.connect()
                connection.sendmsg([len(payload).to_bytes(4, "little") + payload], fds)
                self.assertEqual(connection.recv(100), b"", "closed, nothing started")
        # Cut short: a length that the bytes never reach, then the end.
        connection = self.connect()
        connection.sendall((100).to_bytes(4, "little") + b"run\0")
        connection.shutdown(socket.SHUT_WR)
        self.assertEqual(connection.recv(100), b"")
        # The test that was running still gets its stop signal and its status, and a new one runs.
        client.send_signal(signal.SIGTERM)
        self.assertEqual(client.wait(timeout=10), 42)
        fresh, served = self.run_both("0")
        self.assertEqual((served.returncode, served.stdout), (fresh.returncode, fresh.stdout))

    def test_a_silent_connection_holds_up_no_test(self):
        silent = self.connect()
        # Served while the silent connection, made first, still waits for its request.
        client = self.start_waiting()
        silent.setblocking(False)
        with self.assertRaises(BlockingIOError, msg="the server gave up on the silent connection first"):
            silent.recv(1)
        client.send_signal(signal.SIGTERM)
        self.assertEqual(client.wait(timeout=10), 42)
        # In the end the server closes it.
        silent.settimeout(30)
        self.assertEqual(silent.recv(1), b"")

    def test_killed_client_takes_its_test(self):
        client = self.start_waiting()
        client.kill()
        client.wait(timeout=10)
        # The server is left with nothing to run: it ends at once when told to.
        self.server.terminate()
        self.assertEqual(self.server.wait(timeout=10), 0)
        self.assertFalse((self.folder / "finished").exists())


class Supervised(unittest.TestCase):
    def test_runs_the_command_and_serves_its_tests(self):
        # As the test command uses it: the run's status is the server's, and a test started
        # through the client inside the run is the server's own child.
        with tempfile.TemporaryDirectory() as folder:
            script = Path(folder, "case.py")
            script.write_text("import os, sys\nprint(os.getppid())\nsys.exit(3)\n")
            supervisor = subprocess.Popen(
                [sys.executable, str(ROOT / "tests/support/forkserver.py"), "--", "sh", "-c",
                 'while [ ! -S "$BRISEL_TEST_SERVER" ]; do sleep 0.05; done; exec "$@"', "sh",
                 *CLIENT, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            output, errors = supervisor.communicate(timeout=60)
        self.assertEqual((supervisor.returncode, errors), (3, b""))
        self.assertEqual(int(output), supervisor.pid)

    def test_ends_with_the_commands_status(self):
        # A command ended by signal N ends it with 128 + N, as a shell reports one.
        for command, status in (("exit 5", 5), ("kill -TERM $$", 128 + signal.SIGTERM),
                                ("kill -KILL $$", 128 + signal.SIGKILL)):
            with self.subTest(command):
                supervisor = subprocess.run([sys.executable, str(ROOT / "tests/support/forkserver.py"), "--",
                                             "sh", "-c", command], capture_output=True, timeout=60)
                self.assertEqual((supervisor.returncode, supervisor.stderr), (status, b""))


class Sources(unittest.TestCase):
    def test_every_kept_source_is_watched(self):
        # A test imports the rig afresh when any file the server imported has changed since:
        # every one of them must be known, and every file the rig reads as it imports. In an
        # interpreter of its own, as the server starts: this test may be a fork of one that
        # has all of it imported already.
        preloaded = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import json, os, sys
            import forkserver
            known = forkserver.preload()
            kept = [os.path.abspath(module.__file__) for name, module in sys.modules.items()
                    if forkserver.from_the_sources(name, module)]
            print(json.dumps({"known": known, "kept": kept}))
            """)], capture_output=True, text=True, check=True, cwd=ROOT / "tests/support",
            env={**os.environ, "PYTHONPATH": str(ROOT / "tests/support")})
        found = json.loads(preloaded.stdout)
        known, kept = found["known"], set(found["kept"])
        self.assertIn(str(ROOT / "rig/command.py"), kept)
        self.assertLessEqual(kept, set(known))
        for read in ("AppPkg/Applications/Print9Check/CheckLines.def", "kit/EfiStatus.def"):
            self.assertIn(str(ROOT / read), known)
        self.assertTrue(all(known.values()))


if __name__ == "__main__":
    unittest.main()

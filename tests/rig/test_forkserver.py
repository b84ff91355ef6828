"""The firmware tests' fork server and its client: a test run through them gets the status,
output, folder and environment it gets from an interpreter of its own; a stop signal to the
client reaches it; a client killed takes its test with it; where no server answers, or
it refuses, the interpreter runs the test; every source the server keeps imported is
watched for changes."""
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
        for args, environ in ((["0"], {}), (["3", "x y"], {}),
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


class Sources(unittest.TestCase):
    def test_every_kept_source_is_watched(self):
        # A test imports the rig afresh when any file the server imported has changed since:
        # every one of them must be known, and what the rig reads as it imports.
        sys.path.insert(0, str(ROOT / "tests/support"))
        self.addCleanup(sys.path.remove, str(ROOT / "tests/support"))
        import forkserver
        known = forkserver.preload()
        kept = {os.path.abspath(module.__file__) for name, module in sys.modules.items()
                if forkserver.from_the_sources(name, module)}
        self.assertIn(str(ROOT / "rig/command.py"), kept)
        self.assertLessEqual(kept, set(known))
        self.assertIn(str(ROOT / "AppPkg/Applications/Print9Check/CheckLines.def"), known)
        self.assertTrue(all(known.values()))


if __name__ == "__main__":
    unittest.main()

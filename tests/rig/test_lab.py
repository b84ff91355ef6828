"""The LAVA server as the check command reaches it, without a lab: lavacli's identities read
with the token kept out of every address and message, the server's refusals and a dead
address as errors that never show the token, a job log's console (as LAVA's own
dispatcher logs it, where it is installed) read back into the checker's verified lines, and
each way a finished job ends turned into its verdict or its error."""
import http.server
import json
import os
import socket
import tempfile
import threading
import unittest
from pathlib import Path
from unittest import mock

from rig import lab, lab_check
from rig.arch import ARCHES
from rig.errors import BadInput, RigError
from rig.verdict.check_lines import TranscriptReader, line_tag

TOKEN = "s3cr3t-t0ken-4a1f"


def identities(text: str) -> mock._patch:
    folder = tempfile.mkdtemp()
    Path(folder, "lavacli.yaml").write_text(text)
    return mock.patch.dict(os.environ, {"XDG_CONFIG_HOME": folder})


class Identities(unittest.TestCase):
    def test_read_with_the_token_kept_apart(self):
        cases = [
            (f"lab:\n  uri: https://lava.example/RPC2\n  username: me\n  token: {TOKEN}\n",
             "https://lava.example/RPC2", "https://lava.example", "me"),
            # Credentials written into the address are taken out of it.
            (f"lab:\n  uri: http://me:{TOKEN}@127.0.0.1:8000/lava/RPC2\n",
             "http://127.0.0.1:8000/lava/RPC2", "http://127.0.0.1:8000/lava", "me"),
        ]
        for text, uri, base, user in cases:
            with self.subTest(uri=uri), identities(text):
                found = lab.identity("lab")
                self.assertEqual((found.uri, found.base, found.username, found.token),
                                 (uri, base, user, TOKEN))
                self.assertNotIn(TOKEN, repr(found) + found.job_url(7))
                self.assertEqual(found.job_url(7), f"{base}/scheduler/job/7")

    def test_bad_ones_are_bad_input(self):
        cases = ["", "other:\n  uri: http://x/RPC2\n", "lab: [1, 2]\n", "lab:\n  uri: ftp://x/RPC2\n",
                 "lab: {uri: [}\n"]
        for text in cases:
            with self.subTest(text=text), identities(text):
                with self.assertRaises(BadInput) as raised:
                    lab.identity("lab")
                self.assertIn("--lava lab", str(raised.exception))
        with mock.patch.dict(os.environ, {"XDG_CONFIG_HOME": tempfile.mkdtemp()}):
            self.assertRaises(BadInput, lab.identity, "lab")


class Answers(http.server.BaseHTTPRequestHandler):
    """A server that refuses, or answers with an XML-RPC fault, and keeps what it was sent."""
    status = 401
    seen: list[str] = []

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        Answers.seen.append(self.headers.get("Authorization", ""))
        if self.status != 200:
            self.send_error(self.status)
            return
        body = ('<?xml version="1.0"?><methodResponse><fault><value><struct>'
                '<member><name>faultCode</name><value><int>404</int></value></member>'
                '<member><name>faultString</name><value><string>Job 9 was not found.'
                '</string></value></member></struct></value></fault></methodResponse>').encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class Server(unittest.TestCase):
    def call(self, status: int) -> str:
        Answers.status = status
        web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answers)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        try:
            who = lab.Identity("lab", f"http://127.0.0.1:{web.server_address[1]}/RPC2", "me", TOKEN)
            with self.assertRaises(RigError) as raised:
                lab.Server(who).show(9)
            return str(raised.exception)
        finally:
            web.shutdown()
            web.server_close()

    def test_refusals_name_the_server_never_the_token(self):
        for status, said in ((401, "HTTP 401"), (200, "Job 9 was not found")):
            with self.subTest(status=status):
                Answers.seen = []
                message = self.call(status)
                self.assertIn(said, message)
                self.assertIn("http://127.0.0.1:", message)
                self.assertNotIn(TOKEN, message)
                # The credentials went as the header, and only there.
                self.assertEqual(len(Answers.seen), 1)
                self.assertTrue(Answers.seen[0].startswith("Basic "))

    def test_nothing_listening(self):
        with socket.socket() as free:
            free.bind(("127.0.0.1", 0))
            port = free.getsockname()[1]
        who = lab.Identity("lab", f"http://127.0.0.1:{port}/RPC2", "me", TOKEN)
        with self.assertRaises(RigError) as raised:
            lab.Server(who).show(1)
        self.assertIn("cannot reach", str(raised.exception))
        self.assertNotIn(TOKEN, str(raised.exception))


try:
    from lava_common.log import dump
    from lava_dispatcher.shell import ShellLogger
except ImportError:   # lava-dispatcher brings them
    ShellLogger = None


class JobLog(unittest.TestCase):
    KEY = bytes(range(32))

    def transcript(self) -> bytes:
        """The checker's first lines as it prints them, quotes, tags and all, among the
        shell's own output with its escape sequences."""
        texts = ["P9C CHECK installed pass -", "P9C CHECK interface pass -",
                 'P9C CALL 1 BufferSize=64 Value=200 Format="%d"', 'P9C CALL 2 BufferSize=1 Value=7 Format="%d\\"%d"']
        lines, previous = ["\x1b[2J\x1b[01;01HShell> Print9Check.efi %p9ckey%"], "0" * 16
        for number, text in enumerate(texts):
            previous = line_tag(self.KEY, number, previous, text)
            lines.append(f"{text} {previous}")
        return "".join(f"{line}\r\n" for line in lines).encode()

    @unittest.skipIf(ShellLogger is None, "lava-dispatcher is not installed")
    def test_lavas_own_log_reads_back_verified(self):
        logged = []

        class Target:
            def target(self, line):
                logged.append("- " + dump({"dt": "2026-12-30T00:00:00", "lvl": "target", "msg": line}))

            feedback = target
        shell = ShellLogger(Target())
        raw = self.transcript()
        # In the pieces the console comes in.
        for start in range(0, len(raw), 7):
            shell.write(raw[start:start + 7].decode())
        reader = TranscriptReader(self.KEY)
        reader.feed(lab_check.console_bytes(lab_check.log_entries("\n".join(logged))))
        reader.finish()
        self.assertEqual(reader.chain.sequence, 4)
        self.assertEqual(reader.transcript.in_call.number, 2)

    def test_entries_that_are_not_json_and_the_dispatchers_own_words(self):
        text = "\n".join(['- {"lvl": "target", "msg": "a \\"q\\""}', '- {"lvl": "target", "msg": "bell \\a"}',
                          "not an entry", '- [1]', '- {"lvl": "input", "msg": "poweroff\\n"}',
                          '- {"lvl": "target", "msg": "poweroff"}'])
        self.assertEqual(lab_check.console_bytes(lab_check.log_entries(text)), b'a "q"\r\nbell \x07\r\n')


class Verdicts(unittest.TestCase):
    """A finished job's log to its verdict or its error: the ways a job ends."""
    KEY = bytes(range(32))
    ARCH = ARCHES["ia32"]

    def log(self, texts: list[str], extra: list[dict] = ()) -> str:
        entries, previous = [], "0" * 16
        for number, text in enumerate(texts):
            previous = line_tag(self.KEY, number, previous, text)
            entries.append({"lvl": "target", "msg": f"{text} {previous}".replace('"', '\\"')})
        return "\n".join("- " + json.dumps(entry) for entry in [*entries, *extra])

    def judged(self, log: str, health: str, comment: str | None = None) -> lab_check.LabJob:
        server = mock.Mock()
        server.identity = lab.Identity("lab", "http://127.0.0.1:8000/RPC2", "me", TOKEN)
        server.logs.return_value = (True, log)
        job = lab_check.LabJob(None, "P.efi", Path("/x"), self.KEY, "", id=4)
        lab_check.judge(server, job, {"health": health, "failure_comment": comment,
                                      "device": "qemu-01"}, self.ARCH, lambda reader: None)
        return job

    def test_each_ending(self):
        started = ["P9C CHECK installed pass -", "P9C CHECK interface pass -"]
        call = ['P9C CALL 1 BufferSize=64 Value=200 Format="%d"']
        load_failed = [{"lvl": "results", "msg": {"definition": "brisel", "case": "load", "result": "fail"}}]
        cases = [
            # Out of time inside a call: a verdict, returns failed.
            (self.log(started + call), "Incomplete", None, "returns", "ran out of its time limit"),
            (self.log([]), "Incomplete", "lava-test-monitor timed out", None, "lava-test-monitor timed out"),
            (self.log(started + call, load_failed), "Complete", None, None, "did not load"),
            (self.log(started + call), "Canceled", None, None, "cancelled"),
            (self.log(started), "Incomplete", None, None, "cut short after 2 lines"),
        ]
        for log, health, comment, failed, said in cases:
            with self.subTest(said=said):
                job = self.judged(log, health, comment)
                if failed is None:
                    self.assertIsNone(job.report)
                    self.assertIn(said, job.error)
                    self.assertIn("http://127.0.0.1:8000/scheduler/job/4", job.error)
                else:
                    self.assertEqual(job.report.failed(), [failed])
                    detail = next(check.detail for check in job.report.checks if check.name == failed)
                    self.assertIn(said, detail)


if __name__ == "__main__":
    unittest.main()

"""The gdbstub client against QEMU's side of the protocol as recorded: the stop it sends
unasked as it takes the connection, acknowledgements, escapes, and the news of its exit."""
import socket
import tempfile
import threading
import unittest
from pathlib import Path

from rig.machine import gdbstub


class Packets(unittest.TestCase):
    def test_frames_and_payloads(self):
        self.assertEqual(gdbstub.frame(b"g"), b"$g#67")
        self.assertEqual(gdbstub.frame(b"m1000,4"), b"$m1000,4#8e")
        cases = [(b"ab}\x5dcd", b"ab}cd"), (b"0* ", b"0000"), (b"plain", b"plain")]
        for raw, payload in cases:
            with self.subTest(raw=raw):
                self.assertEqual(gdbstub.unescape(raw), payload)

    def test_stop_replies(self):
        cases = [(b"T05thread:01;", 5, False), (b"S02", 2, False), (b"W00", 0, True),
                 (b"X09", 9, True), (b"OK", None, None), (b"", None, None)]
        for reply, signal, exited in cases:
            with self.subTest(reply=reply):
                stop = gdbstub.parse_stop(reply)
                self.assertEqual(None if stop is None else (stop.signal, stop.exited),
                                 None if signal is None else (signal, exited))


class FakeQemu:
    """QEMU 7.2's stub as it answered here: a stop unasked, '+' before each reply, no
    no-ack mode."""

    def __init__(self, path: Path, answers: dict[bytes, bytes]):
        self.answers = answers
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(path))
        self.server.listen(1)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        connection, _ = self.server.accept()
        with connection:
            connection.sendall(gdbstub.frame(b"T02thread:01;"))
            buffer = b""
            while True:
                data = connection.recv(4096)
                if not data:
                    return
                buffer += data
                while b"#" in buffer and len(buffer) >= buffer.index(b"#") + 3:
                    start, end = buffer.index(b"$") if b"$" in buffer else -1, buffer.index(b"#")
                    payload, buffer = buffer[start + 1:end], buffer[end + 3:]
                    if start < 0:
                        continue
                    connection.sendall(b"+")
                    reply = self.answers.get(payload.split(b":")[0], b"")
                    connection.sendall(gdbstub.frame(reply))
                    if payload == b"c":
                        connection.sendall(gdbstub.frame(b"W00"))
                        return


class Session(unittest.TestCase):
    def test_replies_pair_with_their_requests(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "gdb.sock"
            FakeQemu(path, {b"qSupported": b"PacketSize=1000;qXfer:features:read+",
                            b"qXfer": b"l<target><architecture>i386</architecture></target>",
                            b"?": b"T05thread:01;", b"g": b"78563412" + b"00" * 60,
                            b"m1000,4": b"efbeadde", b"Z0,e0000,1": b"OK", b"c": b""})
            stub = gdbstub.connect(path)
            self.assertEqual(stub.registers()[:4], bytes.fromhex("78563412"))
            self.assertEqual(stub.read(0x1000, 4), bytes.fromhex("efbeadde"))
            stub.set_breakpoint(0xE0000, 1)
            stub.resume()
            # The machine powered off: QEMU says so as it goes.
            stop = stub.stopped(2.0)
            self.assertTrue(stop is not None and stop.exited)
            stub.close()


if __name__ == "__main__":
    unittest.main()

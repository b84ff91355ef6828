"""The check command's reading of the checker's lines, on the host: a table of transcripts,
each with what the command must make of it. Runs with no firmware."""
import sys

sys.dont_write_bytecode = True

import unittest  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from rig.check import CHECKS, BadOutput, Transcript, awaiting_call  # noqa: E402
from rig.watch import SerialWatch  # noqa: E402

CALL_1 = 'P9C CALL 1 BufferSize=64 Value=200 Format="%d"'
CALL_2 = 'P9C CALL 2 BufferSize=64 Value=0 Format="%d"'
LOOKUP = ["P9C CHECK installed pass -", "P9C CHECK interface pass -"]


# A whole run's check lines, every check passing.
PASSING = [f"P9C CHECK {name} {'info - characters' if name == 'convention' else 'pass -'}"
           for name in CHECKS]


def failing(name: str, rest: str) -> list[str]:
    return [f"P9C CHECK {name} fail {rest}" if line.startswith(f"P9C CHECK {name} ") else line
            for line in PASSING]


class Transcripts(unittest.TestCase):
    def test_lines_that_do_not_read_as_the_checker_writes_them(self):
        cases = {
            "unreadable": ["P9C CHEK decimal pass -"],
            "unknown check": ["P9C CHECK speed pass -"],
            "unknown result": ["P9C CHECK decimal maybe -"],
            "twice": ["P9C CHECK decimal pass -", "P9C CHECK decimal pass -"],
            "call out of order": [CALL_2],
            "names a call never announced": [CALL_1, "P9C CHECK decimal fail 2 gave nothing"],
            "a line after the last": ["P9C END pass", "P9C CHECK decimal pass -"],
        }
        for name, lines in cases.items():
            with self.subTest(name), self.assertRaises(BadOutput):
                Transcript.read(lines)

    def test_an_end_that_does_not_fit_the_checks(self):
        cases = {
            "a check missing": PASSING[:-1] + ["P9C END pass"],
            "pass over a failure": failing("bounds", "-") + ["P9C END pass"],
            "fail over passes": PASSING + ["P9C END fail"],
        }
        for name, lines in cases.items():
            with self.subTest(name), self.assertRaises(BadOutput):
                Transcript.read(lines).report()

    def test_a_failure_is_told_with_its_call(self):
        report = Transcript.read([CALL_1, *failing("decimal", "1 gave nothing"), "P9C END fail"]).report()
        decimal = next(check for check in report.checks if check.name == "decimal")
        self.assertEqual(decimal.detail, 'BufferSize 64, "%d", 200: gave nothing')
        self.assertFalse(report.conformant)
        self.assertEqual(report.convention, "characters")

    def test_a_call_that_never_returned(self):
        # Other console text around the checker's lines is not the checker's.
        transcript = Transcript.read(["FS0:\\> Print9Check.efi", *LOOKUP, CALL_1,
                                      "P9C CHECK decimal pass -", CALL_2])
        self.assertEqual(transcript.last_call.number, 2)
        report = transcript.report_stuck("never returned")
        results = {check.name: check.result for check in report.checks}
        self.assertEqual(results, {name: "pass" if name in ("installed", "interface", "decimal")
                                   else "fail" if name == "returns" else "skipped" for name in CHECKS})
        self.assertEqual(report.checks[CHECKS.index("returns")].detail,
                         'BufferSize 64, "%d", 0: never returned')
        self.assertIsNone(report.convention)

    def test_quiet_counts_only_after_a_whole_announcement(self):
        cases = [
            (b"P9C CALL 1 BufferSize=64 Value=200 Format=\"%d\"\r\n", True),
            # Not yet ended: the rest of the line may still be on its way.
            (b"P9C CALL 1 BufferSize=64 Value=200 Format=\"%d\"", False),
            (b"P9C CALL 1 BufferSize=64 Value=200 Format=\"%d\"\r\nP9C CHECK decimal pass -\r\n", False),
            (b"\x1b[1mP9C CALL 1 BufferSize=64 Value=200 Format=\"%d\"\r\n\x1b[0m", True),
            (b"Shell> Print9Check.efi\r\n", False),
        ]
        for serial, expected in cases:
            with self.subTest(serial):
                watch = SerialWatch()
                watch.feed(serial)
                self.assertIs(awaiting_call(watch.lines), expected)


if __name__ == "__main__":
    unittest.main()

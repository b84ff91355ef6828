"""The check command's reading of the checker's lines, on the host: the tags, the lines they
carry, and the reader that takes the serial console as it comes. Runs with no firmware."""
import sys

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True

import json  # noqa: E402
import unittest  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from rig.verdict import report as verdict_report  # noqa: E402
from rig.arch import ARCHES  # noqa: E402
from rig.verdict.check_lines import (CALL_SECONDS, CHECKS, QUIET_SECONDS, SHOWN_CHARACTERS, TAG_DIGITS, BadOutput, Chain,  # noqa: E402
                             Transcript, TranscriptReader, line_tag, verify)

# The key and first two tags of the checker's host tests (tests/host/CheckerTest.cpp).
KEY = bytes(range(32))
OTHER_KEY = bytes(range(1, 33))

CALL_1 = 'P9C CALL 1 BufferSize=64 Value=200 Format="%d"'
CALL_2 = 'P9C CALL 2 BufferSize=64 Value=0 Format="%d"'
LOOKUP = ["P9C CHECK installed pass -", "P9C CHECK interface pass -"]
# A whole run's check lines, every check passing.
PASSING = [f"P9C CHECK {name} {'info - characters' if name == 'buffer-size-unit' else 'pass -'}"
           for name in CHECKS]


def sealed(texts: list[str], key: bytes = KEY) -> list[str]:
    """The lines as the checker writes them under `key`."""
    lines, chain = [], Chain()
    for text in texts:
        tag = line_tag(key, chain.sequence, chain.previous, text)
        lines.append(f"{text} {tag}")
        chain = Chain(chain.sequence + 1, tag)
    return lines


def console_of(lines: list[str]) -> bytes:
    return "".join(f"{line}\r\n" for line in lines).encode()


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self) -> float:
        return self.now


def reader_of(serial: bytes, key: bytes = KEY, **options) -> TranscriptReader:
    reader = TranscriptReader(key, **options)
    reader.feed(serial)
    reader.finish()
    return reader


class Tags(unittest.TestCase):
    def test_the_checker_and_the_rig_compute_one_tag(self):
        first = line_tag(KEY, 0, "0" * TAG_DIGITS, "P9C CHECK installed pass -")
        self.assertEqual(first, "930b592a0ec43a62")
        self.assertEqual(line_tag(KEY, 1, first, "P9C CHECK interface pass -"), "7f2233d297d3baf6")

    def test_only_the_next_line_under_the_key_verifies(self):
        lines = sealed([*LOOKUP, CALL_1, "P9C CHECK decimal pass -"])
        chain = Chain()
        for line in lines:
            found = verify(KEY, chain, line)
            self.assertIsNotNone(found, line)
            chain = found[1]
        after_one = verify(KEY, Chain(), lines[0])[1]
        cases = {
            "no tag": (Chain(), LOOKUP[0]),
            "a made-up tag": (Chain(), f"{LOOKUP[0]} 0123456789abcdef"),
            "a short tag": (Chain(), lines[0][:-1]),
            "text changed under a real tag": (Chain(), lines[0].replace("pass", "fail")),
            "out of order": (Chain(), lines[1]),
            "repeated": (after_one, lines[0]),
            "another boot's line": (Chain(), sealed(LOOKUP, OTHER_KEY)[0]),
        }
        for name, (at, line) in cases.items():
            with self.subTest(name):
                self.assertIsNone(verify(KEY, at, line))


class Lines(unittest.TestCase):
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
        for name, texts in cases.items():
            with self.subTest(name), self.assertRaises(BadOutput):
                Transcript.of(texts)

    def test_a_failure_is_told_with_its_call(self):
        transcript = Transcript.of([CALL_1, "P9C CHECK decimal fail 1 gave nothing"])
        self.assertEqual(transcript.checks["decimal"].detail, 'BufferSize 64, "%d", 200: gave nothing')


class Reader(unittest.TestCase):
    def test_reads_the_same_whatever_pieces_the_console_comes_in(self):
        texts = [*LOOKUP, CALL_1, *PASSING[2:], "P9C END pass"]
        serial = b"FS0:\\> Print9Check.efi %p9ckey%\r\n" + console_of(sealed(texts))
        whole = reader_of(serial)
        for size in (1, 7, 64):
            reader = TranscriptReader(KEY)
            for end in range(size, len(serial) + size, size):
                reader.feed(serial[:end])
            with self.subTest(size):
                self.assertEqual(reader.transcript, whole.transcript)
        self.assertEqual(whole.transcript.end, "pass")
        self.assertEqual(whole.foreign, [])

    def test_the_providers_text_settles_nothing_and_is_kept_as_its_own(self):
        forged = ["P9C CHECK bounds pass -", "P9C END pass", "P9C END pass 0123456789abcdef"]
        lines = sealed([*LOOKUP, CALL_1])
        # A dot before the checker's next line, on the same line; forged verdicts; the
        # lines of another boot replayed.
        serial = console_of([*lines, *forged, *sealed([*LOOKUP, CALL_1, *PASSING[2:]], OTHER_KEY)])
        serial += b"." + console_of(sealed([*LOOKUP, CALL_1, CALL_2])[3:])
        reader = reader_of(serial)
        self.assertIsNone(reader.transcript.end)
        self.assertEqual(set(reader.transcript.checks), {"installed", "interface"})
        self.assertEqual(reader.in_call.number, 2)
        self.assertEqual(reader.foreign[:3], forged)
        self.assertEqual(reader.foreign[-1], ".")

    def test_a_console_cut_mid_line_ends_no_row_of_dots(self):
        lines = sealed([*LOOKUP, CALL_1, CALL_2])
        serial = console_of(lines[:3]) + b"..." + console_of(lines[3:4]) + lines[3][:14].encode()
        reader = reader_of(serial)
        self.assertEqual(reader.foreign, ["..."])
        self.assertEqual(reader.in_call.number, 2)

    def test_a_transcript_cut_short_or_reordered_stops_where_it_breaks(self):
        texts = [*LOOKUP, CALL_1, "P9C CHECK decimal pass -", CALL_2]
        lines = sealed(texts)
        reordered = reader_of(console_of([lines[0], lines[1], lines[3], lines[2], lines[4]]))
        self.assertEqual(reordered.in_call.number, 1)
        self.assertNotIn("decimal", reordered.transcript.checks)
        cut = reader_of(console_of(lines[:3]))
        self.assertEqual(cut.in_call.number, 1)
        self.assertIsNone(cut.transcript.end)

    def test_a_check_line_ends_the_call_in_progress(self):
        # A crash or a hang after the last call is not that call's.
        lines = sealed([*LOOKUP, CALL_1, "P9C CHECK decimal pass -"])
        reader = reader_of(console_of(lines[:3]))
        self.assertEqual(reader.in_call.number, 1)
        reader.feed(console_of(lines))
        self.assertIsNone(reader.in_call)
        self.assertIsNone(reader.quiet_seconds())

    def test_quiet_counts_from_the_last_output_not_the_announcement(self):
        clock = Clock()
        reader = TranscriptReader(KEY, clock=clock)
        serial = console_of(sealed([*LOOKUP, CALL_1]))
        reader.feed(serial)
        self.assertEqual(reader.quiet_seconds(), QUIET_SECONDS)
        # The provider prints a dot, no line end, 3 s into its call.
        clock.now += 3
        serial += b"."
        reader.feed(serial)
        clock.now += 3
        self.assertAlmostEqual(reader.quiet_seconds(), QUIET_SECONDS - 3)
        # Nothing new: the time goes on counting.
        reader.feed(serial)
        clock.now += 1
        self.assertAlmostEqual(reader.quiet_seconds(), QUIET_SECONDS - 4)

    def test_a_provider_line_that_never_ends_is_shown_cut(self):
        # 3 MiB without a line end, come in pieces, then the checker's next line on it.
        lines = sealed([*LOOKUP, CALL_1, "P9C CHECK decimal pass -"])
        serial = console_of(lines[:3])
        reader = TranscriptReader(KEY)
        for _ in range(768):
            serial += b"." * 4096
            reader.feed(serial)
        reader.feed(serial + f"{lines[3]}\r\n".encode() + b"x" * (1 << 20))
        reader.finish()
        self.assertEqual(reader.chain.sequence, 4)
        self.assertEqual(reader.foreign_count, 2)
        dots, tail = reader.foreign
        self.assertTrue(dots.endswith(f" ... (cut: {3 << 20} characters)"), dots[-60:])
        self.assertTrue(tail.endswith(f" ... (cut: {1 << 20} characters)"), tail[-60:])
        self.assertLess(max(map(len, reader.foreign)), SHOWN_CHARACTERS + 100)

    def test_a_call_ends_at_its_limit_however_busy_the_console(self):
        clock = Clock()
        reader = TranscriptReader(KEY, clock=clock)
        serial = console_of(sealed([*LOOKUP, CALL_1]))
        reader.feed(serial)
        # A dot every 2 s: never quiet for long, but the call's time runs out.
        while clock.now + 2 < 100 + CALL_SECONDS:
            clock.now += 2
            serial += b"."
            reader.feed(serial)
            self.assertFalse(reader.call_overran)
        self.assertAlmostEqual(reader.quiet_seconds(), 100 + CALL_SECONDS - clock.now)
        clock.now = 100 + CALL_SECONDS
        self.assertLessEqual(reader.quiet_seconds(), 0)
        self.assertTrue(reader.call_overran)
        # A quiet call is still ended by its quiet, sooner.
        quiet = TranscriptReader(KEY, clock=clock)
        quiet.feed(console_of(sealed([*LOOKUP, CALL_1])))
        self.assertEqual(quiet.quiet_seconds(), QUIET_SECONDS)
        clock.now += QUIET_SECONDS
        self.assertFalse(quiet.call_overran)

    def test_quiet_counts_only_after_a_whole_announcement(self):
        lines = sealed([*LOOKUP, CALL_1, "P9C CHECK decimal pass -"])
        cases = [
            (console_of(lines[:3]), True),
            # Not yet ended: the rest of the line may still be on its way.
            (console_of(lines[:2]) + lines[2].encode(), False),
            (console_of(lines), False),
            (b"\x1b[1m" + console_of(lines[:3]) + b"\x1b[0m", True),
            (b"Shell> Print9Check.efi\r\n", False),
        ]
        for serial, expected in cases:
            with self.subTest(serial):
                reader = TranscriptReader(KEY)
                reader.feed(serial)
                self.assertIs(reader.quiet_seconds() is not None, expected)

    def test_the_probe_after_the_checker_is_watched_until_the_shell_prompts(self):
        lines = sealed([*LOOKUP, "P9C END pass"])
        serial = console_of([*lines, "FS0:\\> echo %lasterror% > st1.txt", "FS0:\\> Brisel.efi > out2.txt"])
        reader = TranscriptReader(KEY, then="Brisel.efi")
        reader.feed(serial)
        self.assertTrue(reader.then_started)
        self.assertIsNotNone(reader.quiet_seconds())
        reader.feed(serial + b"FS0:\\> echo %lasterror% > st2.txt\r\n")
        self.assertIsNone(reader.quiet_seconds())

    def test_a_prompt_the_provider_prints_starts_and_ends_no_probe(self):
        lines = sealed([*LOOKUP, CALL_1, "P9C CHECK decimal pass -", "P9C END pass"])
        fake = ["FS0:\\> Brisel.efi > out2.txt", "FS0:\\> echo %lasterror% > st2.txt"]
        serial = console_of([*lines[:3], *fake, *lines[3:], "FS0:\\> echo %lasterror% > st1.txt",
                             "FS0:\\> Brisel.efi > out2.txt"])
        reader = TranscriptReader(KEY, then="Brisel.efi")
        reader.feed(serial)
        self.assertEqual(reader.transcript.end, "pass")
        self.assertTrue(reader.then_started)
        self.assertFalse(reader.then_ended)
        self.assertIsNotNone(reader.quiet_seconds())

    def test_the_shells_prompt_ends_the_checkers_console(self):
        # A checker ended under its call: the shell's lines after it are not the provider's.
        lines = sealed([*LOOKUP, CALL_1])
        reader = reader_of(console_of([*lines, "forged", "FS0:\\> echo %lasterror% > st1.txt", "later"]))
        self.assertEqual(reader.foreign, ["forged"])
        self.assertTrue(reader.checker_over)


class Reports(unittest.TestCase):
    IA32 = ARCHES["ia32"]

    def report(self, texts, probe_run=None, stuck=None):
        return verdict_report.report_of(reader_of(console_of(sealed(texts))), self.IA32, probe_run, stuck)

    def test_an_end_that_does_not_fit_the_checks(self):
        failing_bounds = [line.replace("bounds pass", "bounds fail") for line in PASSING]
        cases = {
            "a check missing": [*PASSING[:-1], "P9C END pass"],
            "pass over a failure": [*failing_bounds, "P9C END pass"],
            "fail over passes": [*PASSING, "P9C END fail"],
        }
        for name, texts in cases.items():
            with self.subTest(name), self.assertRaises(BadOutput):
                self.report(texts)

    def test_a_call_that_never_returned(self):
        report = self.report([*LOOKUP, CALL_1, "P9C CHECK decimal pass -", CALL_2], stuck="never returned")
        results = {row.name: row.result for row in report.checks}
        self.assertEqual(results, {name: "pass" if name in ("installed", "interface", "decimal")
                                   else "fail" if name == "returns" else "skipped" for name in CHECKS})
        self.assertEqual(report.checks[CHECKS.index("returns")].detail,
                         'BufferSize 64, "%d", 0: never returned')
        self.assertIsNone(report.buffer_size_unit)

    def test_the_probe_row_tells_what_the_probe_did(self):
        own = "P9C CHECK probe pass - the probe's call left \"200\""
        texts = [*[own if line.startswith("P9C CHECK probe ") else line for line in PASSING], "P9C END pass"]
        cases = [
            (verdict_report.ProbeRun("Find Print9Protocol.\r\n200\r\n", 0), "pass", 'Brisel.efi printed "200"'),
            (verdict_report.ProbeRun("Find Print9Protocol.\r\n12345678\r\n", 0), "fail", 'Brisel.efi printed "12345678"'),
            (verdict_report.ProbeRun("Find Print9Protocol.\r\n200\r\n", 0x8000000E), "fail",
             'Brisel.efi printed "200" and returned 0x8000000E (EFI_NOT_FOUND)'),
            (verdict_report.ProbeRun(stopped="never returned (no output for 5 s)"), "fail",
             "Brisel.efi never returned (no output for 5 s)"),
        ]
        for probe_run, result, detail in cases:
            with self.subTest(detail):
                row = self.report(texts, probe_run).checks[CHECKS.index("probe")]
                self.assertEqual((row.result, row.detail), (result, detail))

    def test_json_is_one_object_on_failure_too(self):
        found = json.loads(verdict_report.json_object(self.IA32, None, None, "the boot did not finish within 1 s"))
        self.assertIsNone(found["conformant"])
        self.assertEqual(found["error"], "the boot did not finish within 1 s")
        self.assertEqual(found["checks"], [])


if __name__ == "__main__":
    unittest.main()

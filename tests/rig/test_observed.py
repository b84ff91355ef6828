"""The checker's calls judged from the rig's readings: a modelled provider's buffer after
each call of the rig's own table, the kept registers and the stack pointer as the machine
showed them, and the transcript's rows settled against them."""
import struct
import unittest

from rig.verdict import observed
from rig.verdict.check_lines import Check

BUFFER = 0x0DC2A040
KEPT = ("EBX", "ESI", "EDI", "EBP")
MARKS = (0x5AC30100, 0x5AC30101, 0x5AC30102, 0x5AC30103)
STACK = 0x0EF24400


def formatted(call: observed.Call) -> str:
    if call.expected is not None:
        return call.expected
    return "".join(str(value) for value in call.values) if call.format == "%d" * 6 else str(call.values[0])


def sample(call: observed.Call, cells: list[int]) -> None:
    """The sample's formatting: BufferSize counts CHAR16, its terminator among them."""
    if call.buffer_size == 0:
        return
    text = formatted(call)[:call.buffer_size - 1] + "\0"
    for index, character in enumerate(text):
        cells[observed.GUARD_CHARACTERS + index] = ord(character)


def readings(provider=sample, count=None, back=None, entry=None) -> list[observed.Observed]:
    calls = observed.table()
    seen = []
    for index, call in enumerate(calls[:count] if count is not None else calls):
        cells = observed.prepared(call)
        provider(call, cells)
        arguments = (BUFFER, call.buffer_size, 0x1000, *[value & 0xFFFFFFFF for value in call.values],
                     *[0] * (6 - len(call.values)))
        made = observed.Reading(arguments, call.format, MARKS, STACK, buffer=BUFFER)
        returned = observed.Reading(kept=MARKS, stack=STACK, arena=struct.pack(f"<{len(cells)}H", *cells))
        if entry:
            entry(index, made)
        if back:
            returned = back(index, returned)
        seen.append(observed.Observed(made, returned))
    return seen


def judged(seen) -> dict[str, observed.Row]:
    return observed.Judge(32, KEPT).judge(seen)


def drops_minus(call, cells):
    sample(call, cells)
    for index in range(observed.ARENA_CHARACTERS):
        if cells[index] == ord("-"):
            cells[index:] = cells[index + 1:] + [observed.GUARD_PATTERN]


def writes_at_zero_size(call, cells):
    sample(call, cells)
    if call.buffer_size == 0:
        cells[observed.GUARD_CHARACTERS] = 0


def writes_before(call, cells):
    sample(call, cells)
    if call.purpose == "decimal":
        cells[observed.GUARD_CHARACTERS - 1] = 0


def byte_count(call, cells):
    if call.buffer_size >= 2:
        text = formatted(call)[:call.buffer_size // 2 - 1] + "\0"
        for index, character in enumerate(text):
            cells[observed.GUARD_CHARACTERS + index] = ord(character)


def clobbered(index, reading):
    reading.kept = (0x0BADC0DE, *reading.kept[1:])
    return reading


def moved(index, reading):
    reading.stack += 12
    return reading


class Judging(unittest.TestCase):
    def test_providers(self):
        cases = [
            # name, provider, back, count, the failed check, its call, its detail
            ("sample", sample, None, None, None, 0, None),
            ("drops the minus", drops_minus, None, None, "decimal", 4,
             'BufferSize 64, "%d", -1: gave "1", expected "-1"'),
            ("writes at zero size", writes_at_zero_size, None, None, "zero-size", 48,
             'BufferSize 0, "%d%d%d%d%d%d", 2147483647: wrote CHAR16 1 of a BufferSize 0 buffer'),
            ("writes before", writes_before, None, None, "bounds", 1,
             'BufferSize 64, "%d", 200: wrote 1 CHAR16 before the buffer'),
            ("clobbers EBX", sample, clobbered, None, "calling-convention", 1,
             'BufferSize 64, "%d", 200: EBX changed from 0x5AC30100 to 0x0BADC0DE'),
            ("pops its arguments", sample, moved, None, "calling-convention", 1,
             'BufferSize 64, "%d", 200: the stack pointer moved by +12 bytes'),
            ("a call missing", sample, None, 51, "returns", 52,
             'BufferSize 64, "%d %d %d %d %d %d", 1: the machine never saw call 52 of 52 made'),
        ]
        for name, provider, back, count, failed, call, detail in cases:
            with self.subTest(name):
                rows = judged(readings(provider, count, back))
                failures = {row.name: row for row in rows.values() if row.result == "fail"}
                self.assertEqual(sorted(failures), [] if failed is None else [failed])
                if failed is not None:
                    self.assertEqual((failures[failed].call, failures[failed].detail), (call, detail))

    def test_unit(self):
        self.assertEqual(judged(readings())["buffer-size-unit"].detail, "characters")
        rows = judged(readings(byte_count))
        self.assertEqual(rows["buffer-size-unit"].detail, "bytes")
        self.assertEqual(rows["terminated"].result, "pass")

    def test_a_call_that_never_returned_skips_the_rest(self):
        seen = readings()[:1]
        seen[0].back = None
        rows = judged(seen)
        self.assertEqual(rows["returns"].detail, 'BufferSize 64, "%d", 200: never returned to its caller '
                                                 "(the machine did not reach the thunk's return)")
        self.assertEqual({row.result for name, row in rows.items() if name != "returns"}, {"skipped"})

    def test_calls_other_than_the_table(self):
        def reorder(index, reading):
            if index == 0:
                reading.arguments = (BUFFER, 64, 0x1000, 0, 0, 0, 0, 0, 0)
        def resize(index, reading):
            if index == 7:
                reading.arguments = (BUFFER, 64, *reading.arguments[2:])
        extra = readings()
        extra.append(extra[-1])
        cases = [("reordered", readings(entry=reorder), 1, "the machine saw call 1 made with values 0"),
                 ("other size", readings(entry=resize), 8, "the machine saw call 8 made with BufferSize 64"),
                 ("added", extra, 53, "call 53 is not in the checker's table of 52 calls")]
        for name, seen, call, said in cases:
            with self.subTest(name):
                row = judged(seen)["returns"]
                self.assertEqual(row.call, call)
                self.assertTrue(row.detail.endswith(said), row.detail)


class Settling(unittest.TestCase):
    PASSING = [Check(name, "info" if name == "buffer-size-unit" else "pass",
                     "characters" if name == "buffer-size-unit" else None)
               for name in ("installed", "interface", "returns", "decimal", "bounds", "buffer-size-unit",
                            "terminated", "zero-size", "repeatable", "calling-convention", "tpl", "probe")]

    def test_agreement_keeps_the_transcript(self):
        checks, said = observed.settle(self.PASSING, judged(readings()), Check)
        self.assertEqual(said, [])
        self.assertEqual([check for check in checks if check.name != "tpl"],
                         [check for check in self.PASSING if check.name != "tpl"])
        self.assertEqual(next(check for check in checks if check.name == "tpl").detail, observed.TPL_NOTE)

    def test_a_forged_transcript_loses(self):
        seen = readings()[:1]
        seen[0].back = None
        checks, said = observed.settle(self.PASSING, judged(seen), Check)
        results = {check.name: check.result for check in checks}
        self.assertEqual(results["returns"], "fail")
        self.assertEqual({results[name] for name in results if name not in ("installed", "interface", "returns")},
                         {"skipped"})
        self.assertEqual(len(said), 2)
        self.assertIn("the checker's transcript says pass", next(c for c in checks if c.name == "returns").detail)

    def test_the_machine_wins_a_disagreement(self):
        checks, said = observed.settle(self.PASSING, judged(readings(drops_minus)), Check)
        decimal = next(check for check in checks if check.name == "decimal")
        self.assertEqual(decimal.result, "fail")
        self.assertEqual(said, ['decimal: the machine shows fail (BufferSize 64, "%d", -1: gave "1", '
                                'expected "-1"); the checker\'s transcript says pass'])


if __name__ == "__main__":
    unittest.main()

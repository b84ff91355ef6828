"""A check's verdict: the checker's verified lines and the probe's own run after them made
into one row per check, and that report as a table or JSON."""
import json
from dataclasses import dataclass, field
from pathlib import Path

from rig import console
from rig.arch import PROBE_FILE, Arch
from rig.errors import BootCrashed, BootFailed, OutputQuiet
from rig.verdict.check_lines import CALL_SECONDS, CHECKS, QUIET_SECONDS, BadOutput, Check, TranscriptReader
from rig.version import VERSION

# Characters of the probe's output a detail shows.
SHOWN_OUTPUT = 60


def _quoted(text: str) -> str:
    shown = json.dumps(text)
    return shown if len(shown) <= SHOWN_OUTPUT else shown[:SHOWN_OUTPUT - 4] + '..."'


@dataclass
class ProbeRun:
    """What the probe did after the checker, in the same boot."""
    output: str | None = None     # what it printed, None when it did not return
    status: int | None = None
    stopped: str | None = None    # why it did not return

    def judged(self, expected: str | None, uintn_bits: int) -> tuple[bool, str]:
        """Whether it returned success and its last line ends with `expected` (what the
        checker's own probe call left: the provider's own console output may stand before
        it); and what it did, in words."""
        if self.stopped is not None:
            return False, f"{PROBE_FILE} {self.stopped}"
        output = self.output or ""
        lines = output.split("\r\n")
        ended = len(lines) >= 3 and lines[-1] == ""
        last = lines[-2] if ended else None
        shown = f"printed {_quoted(last if len(lines) == 3 and ended else output)}"
        printed_expected = expected is not None and last is not None and last.endswith(expected)
        success = self.status == 0
        if not success:
            described = "no status" if self.status is None else console.describe_status(self.status, uintn_bits)
            shown += f" and returned {described}"
        return printed_expected and success, f"{PROBE_FILE} {shown}"


@dataclass
class Report:
    checks: list[Check]
    provider_output: list[str] = field(default_factory=list)
    provider_output_lines: int = 0
    seconds: dict[str, float] = field(default_factory=dict)   # per check, as measured

    @property
    def conformant(self) -> bool:
        return all(check.result in ("pass", "info") for check in self.checks)

    @property
    def buffer_size_unit(self) -> str | None:
        found = next(check for check in self.checks if check.name == "buffer-size-unit")
        return found.detail if found.result == "info" else None

    def failed(self) -> list[str]:
        return [check.name for check in self.checks if check.result == "fail"]

    def table(self, subject: str) -> str:
        width = max(map(len, CHECKS))
        rows = [f"{'check':<{width}}  {'result':<7}  detail"]
        rows += [f"{check.name:<{width}}  {check.result:<7}  {check.detail or ''}".rstrip()
                 for check in self.checks]
        if self.conformant:
            rows.append(f"{subject}: conformant")
        else:
            failed = self.failed()
            rows.append(f"{subject}: not conformant"
                        + (f" ({', '.join(failed)} failed)" if failed else ""))
        return "\n".join(rows) + "\n"

    def json(self, arch: Arch, provider: Path | None) -> str:
        return json_object(arch, provider, self, None)


def json_object(arch: Arch, provider: Path | None, report: Report | None, error: str | None,
                foreign: list[str] = ()) -> str:
    """The one JSON object of a check: with a report, its verdict; without one, `error`
    says why there is none and `conformant` is null."""
    seconds = report.seconds if report else {}
    return json.dumps({
        "version": VERSION,
        "arch": arch.name if arch else None,
        "provider": None if provider is None else str(provider),
        "buffer_size_unit": report.buffer_size_unit if report else None,
        "conformant": report.conformant if report else None,
        "error": error,
        "checks": [{"name": check.name, "result": check.result, "detail": check.detail,
                    "seconds": round(seconds.get(check.name, 0.0), 3)}
                   for check in report.checks] if report else [],
        "provider_output": report.provider_output if report else list(foreign),
    }, indent=2) + "\n"


def report_of(reader: TranscriptReader, arch: Arch, probe_run: ProbeRun | None,
              stuck: str | None = None) -> Report:
    """The rows: the checker's verified lines, `returns` failed by `stuck` (the call in
    progress did not return), the checks not reported skipped, and the probe row from the
    probe's own run where it ran."""
    transcript = reader.transcript
    checks = dict(transcript.checks)
    if stuck is not None:
        checks["returns"] = Check("returns", "fail", f"{transcript.in_call}: {stuck}")
    elif transcript.end is not None:
        missing = [name for name in CHECKS if name not in checks]
        if missing:
            raise BadOutput(f"the checker ended without a line for {', '.join(missing)}")
    rows = [checks.get(name, Check(name, "skipped")) for name in CHECKS]
    if stuck is None and transcript.end is not None:
        if Report(rows).conformant != (transcript.end == "pass"):
            raise BadOutput(f"the checker's last line says {transcript.end}, its checks say otherwise")
    own = checks.get("probe")
    if probe_run is not None and own is not None and own.result != "skipped":
        left = _left(own.detail)
        passed, said = probe_run.judged(left, arch.uintn_bits)
        if own.result == "fail":
            rows[CHECKS.index("probe")] = Check("probe", "fail", f"{own.detail}; then {said}")
        else:
            rows[CHECKS.index("probe")] = Check("probe", "pass" if passed else "fail", said)
    elif probe_run is not None and own is None and transcript.in_call is not None:
        # The checker's call never came back, yet the shell went on to the probe: its image
        # was ended under it.
        passed, said = probe_run.judged(None, arch.uintn_bits)
        rows[CHECKS.index("probe")] = Check("probe", "fail", said)
    return Report(rows, list(reader.foreign), reader.foreign_count, dict(reader.settled_seconds))


def _left(detail: str | None) -> str | None:
    """What the checker's own probe call left in the buffer, from its detail."""
    marker = "the probe's call left "
    if not detail or marker not in detail:
        return None
    shown = detail.split(marker, 1)[1]
    try:
        return json.loads(shown) if shown.startswith('"') and shown.endswith('"') else None
    except json.JSONDecodeError:
        return None


def stopped_why(error: BootFailed, overran: bool = False) -> str:
    """`overran`: the call outlasted CALL_SECONDS while its provider kept printing."""
    if isinstance(error, OutputQuiet):
        # Both limits count the machine's own time (machine_clock), as the words say.
        why = (f"never returned (still in the call after {CALL_SECONDS:g} s of the machine's "
               "time, its provider printing on)" if overran
               else f"never returned (no output for {QUIET_SECONDS:g} s of the machine's time)")
        return why + (f": it spins {error.found.text}" if error.found is not None else "")
    if isinstance(error, BootCrashed):
        seen = error.found.fault if error.found is not None else None
        # The kind the machine was seen to take, over what the console said.
        first = seen.kind if seen is not None else error.dump[0] if error.dump else "a processor exception"
        why = f"crashed the firmware ({first})"
        return why + (f" {error.found.text}" if error.found is not None else "")
    return f"did not return ({error})"


def read_status(data: bytes | None) -> int | None:
    return None if data is None else console.parse_status(data)

"""brisel check: boots real UEFI firmware under QEMU, runs the provider conformance checker
(Print9Check.efi) from its shell with a provider loaded, and prints one row per check.

Started by `./brisel check [OPTIONS]`, which builds first."""
import sys

sys.dont_write_bytecode = True  # nothing of ours lands in the source tree

import argparse  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import textwrap  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from rig import console, firmware, probe, run  # noqa: E402
from rig.arch import ARCHES, CHECKER_IMAGE, Arch, checker_image  # noqa: E402
from rig.errors import BootCrashed, BootFailed, BootTimeout, OutputQuiet, RigError  # noqa: E402

CHECKER = f"{CHECKER_IMAGE}.efi"
EXIT_CONFORMANT = 0
EXIT_NOT_CONFORMANT = 3

# In the order the table shows them, named as the checker names them.
CHECKS = ("installed", "interface", "returns", "decimal", "bounds", "convention", "terminated",
          "zero-size", "repeatable", "calling-convention", "probe")
RESULTS = ("pass", "fail", "info", "skipped")

# A call takes microseconds and the checker's next line follows at once. A console this
# quiet after a call was announced means the call never returned; the margin covers a
# machine whose cores all run emulators.
QUIET_SECONDS = 5.0

DESCRIPTION = "\n\n".join(textwrap.fill(paragraph, 92) for paragraph in (
    "Boots the firmware under QEMU with a FAT disk holding the checker, a provider driver and "
    "a startup.nsh; the shell loads the provider and runs the checker, which makes a fixed "
    "table of PrintToBuffer calls against guarded buffers and judges each check: "
    f"{', '.join(CHECKS)}. Prints one row per check (its result, and for a failure the first "
    "call that showed it and what was found), or with --json one JSON object. Progress goes "
    "to stderr.",
    "Exit status: 0 the provider is conformant; 3 it is not (a call that never returns "
    f"included: the boot ends {QUIET_SECONDS:g} s after the console goes quiet on it; and a "
    "call that crashes the firmware); 1 the boot failed (time limit, a processor exception "
    "outside the checker's calls, QEMU error, the provider did not load, no shell); 2 bad "
    "input; 130 interrupted."))

# The checker's lines: a fixed prefix, then a word for the kind.
PREFIX = "P9C "
_CALL = re.compile(r'P9C CALL (\d+) BufferSize=(\d+) Value=(-?\d+) Format="(.*)"')
_CHECK = re.compile(r"P9C CHECK (\S+) (\S+) (\d+|-)(?: (.*))?")
_END = re.compile(r"P9C END (pass|fail)")


class BadOutput(RigError):
    """The checker's lines do not read as the checker writes them."""


@dataclass(frozen=True)
class Call:
    number: int
    buffer_size: int
    value: int
    format: str

    def __str__(self) -> str:
        return f'BufferSize {self.buffer_size}, "{self.format}", {self.value}'


@dataclass(frozen=True)
class Check:
    name: str
    result: str
    detail: str | None = None


@dataclass
class Transcript:
    """What the checker printed, as far as it got."""
    calls: dict[int, Call] = field(default_factory=dict)
    checks: dict[str, Check] = field(default_factory=dict)
    end: str | None = None
    last_call: Call | None = None   # announced and not yet followed by any other line

    @classmethod
    def read(cls, lines: list[str]) -> "Transcript":
        transcript = cls()
        for line in lines:
            if line.startswith(PREFIX):
                transcript._take(line)
        return transcript

    def _take(self, line: str) -> None:
        if self.end is not None:
            raise BadOutput(f"a checker line after its last: {line!r}")
        self.last_call = None
        if match := _CALL.fullmatch(line):
            number, size, value, format_ = match.groups()
            call = Call(int(number), int(size), int(value), format_)
            if call.number != len(self.calls) + 1:
                raise BadOutput(f"call {call.number} announced after call {len(self.calls)}")
            self.calls[call.number] = self.last_call = call
        elif match := _CHECK.fullmatch(line):
            name, result, number, detail = match.groups()
            if name not in CHECKS or result not in RESULTS:
                raise BadOutput(f"an unknown check or result: {line!r}")
            if name in self.checks:
                raise BadOutput(f"check {name} reported twice")
            if number != "-":
                call = self.calls.get(int(number))
                if call is None:
                    raise BadOutput(f"check {name} names call {number}, never announced")
                if result == "fail":
                    detail = f"{call}: {detail}" if detail else str(call)
            self.checks[name] = Check(name, result, detail or None)
        elif match := _END.fullmatch(line):
            self.end = match.group(1)
        else:
            raise BadOutput(f"an unreadable checker line: {line!r}")

    def report(self) -> "Report":
        """The checks of a checker that ran to its end."""
        missing = [name for name in CHECKS if name not in self.checks]
        if missing:
            raise BadOutput(f"the checker ended without a line for {', '.join(missing)}")
        report = Report([self.checks[name] for name in CHECKS])
        if report.conformant != (self.end == "pass"):
            raise BadOutput(f"the checker's last line says {self.end}, its checks say otherwise")
        return report

    def report_stuck(self, why: str) -> "Report":
        """The checks of a checker stopped inside the call it announced last: that call
        failed `returns`; the checks it had not reported yet did not run."""
        returns = Check("returns", "fail", f"{self.last_call}: {why}")
        return Report([returns if name == "returns" else self.checks.get(name, Check(name, "skipped"))
                       for name in CHECKS])


def awaiting_call(complete: list[str]) -> bool:
    """The checker's last complete line on the serial console announced a call."""
    last = next((line for line in reversed(complete) if line.startswith(PREFIX)), None)
    return last is not None and _CALL.fullmatch(last) is not None


@dataclass
class Report:
    checks: list[Check]

    @property
    def conformant(self) -> bool:
        return all(check.result in ("pass", "info") for check in self.checks)

    @property
    def convention(self) -> str | None:
        found = next(check for check in self.checks if check.name == "convention")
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
        return json.dumps({
            "arch": arch.name,
            "provider": None if provider is None else str(provider),
            "convention": self.convention,
            "conformant": self.conformant,
            "checks": [{"name": check.name, "result": check.result, "detail": check.detail}
                       for check in self.checks],
        }, indent=2) + "\n"


def parse(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="brisel check", usage="./brisel check [OPTIONS]", description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_firmware_options(parser)
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object instead of the table")
    return parser.parse_args(argv)


def quiet_limit(watch) -> float | None:
    return QUIET_SECONDS if awaiting_call(watch.lines) else None


def check(setup: run.BootSetup, *, connect: bool, fresh: bool = False) -> Report:
    """Boots once, runs the checker and reads its lines from the serial console: the shell
    writes a redirection file only when a command returns, so a call that never returns
    leaves its announcement on the console alone."""
    arch, provider = setup.arch, setup.provider

    def boot(**start) -> probe.ProbeBoot:
        return probe.run(arch, setup.application, provider, [probe.Launch(console=True)],
                         application=CHECKER, connect=connect, quiet=quiet_limit,
                         code=setup.code, timeout=setup.timeout,
                         progress=run.progress_messages(setup, CHECKER), **start)

    try:
        result = run.boot_firmware(setup, boot, fresh=fresh)
    except BootFailed as error:
        transcript = Transcript.read(console.serial_lines(error.serial))
        if transcript.last_call is None:
            raise
        if isinstance(error, OutputQuiet):
            why = f"never returned (no output for {QUIET_SECONDS:g} s)"
        elif isinstance(error, BootCrashed):
            first = error.dump[0] if error.dump else "a processor exception"
            why = f"crashed the firmware ({first})"
            for line in error.dump:
                print(f"  | {line}", file=sys.stderr)
        elif isinstance(error, BootTimeout):
            why = f"never returned ({error})"
        else:
            why = f"did not return ({error})"
        run.say(f"call {transcript.last_call.number} ({transcript.last_call}) {why}: boot ended")
        return transcript.report_stuck(why)

    if provider is not None and (failed_load := run.load_failure(result, arch, provider)):
        raise RigError(f"{failed_load}; the checker ran without it")
    transcript = Transcript.read(result.boot.lines)
    status = result.results[0].status
    if transcript.end is None:
        described = "none" if status is None else console.describe_status(status, arch.uintn_bits)
        raise BootFailed(f"{CHECKER} stopped before its last line (status {described})",
                         result.boot.serial)
    report = transcript.report()
    if status is None or (status == 0) != report.conformant:
        described = "none" if status is None else console.describe_status(status, arch.uintn_bits)
        raise BadOutput(f"{CHECKER} returned status {described}, which disagrees with its "
                        f"verdict ({'' if report.conformant else 'not '}conformant)")
    return report


def main(argv: list[str]) -> int:
    try:
        options = parse(argv)
    except SystemExit as exit_request:
        return exit_request.code if isinstance(exit_request.code, int) else run.EXIT_BAD_INPUT
    arch = ARCHES[options.arch]
    try:
        setup = run.resolve_firmware(options, checker_image(options.build_dir, arch))
        provider = setup.provider
        run.say(f"booting {arch.name.upper()} firmware {setup.code.name} under {arch.qemu}")
        report = check(setup, connect=options.provider is not None, fresh=options.fresh)
    except (KeyboardInterrupt, RigError, console.BadFile, OSError) as error:
        return run.failure_status(error, CHECKER)

    subject = provider.name if provider else "no provider"
    text = (report.json(arch, provider) if options.json
            else report.table(f"{subject} on {arch.name.upper()}"))
    if not run.print_result(text):
        return run.EXIT_BOOT_FAILED
    return EXIT_CONFORMANT if report.conformant else EXIT_NOT_CONFORMANT


if __name__ == "__main__":
    firmware.stop_on_signals()
    sys.exit(main(sys.argv[1:]))

"""brisel check: boots real UEFI firmware under QEMU, runs the provider conformance checker
(Print9Check.efi) from its shell with a provider loaded, then the probe itself, and prints
one row per check.

Started by `./brisel check [OPTIONS]`, which builds first."""
import sys

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True

import argparse  # noqa: E402
import json  # noqa: E402
import textwrap  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from rig import console, firmware, gdb, probe, run  # noqa: E402
from rig.arch import ARCHES, CHECKER_IMAGE, Arch, checker_image, probe_image  # noqa: E402
from rig.check_lines import (CHECKS, QUIET_SECONDS, BadOutput, Check, TranscriptReader,  # noqa: E402
                             key_text, new_key)
from rig.errors import BootCrashed, BootFailed, BootTimeout, OutputQuiet, RigError  # noqa: E402

CHECKER = f"{CHECKER_IMAGE}.efi"
EXIT_CONFORMANT = 0
EXIT_NOT_CONFORMANT = 3

# The shell variable that carries the boot's key to the checker's command line: the script
# sets it on a line the shell does not echo, and the line it echoes names only the variable,
# so the key is never on the console.
KEY_VARIABLE = "p9ckey"
CHECKER_STATUS = "st1.txt"
PROBE_OUTPUT = "out2.txt"
PROBE_STATUS = "st2.txt"

DESCRIPTION = "\n\n".join(textwrap.fill(paragraph, 92) for paragraph in (
    "Boots the firmware under QEMU with a FAT disk holding the checker, the probe, a provider "
    "driver and a startup.nsh; the shell loads the provider and runs the checker, which makes "
    "a fixed table of PrintToBuffer calls against guarded buffers and judges each check: "
    f"{', '.join(CHECKS)}; then it runs the probe, whose output the probe row reports. Prints "
    "one row per check (its result, and for a failure the first call that showed it and what "
    "was found), or with --json one JSON object, also when the command fails. Progress, and "
    "what the provider itself printed on the console, go to stderr.",
    "The checker's lines carry tags under a key made for each boot: text the provider prints "
    "can neither settle a check nor end the checker's run.",
    "Exit status: 0 the provider is conformant; 3 it is not (a call that never returns to its "
    f"caller included: the boot ends {QUIET_SECONDS:g} s after the console goes quiet on it; a "
    "call that crashes the firmware; a call whose provider ends the caller's image); 1 the "
    "boot failed (time limit, a processor exception outside the checker's calls, QEMU error, "
    "the provider did not load, no shell); 2 bad input; 130 interrupted."))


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
            return False, f"{probe.PROBE} {self.stopped}"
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
        return printed_expected and success, f"{probe.PROBE} {shown}"


@dataclass
class Report:
    checks: list[Check]
    provider_output: list[str] = field(default_factory=list)
    provider_output_lines: int = 0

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
    return json.dumps({
        "arch": arch.name if arch else None,
        "provider": None if provider is None else str(provider),
        "buffer_size_unit": report.buffer_size_unit if report else None,
        "conformant": report.conformant if report else None,
        "error": error,
        "checks": [{"name": check.name, "result": check.result, "detail": check.detail}
                   for check in report.checks] if report else [],
        "provider_output": report.provider_output if report else list(foreign),
    }, indent=2) + "\n"


def parse(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="brisel check", usage="./brisel check [OPTIONS]", description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_firmware_options(parser)
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object instead of the table, also when the "
                             "command fails (then with `conformant` null and `error` set)")
    return parser.parse_args(argv)


def script(provider: bool, connect: bool, key: bytes, hold: bool = False) -> list[str]:
    return [*probe.script(provider, [], connect, hold=hold),
            f"@set -v {KEY_VARIABLE} {key_text(key)}",
            f"{CHECKER} %{KEY_VARIABLE}%",
            f"echo %lasterror% > {CHECKER_STATUS}",
            f"@set -d {KEY_VARIABLE}",
            f"{probe.PROBE}{probe.redirect(2)}",
            f"echo %lasterror% > {PROBE_STATUS}"]


@dataclass
class CheckBoot:
    reader: TranscriptReader
    boot: firmware.Boot | None = None
    error: BootFailed | None = None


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
    return Report(rows, list(reader.foreign), reader.foreign_count)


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


def stopped_why(error: BootFailed) -> str:
    if isinstance(error, OutputQuiet):
        why = f"never returned (no output for {QUIET_SECONDS:g} s)"
        return why + (f": it spins {error.found.text}" if error.found is not None else "")
    if isinstance(error, BootCrashed):
        first = error.dump[0] if error.dump else "a processor exception"
        why = f"crashed the firmware ({first})"
        return why + (f" {error.found.text}" if error.found is not None else "")
    return f"did not return ({error})"


def check(setup: run.BootSetup, probe_file: Path, *, connect: bool, fresh: bool = False,
          options: argparse.Namespace | None = None) -> Report:
    """Boots once, runs the checker, then the probe, reading the checker's lines from the
    serial console as they come: the shell writes a redirection file only when a command
    returns, so a call that never returns leaves its announcement on the console alone."""
    arch, provider = setup.arch, setup.provider
    boots: list[CheckBoot] = []
    # Under a debugger a call may sit at a breakpoint for as long as a person likes.
    debugger = options is not None and options.gdb

    def boot(**start) -> CheckBoot:
        # Each boot its own key: a transcript of an earlier one never verifies.
        key = new_key()
        reader = TranscriptReader(key, then=probe.PROBE)
        attempt = CheckBoot(reader)
        boots.append(attempt)

        def quiet(watch) -> float | None:
            reader.feed(watch.serial)
            return None if debugger else reader.quiet_seconds()

        files: dict[str, bytes | Path] = {CHECKER: setup.application, probe.PROBE: probe_file}
        if provider is not None:
            files[probe.PROVIDER] = provider
        attempt.boot = firmware.boot(
            arch, files=files, script=script(provider is not None, connect, key, debugger),
            read_back=[probe.LOAD_STATUS, CHECKER_STATUS, PROBE_OUTPUT, PROBE_STATUS],
            code=setup.code, timeout=gdb.TIMEOUT if debugger else setup.timeout, quiet=quiet,
            progress=run.progress_messages(setup, CHECKER),
            onlooker=None if options is None else run.onlooker(options, setup, CHECKER,
                                                              {probe.PROBE: probe_file}),
            **start)
        reader.feed(attempt.boot.serial)
        reader.finish()
        return attempt

    try:
        result = run.boot_firmware(setup, boot, fresh=fresh)
    except BootFailed as error:
        reader = boots[-1].reader if boots else None
        if reader is None:
            raise
        reader.feed(error.serial)
        reader.finish()
        if isinstance(error, BootTimeout) and not isinstance(error, OutputQuiet):
            # A time limit is a time limit, whatever ran when it struck: no call is blamed.
            show_foreign(reader)
            message = str(error)
            if reader.in_call is not None:
                message += (f", the checker at call {reader.in_call.number}, which had not "
                            f"been quiet for {QUIET_SECONDS:g} s: a provider this slow needs a "
                            "longer --timeout")
            failed = BootFailed(message, error.serial)
            failed.provider_output = reader.foreign
            raise failed from None
        why = stopped_why(error)
        if reader.in_call is not None:
            run.say(f"call {reader.in_call.number} ({reader.in_call}) {why}: boot ended")
            report_dump(error)
            report = report_of(reader, arch, None, stuck=why)
            show_foreign(reader, error)
            return report
        if reader.transcript.end is not None and reader.then_started:
            run.say(f"{probe.PROBE}, run after the checker, {why}: boot ended")
            report_dump(error)
            report = report_of(reader, arch, ProbeRun(stopped=why))
            show_foreign(reader, error)
            return report
        show_foreign(reader, error)
        error.provider_output = reader.foreign
        raise

    reader = result.reader
    booted = result.boot
    show_foreign(reader)
    loaded = probe.ProbeBoot(booted, _status(booted.files[probe.LOAD_STATUS]), [])
    if provider is not None and (failed_load := run.load_failure(loaded, arch, provider)):
        raise RigError(f"{failed_load}; the checker ran without it")
    status = _status(booted.files[CHECKER_STATUS])
    described = "none" if status is None else console.describe_status(status, arch.uintn_bits)
    probe_run = ProbeRun(None if booted.files[PROBE_OUTPUT] is None
                         else console.ucs2_text(booted.files[PROBE_OUTPUT]),
                         _status(booted.files[PROBE_STATUS]))
    transcript = reader.transcript
    if transcript.end is None:
        if reader.in_call is not None:
            why = (f"never returned to its caller: {CHECKER} ended, with status {described}, "
                   "with this call's announcement its last line (the provider ended the "
                   "caller's image, or kept the checker's later lines off the console)")
            run.say(f"call {reader.in_call.number} ({reader.in_call}) {why}")
            return report_of(reader, arch, probe_run, stuck=why)
        raise BootFailed(f"{CHECKER} stopped before its last line (status {described})", booted.serial)
    report = report_of(reader, arch, probe_run)
    checker_conformant = transcript.end == "pass"
    if status is None or (status == 0) != checker_conformant:
        raise BadOutput(f"{CHECKER} returned status {described}, which disagrees with its "
                        f"verdict ({'' if checker_conformant else 'not '}conformant)")
    return report


def _status(data: bytes | None) -> int | None:
    return None if data is None else console.parse_status(data)


def report_dump(error: BootFailed) -> None:
    if isinstance(error, BootCrashed):
        for line in error.dump:
            print(f"  | {line}", file=sys.stderr)


def show_foreign(reader: TranscriptReader, error: BootFailed | None = None) -> None:
    """What the provider printed on the console while the checker ran: its own output,
    never read as the checker's. A crash's dump is the firmware's, shown on its own."""
    dump = {line.strip() for line in error.dump} if isinstance(error, BootCrashed) else set()
    foreign = [line for line in reader.foreign if line.strip() not in dump]
    if not foreign:
        return
    run.say("the provider's own output on the console while the checker ran (not the "
            "checker's lines):")
    for line in foreign:
        print(f"  | {run.printable(line)}", file=sys.stderr)
    if reader.foreign_count > len(reader.foreign):
        print(f"  | ... and {reader.foreign_count - len(reader.foreign)} more lines", file=sys.stderr)


def error_text(error: BaseException) -> str:
    if isinstance(error, KeyboardInterrupt):
        return "interrupted"
    if isinstance(error, OSError):
        return f"{error.strerror or error}" + (f": {error.filename}" if error.filename else "")
    return str(error)


def main(argv: list[str]) -> int:
    wants_json = "--json" in argv
    try:
        options = parse(argv)
    except SystemExit as exit_request:
        status = exit_request.code if isinstance(exit_request.code, int) else run.EXIT_BAD_INPUT
        if wants_json and status != 0:
            run.print_result(json_object(None, None, None, "bad arguments (see stderr)"))
        return status
    arch = ARCHES[options.arch]
    provider = options.provider
    try:
        setup = run.resolve_firmware(options, checker_image(options.build_dir, arch))
        provider = setup.provider
        run.say(f"booting {arch.name.upper()} firmware {setup.code.name} under {arch.qemu}")
        report = check(setup, probe_image(options.build_dir, arch),
                       connect=options.provider is not None, fresh=options.fresh,
                       options=options)
    except (KeyboardInterrupt, RigError, console.BadFile, OSError) as error:
        status = run.failure_status(error, CHECKER)
        if options.json:
            run.print_result(json_object(arch, provider, None, error_text(error),
                                         getattr(error, "provider_output", ())))
        return status

    subject = provider.name if provider else "no provider"
    text = (report.json(arch, provider) if options.json
            else report.table(f"{subject} on {arch.name.upper()}"))
    if not run.print_result(text):
        return run.EXIT_BOOT_FAILED
    return EXIT_CONFORMANT if report.conformant else EXIT_NOT_CONFORMANT


if __name__ == "__main__":
    firmware.stop_on_signals()
    sys.exit(main(sys.argv[1:]))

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
import time  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from rig import early  # noqa: E402

if __name__ == "__main__":
    early.guard()

from rig import cli, command, console, junit, process  # noqa: E402
from rig.arch import ARCHES, CHECKER_FILE, Arch, checker_image, probe_image  # noqa: E402
from rig.faults import calls, gdb  # noqa: E402
from rig.machine import firmware, probe, uboot  # noqa: E402
from rig.machine.machine_clock import MachineClock  # noqa: E402
from rig.shell import scripts, stick  # noqa: E402
from rig.verdict import observed  # noqa: E402
from rig.verdict.report import ProbeRun, Report, json_object, report_of, stopped_why  # noqa: E402
from rig.verdict.check_lines import (CHECKS, QUIET_SECONDS, BadOutput, Check, TranscriptReader,  # noqa: E402
                             new_key)
from rig.errors import (BadInput, BootCrashed, BootFailed, BootTimeout, DiskFull, OutputQuiet, QemuFailed,  # noqa: E402
                        RigError)
from rig.paths import check_output  # noqa: E402

CHECKER = CHECKER_FILE

# The names the checker's and the probe's statuses show under on the console.
CHECKER_STATUS = "checker"
PROBE_OUTPUT = "out2.txt"
PROBE_STATUS = "probe"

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
    f"caller included: the boot ends {QUIET_SECONDS:g} s of the machine's time after the console "
    "goes quiet on it; a "
    "call that crashes the firmware; a call whose provider ends the caller's image); 1 the "
    "boot failed (time limit, a processor exception outside the checker's calls, QEMU error, "
    "the provider did not load, no shell); 2 bad input; 130 interrupted. With several "
    "providers, the worst of their statuses."))


def make_parser() -> argparse.ArgumentParser:
    parser = cli.command_parser("check", DESCRIPTION)
    command.add_firmware_options(parser, several=True)
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object instead of the table, also when the "
                             "command fails (then with `conformant` null and `error` set); "
                             "a list of them for several providers")
    stick_options = parser.add_mutually_exclusive_group()
    stick_options.add_argument("--disk", type=Path, metavar="FILE",
                               help="write a stick image for a real machine instead of booting: "
                                    "the checker, the probe, the provider and a startup.nsh that "
                                    "finds its own volume, writes the checker's transcript and the "
                                    "probe's output on the stick and powers off; the stick's key is "
                                    "kept beside it in FILE.key (mode 0600)")
    stick_options.add_argument("--read", type=Path, metavar="PATH",
                               help="judge what came back from a stick: its image, the folder "
                                    "it is mounted at, or the machine's serial console log")
    parser.add_argument("--key", type=Path, metavar="FILE",
                        help="the stick's key file for --read (default: PATH.key)")
    lab = parser.add_argument_group("in a LAVA lab")
    lab.add_argument("--lava", metavar="IDENTITY",
                     help="run each provider's check as a job on the LAVA server of this "
                          "lavacli identity (its address, user and token), side by side as "
                          "its devices allow, instead of booting here")
    lab.add_argument("--lava-device-type", metavar="TYPE", default="qemu",
                     help="the lab's device type the jobs ask for (default qemu: a device "
                          "with the dictionary of `./brisel lava --device-dict`)")
    lab.add_argument("--lava-files", type=Path, metavar="DIR",
                     help="write each job's files into a new folder in DIR and keep them "
                          "(default: a temporary folder, removed once the jobs are done)")
    lab.add_argument("--lava-artifacts", metavar="URL-PREFIX",
                     help="where the lab serves --lava-files DIR: the jobs fetch their files "
                          "from under it (default: by their path here, which only a worker "
                          "on this machine reads)")
    return parser


def parse(argv: list[str]) -> argparse.Namespace:
    return make_parser().parse_args(argv)


def script(provider: bool, connect: bool, tag: str, hold: bool = False) -> list[str]:
    return [*probe.script(provider, [], tag, connect, hold=hold),
            *scripts.keyed_checker([scripts.shown_status(tag, CHECKER_STATUS)]),
            f"{probe.PROBE}{probe.redirect(2)}",
            scripts.shown_status(tag, PROBE_STATUS)]


@dataclass
class CheckBoot:
    reader: TranscriptReader
    tag: str                     # what the script's statuses show under
    boot: firmware.Boot | None = None
    error: BootFailed | None = None
    watched: calls.Calls | None = None   # the checker's calls as the machine made them
    # The reader's clock, which the boot follows QEMU with: the quiet and per-call limits
    # count the machine's own time.
    clock: MachineClock | None = None


def watch_calls(onlooker, setup: command.BootSetup) -> calls.Calls | None:
    """The checker's calls, watched from outside where its thunk's labels are known."""
    def make(map_text: str) -> calls.Calls | None:
        offsets = calls.thunk_offsets(map_text)
        return None if offsets is None else calls.Calls(setup.arch, CHECKER, offsets)
    return calls.armed(onlooker, setup.application, make)


def seen_from_outside(attempt: CheckBoot, report: Report, debugger: bool) -> Report:
    """The report with every check the machine's readings settle judged from them."""
    watched = attempt.watched
    if debugger:
        command.say("the debugger holds the gdbstub: the verdict rests on the checker's transcript")
        return report
    looked_up = all(check.result == "pass" for check in report.checks
                    if check.name in observed.BEFORE_CALLS)
    if not looked_up:
        return report   # the checker makes no call without a record to call
    broken = watched.broken() if watched is not None else None
    if broken:
        command.say(f"the gdbstub failed while the checker's calls were watched ({broken}): the "
                    "verdict rests on the checker's transcript")
        return report
    if watched is None or watched.base is None or watched.failure:
        why = watched.failure if watched is not None and watched.failure else (
            "its thunk was not found" if watched is None else f"the machine never started {CHECKER}")
        command.say(f"the checker's calls were not watched from outside ({why}): the verdict "
                    "rests on the checker's transcript")
        return report
    rows = observed.Judge(setup_bits(attempt), calls.KEPT[watched.arch.name]).judge(watched.observed)
    checks, disagreements = observed.settle(report.checks, rows, Check)
    for said in disagreements:
        command.say(f"the machine disagrees with the transcript: {said}")
    command.say(f"{len(watched.observed)} calls seen from outside ({watched.stops} stops)")
    return Report(checks, report.provider_output, report.provider_output_lines)


def setup_bits(attempt: CheckBoot) -> int:
    return attempt.watched.arch.uintn_bits


def check(setup: command.BootSetup, probe_file: Path, *, connect: bool, fresh: bool = False,
          options: argparse.Namespace | None = None) -> Report:
    """Boots once, runs the checker, then the probe, reading the checker's lines from the
    serial console as they come: the shell writes a redirection file only when a command
    returns, so a call that never returns leaves its announcement on the console alone."""
    boots: list[CheckBoot] = []
    # Under a debugger a call may sit at a breakpoint for as long as a person likes.
    debugger = options is not None and options.gdb

    def boot(**start) -> CheckBoot:
        # Each boot its own key: a transcript of an earlier one never verifies.
        key = new_key()
        clock = MachineClock()
        attempt = CheckBoot(TranscriptReader(key, then=probe.PROBE, clock=clock), probe.new_tag(),
                            clock=clock)
        boots.append(attempt)
        return boot_once(setup, probe_file, connect, options, attempt, key, start)

    try:
        result = command.boot_firmware(setup, boot, fresh=fresh)
    except BootFailed as error:
        if not boots:
            raise
        return failed_boot(error, boots[-1], setup.arch, debugger)
    return verdict(result, setup, debugger)


def boot_once(setup: command.BootSetup, probe_file: Path, connect: bool,
              options: argparse.Namespace | None, attempt: CheckBoot, key: bytes,
              start: dict) -> CheckBoot:
    """One boot of the check, its console read by the attempt's reader as it comes."""
    arch, provider, reader = setup.arch, setup.provider, attempt.reader
    # Under a debugger a call may sit at a breakpoint for as long as a person likes.
    debugger = options is not None and options.gdb

    def quiet(watch) -> float | None:
        reader.feed(watch.serial)
        return None if debugger else reader.quiet_seconds()

    files: dict[str, bytes | Path] = {CHECKER: setup.application, probe.PROBE: probe_file,
                                      **scripts.key_file(key)}
    if provider is not None:
        files[probe.PROVIDER] = provider
    onlooker = None if options is None else command.onlooker(options, setup, CHECKER,
                                                             {probe.PROBE: probe_file})
    attempt.watched = watch_calls(onlooker, setup)
    attempt.boot = firmware.boot(arch, firmware.BootRequest(
        files=files, script=script(provider is not None, connect, attempt.tag, debugger),
        read_back=[PROBE_OUTPUT],
        checked=setup.checked, timeout=gdb.TIMEOUT if debugger else setup.timeout, quiet=quiet,
        clock=attempt.clock,
        progress=command.progress_messages(setup, CHECKER), onlooker=onlooker, **start))
    reader.feed(attempt.boot.serial)
    reader.finish()
    return attempt


def failed_boot(error: BootFailed, attempt: CheckBoot, arch: Arch, debugger: bool) -> Report:
    """The verdict of a boot that ended on the way, where a call or the probe after the
    checker ended it; else the failure, with what the provider printed."""
    reader = attempt.reader
    reader.feed(error.serial)
    reader.finish()
    if isinstance(error, (QemuFailed, DiskFull)):
        # QEMU ended or was killed from outside, or what was read back is cut: nothing a
        # call did.
        show_foreign(reader)
        error.provider_output = reader.foreign
        raise error
    if isinstance(error, BootTimeout) and not isinstance(error, OutputQuiet):
        # A time limit is a time limit, whatever ran when it struck: no call is blamed.
        show_foreign(reader)
        message = str(error)
        if reader.in_call is not None:
            message += (f", the checker at call {reader.in_call.number}, which had not "
                        f"been quiet for {QUIET_SECONDS:g} s of the machine's time: a provider "
                        "this slow needs a "
                        "longer --timeout")
        failed = BootFailed(message, error.serial)
        failed.provider_output = reader.foreign
        raise failed from None
    why = stopped_why(error, reader.call_overran)
    if reader.in_call is not None:
        command.say(f"call {reader.in_call.number} ({reader.in_call}) {why}: boot ended")
        report_dump(error)
        report = report_of(reader, arch, None, stuck=why)
        show_foreign(reader, error)
        return seen_from_outside(attempt, report, debugger)
    if reader.transcript.end is not None and reader.then_started:
        command.say(f"{probe.PROBE}, run after the checker, {why}: boot ended")
        report_dump(error)
        report = report_of(reader, arch, ProbeRun(stopped=why))
        show_foreign(reader, error)
        return seen_from_outside(attempt, report, debugger)
    show_foreign(reader, error)
    error.provider_output = reader.foreign
    raise error


def verdict(result: CheckBoot, setup: command.BootSetup, debugger: bool) -> Report:
    """The verdict of a boot that ran to its end: the checker's lines, its status and the
    probe's run after it, which must agree."""
    arch, provider = setup.arch, setup.provider
    reader = result.reader
    booted = result.boot
    show_foreign(reader)
    statuses = scripts.shown_statuses(booted.serial, result.tag)
    loaded = probe.ProbeBoot(booted, statuses.get("load"), [])
    if provider is not None and (failed_load := command.load_failure(loaded, arch, provider)):
        raise RigError(f"{failed_load}; the checker ran without it")
    status = statuses.get(CHECKER_STATUS)
    described = "none" if status is None else console.describe_status(status, arch.uintn_bits)
    probe_run = ProbeRun(None if booted.files[PROBE_OUTPUT] is None
                         else console.ucs2_text(booted.files[PROBE_OUTPUT]),
                         statuses.get(PROBE_STATUS))
    transcript = reader.transcript
    if transcript.end is None:
        if reader.in_call is not None:
            why = (f"never returned to its caller: {CHECKER} ended, with status {described}, "
                   "with this call's announcement its last line (the provider ended the "
                   "caller's image, or kept the checker's later lines off the console)")
            command.say(f"call {reader.in_call.number} ({reader.in_call}) {why}")
            return seen_from_outside(result, report_of(reader, arch, probe_run, stuck=why), debugger)
        raise BootFailed(f"{CHECKER} stopped before its last line (status {described})", booted.serial)
    report = report_of(reader, arch, probe_run)
    checker_conformant = transcript.end == "pass"
    if status is None or (status == 0) != checker_conformant:
        raise BadOutput(f"{CHECKER} returned status {described}, which disagrees with its "
                        f"verdict ({'' if checker_conformant else 'not '}conformant)")
    return seen_from_outside(result, report, debugger)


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
    command.say("the provider's own output on the console while the checker ran (not the "
            "checker's lines):")
    for line in foreign:
        print(f"  | {command.printable(line)}", file=sys.stderr)
    if reader.foreign_count > len(reader.foreign):
        print(f"  | ... and {reader.foreign_count - len(reader.foreign)} more lines", file=sys.stderr)


def error_text(error: BaseException) -> str:
    if isinstance(error, KeyboardInterrupt):
        return "interrupted"
    if isinstance(error, OSError):
        return f"{error.strerror or error}" + (f": {error.filename}" if error.filename else "")
    return str(error)


def verdict_status(report: Report) -> int:
    return command.EXIT_CONFORMANT if report.conformant else command.EXIT_NOT_CONFORMANT


def main(argv: list[str]) -> int:
    wants_json = "--json" in argv
    try:
        options = parse(argv)
    except SystemExit as exit_request:
        status = exit_request.code if isinstance(exit_request.code, int) else command.EXIT_BAD_INPUT
        if wants_json and status != 0:
            command.print_result(json_object(None, None, None, "bad arguments (see stderr)"))
        return status
    command.be_quiet(options)
    given = options.provider or []
    if options.key is not None and options.read is None:
        command.say("error: --key names the key of a stick to --read")
        return command.EXIT_BAD_INPUT
    if options.read is not None:
        return read_stick(options)
    if options.lava is not None:
        return check_on_lab(options)
    if len(given) > 1 or (given and given[0].is_dir()):
        return check_several(options)
    options.provider = given[0] if given else None
    arch = ARCHES[options.arch]
    provider = options.provider
    started = time.monotonic()
    try:
        setup = command.resolve_firmware(options, checker_image(options.build_dir, arch),
                                     boots=options.disk is None)
        provider = setup.provider
        kept = {**setup.inputs(), **command.built_images(options.build_dir)}
        if options.disk is not None:
            if options.junit is not None:
                raise BadInput("--junit reports a check; --disk only writes a stick")
            return make_stick(options, setup, kept)
        if options.junit is not None:
            check_output(options.junit, "--junit", kept)
        command.say(f"booting {arch.name.upper()} firmware {setup.code.name} under {arch.qemu}")
        report = check(setup, probe_image(options.build_dir, arch),
                       connect=command.connects(options, setup), fresh=options.fresh,
                       options=options)
    except (KeyboardInterrupt, RigError, console.BadFile, OSError) as error:
        status = command.failure_status(error, CHECKER)
        if options.json:
            command.print_result(json_object(arch, provider, None, error_text(error),
                                         getattr(error, "provider_output", ())))
        if status == command.EXIT_BOOT_FAILED and options.junit is not None:
            command.write_junit(options.junit, [junit.check_suite(
                arch.name, command.subject(provider, options.provider is not None),
                provider and str(provider), None, error_text(error), time.monotonic() - started)],
                "check")
        return status
    return show(options, arch, provider, report, time.monotonic() - started)


def show(options: argparse.Namespace, arch: Arch, provider: Path | None, report: Report,
         seconds: float, given: bool | None = None) -> int:
    """Prints a verdict as the table or JSON and writes its JUnit report; the exit status."""
    subject = command.subject(provider, options.provider is not None if given is None else given)
    text = (report.json(arch, provider) if options.json
            else report.table(f"{subject} on {arch.name.upper()}"))
    if not command.print_result(text):
        return command.EXIT_BOOT_FAILED
    suite = junit.check_suite(arch.name, subject, provider and str(provider), report.checks, None,
                              seconds, report.buffer_size_unit, report.seconds)
    if not command.write_junit(options.junit, [suite], "check"):
        return command.EXIT_BOOT_FAILED
    return verdict_status(report)


# --- A stick for a real machine ------------------------------------------------------------

def make_stick(options: argparse.Namespace, setup: command.BootSetup, kept: dict[str, Path]) -> int:
    target = options.disk
    for path in (target, stick.key_path(target)):
        check_output(path, "--disk", kept)
    arch, provider = setup.arch, setup.provider
    record = stick.Record(new_key(), arch.name, provider.name if provider else None)
    files: dict[str, bytes | Path] = {CHECKER: setup.application,
                                      probe.PROBE: probe_image(options.build_dir, arch)}
    if provider is not None:
        files[probe.PROVIDER] = provider
    if setup.shell is not None:
        files.update(uboot.stick_files(arch, setup.shell))
    files["startup.nsh"] = scripts.script_text(
        stick.script(provider is not None, command.connects(options, setup)))
    keep = stick.write(target, files, record)
    command.say(f"wrote {target}: {CHECKER}, {probe.PROBE}"
            + (f", {probe.PROVIDER} (from {provider.name})" if provider else "")
            + (f", {uboot.SHELL}" if setup.shell else "")
            + f", startup.nsh; its key in {keep} (keep it: --read needs it)")
    return 0


def read_stick(options: argparse.Namespace) -> int:
    started = time.monotonic()
    arch, provider = ARCHES[options.arch], None
    try:
        record = stick.Record.read(options.key or stick.key_path(options.read))
        if record.arch not in ARCHES:
            raise BadInput(f"the stick's key file names an architecture this tool lacks: {record.arch}")
        arch = ARCHES[record.arch]
        provider = Path(record.provider) if record.provider else None
        if options.junit is not None:
            check_output(options.junit, "--junit", {"stick": options.read, "key file": options.key
                                                    or stick.key_path(options.read),
                                                    **command.built_images(options.build_dir)})
        returned = stick.read(options.read, record.line_key)
        show_foreign(returned.reader)
        report = stick.verdict(returned, arch)
    except (KeyboardInterrupt, RigError, console.BadFile, OSError) as error:
        status = command.failure_status(error, CHECKER)
        if options.json:
            command.print_result(json_object(arch, provider, None, error_text(error)))
        if status == command.EXIT_BOOT_FAILED:
            command.write_junit(options.junit, [junit.check_suite(
                arch.name, command.subject(provider, True), record_name(provider), None,
                error_text(error), time.monotonic() - started)], "check")
        return status
    return show(options, arch, provider, report, time.monotonic() - started, given=True)


def record_name(provider: Path | None) -> str | None:
    return None if provider is None else str(provider)


# --- Several providers -------------------------------------------------------------------

def check_one(options: argparse.Namespace, setup: command.BootSetup, probe_file: Path) -> "batch.Outcome":
    """One provider's check among several: its JSON object and exit status, as a check of
    that provider alone with --json gives them."""
    from rig import batch
    started = time.monotonic()
    arch, provider = setup.arch, setup.provider
    try:
        command.say(f"booting {arch.name.upper()} firmware {setup.code.name} under {arch.qemu}")
        report = check(setup, probe_file, connect=command.connects(options, setup),
                       fresh=options.fresh, options=options)
        status, result = verdict_status(report), report.json(arch, provider)
    except (KeyboardInterrupt, RigError, console.BadFile, OSError) as error:
        status = command.failure_status(error, CHECKER)
        result = json_object(arch, provider, None, error_text(error),
                             getattr(error, "provider_output", ()))
    return batch.Outcome(provider, status, json.loads(result), time.monotonic() - started)


def check_several(options: argparse.Namespace) -> int:
    arch = ARCHES[options.arch]
    try:
        # Only several providers need the pool that runs their checks: its imports cost a
        # single check 10 ms.
        from rig import batch
        if options.gdb or options.symbols is not None or options.disk is not None:
            raise BadInput("--gdb, --symbols and --disk take one provider")
        providers = batch.providers(options.provider)
        # Bad input before any boot: every provider a driver for this firmware, the flash
        # files what they are given as.
        kept = command.built_images(options.build_dir)
        setups = {}
        for provider in providers:
            options.provider = provider
            setups[provider] = command.resolve_firmware(options, checker_image(options.build_dir, arch))
            kept.update(setups[provider].inputs())
        options.provider = providers
        if options.junit is not None:
            check_output(options.junit, "--junit", kept)
        command.say(f"checking {len(providers)} providers on {arch.name.upper()}, "
                f"{min(len(providers), batch.cores())} at a time")
        probe_file = probe_image(options.build_dir, arch)
        outcomes = batch.run_all(lambda provider: check_one(options, setups[provider], probe_file),
                                 providers)
    except (KeyboardInterrupt, RigError, OSError) as error:
        status = command.failure_status(error, CHECKER)
        if options.json:
            command.print_result(json.dumps([json.loads(json_object(arch, None, None, error_text(error)))],
                                        indent=2) + "\n")
        return status

    return show_outcomes(options, arch, outcomes)


def show_outcomes(options: argparse.Namespace, arch: Arch, outcomes: list) -> int:
    """Several providers' outcomes (each a batch.Outcome) as their tables or a JSON list and
    one JUnit report; the worst of their statuses."""
    objects, texts, suites = [], [], []
    for outcome in outcomes:
        result = outcome.result or json.loads(json_object(
            arch, outcome.provider, None, f"the check printed no result (exit {outcome.status})"))
        objects.append(result)
        checks = ([Check(check["name"], check["result"], check["detail"]) for check in result["checks"]]
                  if result.get("conformant") is not None else None)
        subject = command.subject(outcome.provider, True)
        heading = f"{subject} on {arch.name.upper()}"
        texts.append(Report(checks).table(heading) if checks is not None
                     else f"{heading}: no verdict: {result.get('error') or 'the check failed'}\n")
        seconds = {check["name"]: check.get("seconds", 0.0) for check in result.get("checks", [])}
        suites.append(junit.check_suite(arch.name, subject, str(outcome.provider), checks, result.get("error"),
                                        outcome.seconds, result.get("buffer_size_unit"), seconds))
    text = json.dumps(objects, indent=2) + "\n" if options.json else "\n".join(texts)
    status = command.worst_status([outcome.status for outcome in outcomes])
    if not command.print_result(text) or not command.write_junit(options.junit, suites, "check"):
        return command.worst_status([status, command.EXIT_BOOT_FAILED])
    return status



# --- On a LAVA lab -------------------------------------------------------------------------

def check_on_lab(options: argparse.Namespace) -> int:
    """Each provider's check as a job on the lab of --lava, printed as a check here prints
    it."""
    from rig import batch, lab_check
    arch = ARCHES[options.arch]
    given = options.provider or []
    several = len(given) > 1 or (len(given) == 1 and given[0].is_dir())
    started = time.monotonic()
    try:
        jobs = lab_check.check_all(options, arch, show_foreign)
    except (KeyboardInterrupt, RigError, OSError) as error:
        status = command.failure_status(error, CHECKER)
        if options.json:
            shown = json.loads(json_object(arch, None, None, error_text(error)))
            command.print_result(json.dumps([shown] if several else shown, indent=2) + "\n")
        return status
    for job in jobs:
        if job.error is not None:
            command.say(f"[{job.name}] error: {job.error}")
    if several:
        return show_outcomes(options, arch, [batch.Outcome(
            job.provider, command.EXIT_BOOT_FAILED if job.report is None else verdict_status(job.report),
            json.loads(json_object(arch, job.provider, job.report, job.error)), job.seconds)
            for job in jobs])
    job = jobs[0]
    if job.report is not None:
        return show(options, arch, job.provider, job.report, time.monotonic() - started)
    if options.json:
        command.print_result(json_object(arch, job.provider, None, job.error))
    command.write_junit(options.junit, [junit.check_suite(arch.name, record_name(job.provider),
                                                          None, job.error, job.seconds)], "check")
    return command.EXIT_BOOT_FAILED


if __name__ == "__main__":
    process.stop_on_signals()
    sys.exit(main(sys.argv[1:]))

"""brisel run: boots real UEFI firmware under QEMU, runs the probe from its shell and prints
what the probe printed and the status it returned.

Started by `./brisel run [OPTIONS] [-- ARGS]`, which builds first."""
import sys
import time

STARTED = time.monotonic()

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True

import argparse  # noqa: E402
import json  # noqa: E402
from typing import Callable  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from rig import early  # noqa: E402

if __name__ == "__main__":
    early.guard()

from rig import console, disk, process  # noqa: E402
from rig.arch import ARCHES, harness_image, probe_image, provider_image  # noqa: E402
from rig.faults import calls, gdb, places  # noqa: E402
from rig.machine import probe, uboot, watch  # noqa: E402
from rig.shell import scripts  # noqa: E402
from rig.shell.harness import EXITED, UNSTARTED  # noqa: E402
from rig.command import (EXIT_BAD_INPUT, EXIT_BOOT_FAILED, EXIT_INTERRUPTED,  # noqa: E402
                         BootSetup, add_firmware_options, be_quiet, boot_firmware, built_images,
                         connects,
                         failure_status, load_failure, onlooker, print_result, printable,
                         printed, progress_messages, resolve_firmware, said_errors, say,
                         seconds, write_junit, write_serial_log)
from rig import cli, command, junit, phases  # noqa: E402
from rig.version import VERSION  # noqa: E402
from rig.errors import BadInput, BootFailed, BootTimeout, OutputQuiet, RigError  # noqa: E402
from rig.paths import check_output, is_stream, replace_whole  # noqa: E402

phases.mark("started", STARTED)
phases.mark("imported")

# The probe answers within milliseconds of starting, its output going to a file: a console
# quiet this long while it runs means its provider never returned. The margin covers a
# machine whose cores all run emulators.
QUIET_SECONDS = 5.0

DESCRIPTION = """\
Boots the firmware under QEMU with a FAT disk holding the probe, a provider driver and a
startup.nsh; the shell loads the provider, runs the probe with its output redirected to a
file, and powers off. Prints the probe's console text exactly (CR LF line ends included) and
then its status. Progress goes to stderr.

The first run with a firmware saves the machine at its shell prompt in a cache folder
($BRISEL_CACHE_DIR, else $XDG_CACHE_HOME/brisel or ~/.cache/brisel); later runs restore it
with their own disk in place of the blank one it was saved with, which the shell reads
afresh, each from the same pristine machine, in about half a second. A full boot (--fresh) starts from a copy of the variable store that has booted
once, with the shell's countdown turned off in it; --no-key boots the store as it is.

Exit status: 0 the boot completed, the provider loaded and the probe returned (whatever it
printed); 1 the boot failed (time limit, the probe not returning: its console quiet for
--quiet-limit seconds of the machine's time, or ended by another image's gBS->Exit; a processor exception, QEMU
error, the provider did not load, no shell, the shell stopped its script); 2 bad input (a
missing file, a provider that is not a driver, an output that would overwrite an input or
one of the tool's own images); 130 interrupted."""

DISK_HELP = """\
write a FAT disk image holding the probe, the provider and a startup.nsh for a USB stick or
another machine, then exit without booting. Its startup.nsh finds its own volume (fs0 to
fs9), loads the provider, runs the probe on the console and stays in the shell"""


def make_parser() -> argparse.ArgumentParser:
    parser = cli.command_parser("run", DESCRIPTION)
    add_firmware_options(parser)
    parser.add_argument("--disk", type=Path, metavar="FILE", help=DISK_HELP)
    parser.add_argument("--serial-log", type=Path, metavar="FILE",
                        help="also write the raw serial console to FILE")
    parser.add_argument("--quiet-limit", type=seconds, default=QUIET_SECONDS, metavar="SECONDS",
                        help="how long the console may stay quiet while the probe runs "
                             "before the probe counts as never returning, its provider "
                             "stuck, in seconds of the machine's own time: those the host "
                             f"let it run (default {QUIET_SECONDS:g})")
    parser.add_argument("--no-key", action="store_true",
                        help="boot fully from the variable store as it is and let the "
                             "shell's 5-second countdown run out instead of cutting it "
                             "short with a key")
    parser.add_argument("--json", action="store_true",
                        help="print one JSON object instead of the probe's lines, on every "
                             "exit: the probe's output and status, or the error, the place "
                             "of a fault and its dump")
    return parser


def parse(argv: list[str]) -> argparse.Namespace:
    parser = make_parser()
    # Everything after -- goes to the probe, as typed after its name.
    if "--" in argv:
        split = argv.index("--")
        argv, probe_args = argv[:split], argv[split + 1:]
    else:
        probe_args = []
    options = parser.parse_args(argv)
    options.probe_args = tuple(probe_args)
    return options


def disk_script(provider: bool, args: tuple[str, ...]) -> list[str]:
    # On another machine the disk need not be fs0: find the volume that holds the probe.
    lines = ["@echo -off"]
    for number in range(10):
        lines += [f"if exist fs{number}:\\{probe.PROBE} then", f"  fs{number}:", "endif"]
    lines += [f"if not exist {probe.PROBE} then",
              f"  echo {probe.PROBE} is on none of fs0 to fs9: change to its volume and run it",
              "  goto end",
              "endif"]
    if provider:
        lines.append(f"load {probe.PROVIDER}")
    lines += [probe.command(args), f"echo {probe.PROBE} returned %lasterror%", ":end"]
    return lines


def write_disk(target: Path, probe_file: Path, provider: Path | None,
               args: tuple[str, ...], setup: BootSetup | None = None) -> None:
    files: dict[str, bytes | Path] = {probe.PROBE: probe_file}
    if setup is not None and setup.shell is not None:
        files.update(uboot.stick_files(setup.arch, setup.shell))
    if provider is not None:
        files[probe.PROVIDER] = provider
    files["startup.nsh"] = scripts.script_text(disk_script(provider is not None, args))
    work = process.make_work()
    try:
        image = work / "disk.img"
        # Its script prints on the console: nothing is written to the disk.
        disk.make(image, files, output_room=False)
        if is_stream(target):
            raise BadInput(f"cannot write {target}: `{target}` is a named pipe or a device, "
                           "not a file for the image")
        try:
            replace_whole(target, image)
        except OSError as error:
            raise BadInput(f"cannot write {target}: {error.strerror or error}") from None
    finally:
        process.remove_work(work)


def probe_quiet(limit: float) -> Callable[[watch.SerialWatch], float | None]:
    """The quiet rule while the probe runs: the shell echoed the command that starts it and
    has not prompted since (its output goes to a file, so nothing else comes until it
    returns)."""
    def quiet(seen: watch.SerialWatch) -> float | None:
        command = seen.last_command
        if command is None or not command.startswith(probe.HARNESS) or watch.is_prompt(seen.partial):
            return None
        return limit
    return quiet


# What the probe printed and returned, for --json and the JUnit report.
probe_result: dict[str, object] = {"output": None, "status": None}


def failure_text() -> str | None:
    """Everything the run said of its failure: the error, the dump and the place of a
    fault, the serial console's last lines, and errors said on the way."""
    lines = list(command.reported)
    lines += [f"error: {error}" for error in said_errors if f"error: {error}" not in lines]
    return "\n".join(lines) or None


def run_json(options: argparse.Namespace | None, status: int) -> str:
    arch = ARCHES[options.arch] if options is not None else None
    provider = None
    if options is not None and not options.no_provider:
        provider = options.provider or provider_image(options.build_dir, arch, "Sample")
    error = failure_text() if status else None
    return json.dumps({
        "version": VERSION,
        "arch": arch.name if arch else None,
        "provider": None if provider is None else str(provider),
        "exit_status": status,
        "output": probe_result["output"],
        "status": probe_result["status"],
        "status_name": None if probe_result["status"] is None or arch is None
        else console.status_name(probe_result["status"], arch.uintn_bits),
        "error": error if error is not None or not status else "the run failed",
        "place": command.reported_fault.get("place"),
        "dump": command.reported_fault.get("dump", []),
    }, indent=2) + "\n"


def watch_main(looker, arch, application: Path) -> calls.MainReturn | None:
    """The probe's return from main, watched from outside where the link's map names the
    kit's MainReturned and nothing else holds the gdbstub."""
    if not isinstance(looker, places.Places) or isinstance(looker, gdb.Session):
        return None
    try:
        offset = calls.main_returned_offset(calls.map_of(application).read_text())
    except OSError:
        offset = None
    if offset is None:
        return None
    looker.starts = calls.MainReturn(arch, probe.PROBE, offset)
    return looker.starts


def main_returned(seen: calls.MainReturn | None, debugger: bool) -> bool:
    """Whether the machine reached the probe's return from main; where it was not watched,
    the harness's report stands, and stderr says so."""
    if debugger:
        say("the debugger holds the gdbstub: that the probe returned rests on the harness's report")
        return True
    broken = seen.broken() if seen is not None else None
    if seen is None or broken or seen.failure or seen.base is None:
        why = broken or (seen.failure if seen is not None else None) or (
            f"the machine never started {probe.PROBE}" if seen is not None else "its map names no MainReturned")
        say(f"the probe's return was not watched from outside ({why}): it rests on the harness's report")
        return True
    return seen.returns > 0


def main(argv: list[str]) -> int:
    wants_json = "--json" in argv
    try:
        options = parse(argv)
    except SystemExit as exit_request:
        status = exit_request.code if isinstance(exit_request.code, int) else EXIT_BAD_INPUT
        if wants_json and status != 0:
            said_errors.append("bad arguments (see stderr)")
            print_result(run_json(None, status))
        return status
    be_quiet(options)
    started = time.monotonic()
    status = run_probe(options)
    seconds = time.monotonic() - started
    if options.json and options.disk is None and not print_result(run_json(options, status)):
        status = status or EXIT_BOOT_FAILED
    if options.junit is None or options.disk is not None or status in (EXIT_BAD_INPUT, EXIT_INTERRUPTED):
        return status
    arch = ARCHES[options.arch]
    provider = None if options.no_provider else (options.provider or provider_image(options.build_dir, arch, "Sample"))
    subject = command.subject(provider, options.provider is not None)
    # One testcase, the probe, whatever the outcome: passed, or errored with the whole report.
    suite = junit.Suite(junit.suite_name("run", arch.name, subject), junit.classname("run", arch.name, subject),
                        [junit.Case(probe.PROBE, "pass", seconds=seconds)] if status == 0 else [],
                        error=None if status == 0 else failure_text() or "the run failed",
                        error_case=probe.PROBE,
                        output=probe_result["output"] if options.json else "".join(printed),
                        seconds=seconds,
                        properties={"arch": arch.name, "provider": "" if provider is None else str(provider)})
    return status if write_junit(options.junit, [suite], "run") else EXIT_BOOT_FAILED


def run_probe(options: argparse.Namespace) -> int:
    arch = ARCHES[options.arch]
    serial: bytes | None = None
    try:
        application = probe_image(options.build_dir, arch)
        setup = resolve_firmware(options, application, boots=options.disk is None)
        probe.check_args(options.probe_args, harness=options.disk is None)
        kept = {**setup.inputs(), **built_images(options.build_dir)}
        for target, what in ((options.disk, "--disk"), (options.serial_log, "--serial-log"),
                             (options.junit, "--junit")):
            if target is not None:
                check_output(target, what, kept)
        if options.disk is not None:
            if options.json:
                raise BadInput("--json reports a boot; --disk only writes a disk")
            write_disk(options.disk, application, setup.provider, options.probe_args, setup)
            say(f"wrote {options.disk}: {probe.PROBE}"
                + (f", {probe.PROVIDER} (from {setup.provider.name})" if setup.provider else "")
                + (f", {uboot.SHELL}" if setup.shell else "") + ", startup.nsh")
            return 0
        harness = harness_image(options.build_dir, arch)
        say(f"booting {arch.name.upper()} firmware {setup.code.name} under {arch.qemu}")
        returns: list[calls.MainReturn | None] = []

        def boot(**start) -> probe.ProbeBoot:
            looker = onlooker(options, setup, probe.PROBE, {probe.HARNESS: harness})
            returns.append(watch_main(looker, setup.arch, application))
            return probe.run(setup.arch, application, setup.provider, [probe.Launch(options.probe_args)],
                             connect=connects(options, setup), checked=setup.checked,
                             harness=harness, timeout=gdb.TIMEOUT if options.gdb else setup.timeout,
                             send_key=not options.no_key, hold=options.gdb,
                             # U-Boot's UEFI has no serial I/O protocol for the harness.
                             serial_start=setup.shell is None,
                             # A debugger may hold the probe as long as it likes.
                             quiet=None if options.gdb else probe_quiet(options.quiet_limit),
                             progress=progress_messages(setup, probe.PROBE, not options.no_key),
                             onlooker=looker, **start)

        try:
            result = boot_firmware(setup, boot, fresh=options.fresh, cold=options.no_key)
        except OutputQuiet as error:
            serial = error.serial
            stuck = BootTimeout(
                f"{probe.PROBE} did not return: the console stayed quiet for "
                f"{options.quiet_limit:g} s of the machine's time after the shell started it "
                "(give it longer with "
                "--quiet-limit SECONDS)", error.serial)
            stuck.found = getattr(error, "found", None)   # where it spins, when known
            raise stuck from None
        except BootFailed as error:
            serial = error.serial
            raise
        serial = result.boot.serial
    except (KeyboardInterrupt, RigError, console.BadFile, OSError) as error:
        status = failure_status(error, probe.PROBE)
        if status != EXIT_BAD_INPUT:
            write_serial_log(options.serial_log, serial)
        return status

    status = EXIT_BOOT_FAILED if not write_serial_log(options.serial_log, serial) else 0
    return shown(result, options, setup, status, returns[-1] if returns else None)


def shown(result: probe.ProbeBoot, options: argparse.Namespace, setup: BootSetup,
          status: int, seen: calls.MainReturn | None = None) -> int:
    """What the probe printed and returned, shown, once the boot ran to its end; the exit
    status, `status` unless the run shows a failure. `seen` watched main's return."""
    arch = setup.arch
    run = result.results[0]
    if run.ended in (None, UNSTARTED) and run.status is not None and console.is_error(
            run.status, arch.uintn_bits):
        # The harness, or the probe it loads, could not start: an image of ours is no image
        # for this firmware.
        which = probe.HARNESS if run.ended is None else probe.PROBE
        say(f"error: the firmware did not start {which}, an {arch.name.upper()} image "
            f"(status {console.describe_status(run.status, arch.uintn_bits)}): is the "
            "firmware built for another architecture?")
        return EXIT_BOOT_FAILED
    if run.output is None or run.status is None or run.ended is None:
        say(f"error: the shell left no output, status or {probe.HARNESS} report for the probe")
        return EXIT_BOOT_FAILED
    probe_result["output"] = run.text()
    probe_result["status"] = None if run.ended == EXITED else run.status
    if setup.provider is not None and (failed := load_failure(result, arch, setup.provider)):
        say(f"error: {failed}; the probe ran without it")
        status = EXIT_BOOT_FAILED
    if run.arguments != list(options.probe_args):
        say(f"error: the shell passed the probe the arguments {run.arguments!r}, not "
            f"{list(options.probe_args)!r} as given")
        status = EXIT_BOOT_FAILED
    text = printable(run.text())
    if text and not text.endswith("\n"):
        text += "\n"
        say("note: the probe's output does not end with a line end")
    if run.ended != EXITED and not main_returned(seen, options.gdb):
        run.ended = EXITED
    if run.ended == EXITED:
        say(f"error: {probe.PROBE} never got its call back: another image, its provider, ended "
            f"it with gBS->Exit (status {console.describe_status(run.status, arch.uintn_bits)}) "
            "before its main returned; above is what it printed until then")
        if not options.json:
            print_result(text)
        return EXIT_BOOT_FAILED
    text += f"status: {console.describe_status(run.status, arch.uintn_bits)}\n"
    # With --json the object main prints carries the output instead.
    return status if options.json or print_result(text) else EXIT_BOOT_FAILED


if __name__ == "__main__":
    process.stop_on_signals()
    sys.exit(main(sys.argv[1:]))

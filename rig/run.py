"""brisel run: boots real UEFI firmware under QEMU, runs the probe from its shell and prints
what the probe printed and the status it returned.

Started by `./brisel run [OPTIONS] [-- ARGS]`, which builds first."""
import sys

sys.dont_write_bytecode = True  # nothing of ours lands in the source tree

import argparse  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from rig import console, disk, firmware, machine_state, probe  # noqa: E402
from rig.arch import ARCHES, Arch, probe_image, provider_image  # noqa: E402
from rig.errors import BadInput, BootFailed, BootTimeout, RigError  # noqa: E402

EXIT_BOOT_FAILED = 1
EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 130

DESCRIPTION = """\
Boots the firmware under QEMU with a FAT disk holding the probe, a provider driver and a
startup.nsh; the shell loads the provider, runs the probe with its output redirected to a
file, and powers off. Prints the probe's console text exactly (CR LF line ends included) and
then its status. Progress goes to stderr.

The first run with a firmware saves the machine at its shell prompt in a cache folder
($BRISEL_CACHE_DIR, else $XDG_CACHE_HOME/brisel or ~/.cache/brisel); later runs restore it
and plug the disk in as a USB stick, each from the same pristine machine, in about a
second. A full boot (--fresh) starts from a copy of the variable store that has booted
once, with the shell's countdown turned off in it; --no-key boots the store as it is.

Exit status: 0 the boot completed (whatever the probe printed); 1 the boot failed (time
limit, QEMU error, the provider did not load); 2 bad input (a missing file, a provider that
is not a driver); 130 interrupted."""

DISK_HELP = """\
write a FAT disk image holding the probe, the provider and a startup.nsh for a USB stick or
another machine, then exit without booting. Its startup.nsh finds its own volume (fs0 to
fs9), loads the provider, runs the probe on the console and stays in the shell"""


def say(message: str) -> None:
    print(f"brisel: {message}", file=sys.stderr, flush=True)


def parse(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="brisel run", usage="./brisel run [OPTIONS] [-- ARGS]", description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, required=True, help=argparse.SUPPRESS)
    parser.add_argument("--arch", choices=sorted(ARCHES), default="ia32",
                        help="firmware architecture (default ia32)")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--provider", type=Path, metavar="FILE",
                       help="your Print9 provider: a boot-service driver for the "
                            "architecture (PE32 for ia32, PE32+ for x64 and aarch64), loaded as the shell's `load` does, drivers "
                            "connected afterwards (default: the sample provider, which "
                            "installs its protocol at entry and is loaded with `load -nc`)")
    which.add_argument("--no-provider", action="store_true", help="load no provider")
    parser.add_argument("--code", type=Path, metavar="FILE",
                        help="firmware code file (default: the distribution's build for "
                             "the architecture, OVMF or AAVMF)")
    parser.add_argument("--vars", type=Path, metavar="FILE",
                        help="firmware variable store; a copy is used, the file is never "
                             "written")
    parser.add_argument("--timeout", type=float, default=60.0, metavar="SECONDS",
                        help="time limit for the whole boot (default 60)")
    parser.add_argument("--disk", type=Path, metavar="FILE", help=DISK_HELP)
    parser.add_argument("--serial-log", type=Path, metavar="FILE",
                        help="also write the raw serial console to FILE")
    parser.add_argument("--no-key", action="store_true",
                        help="boot fully from the variable store as it is and let the "
                             "shell's 5-second countdown run out instead of cutting it "
                             "short with a key")
    parser.add_argument("--fresh", action="store_true",
                        help="boot the firmware fully instead of restoring the machine "
                             "saved at its shell prompt")
    # Everything after -- goes to the probe, as typed after its name.
    if "--" in argv:
        split = argv.index("--")
        argv, probe_args = argv[:split], argv[split + 1:]
    else:
        probe_args = []
    options = parser.parse_args(argv)
    options.probe_args = tuple(probe_args)
    if options.timeout <= 0:
        parser.error("--timeout must be positive")
    return options


# pecheck's status for an image of the asked kind that breaks a rule of strict firmware.
PECHECK_RULE_BROKEN = 3


def check_provider(build_dir: Path, arch: Arch, provider: Path) -> None:
    """Refuses anything but a driver for this firmware, before any boot: `load` would only
    say "not an image" and the probe would then report the protocol missing."""
    firmware.check_file(provider, "provider")
    pecheck = build_dir / "tools/pecheck/pecheck"
    if not os.access(pecheck, os.X_OK):
        raise RigError(f"the PE checker is not built: {pecheck} (run ./brisel build)")
    result = subprocess.run([str(pecheck), "--machine", arch.name, "--subsystem", "driver",
                             str(provider)], capture_output=True, text=True)
    found = "\n".join(f"  {line}" for line in (result.stdout + result.stderr).strip().splitlines())
    if result.returncode == PECHECK_RULE_BROKEN:
        # A driver all the same: this firmware loads it, stricter firmware would not.
        say(f"warning: {provider} breaks load rules that strict firmware enforces:\n{found}")
    elif result.returncode:
        raise BadInput(f"{provider} is not a {pe_format(arch)} {arch.name.upper()} "
                       f"boot-service driver this firmware can load:\n{found}")


def pe_format(arch: Arch) -> str:
    return "PE32+" if arch.uintn_bits == 64 else "PE32"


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
    lines += [probe.command(args), "echo Brisel.efi returned %lasterror%", ":end"]
    return lines


def write_disk(target: Path, arch: Arch, probe_file: Path, provider: Path | None,
               args: tuple[str, ...]) -> None:
    files: dict[str, bytes | Path] = {probe.PROBE: probe_file}
    if provider is not None:
        files[probe.PROVIDER] = provider
    files["startup.nsh"] = firmware.script_text(disk_script(provider is not None, args))
    with tempfile.TemporaryDirectory(prefix="brisel-disk-") as work:
        image = Path(work) / "disk.img"
        disk.make(image, files)
        try:
            shutil.copyfile(image, target)
        except OSError as error:
            raise BadInput(f"cannot write {target}: {error.strerror}") from None


def printable(text: str) -> str:
    """The probe's text for a terminal: line ends and tabs as they are, any other control
    character or unpaired surrogate escaped so it cannot garble the terminal."""
    out = []
    for char in text:
        code = ord(char)
        if char in "\r\n\t" or (code >= 0x20 and code != 0x7F and not 0xD800 <= code < 0xE000):
            out.append(char)
        else:
            out.append(f"\\u{code:04X}" if code > 0xFF else f"\\x{code:02X}")
    return "".join(out)


def report_failure(error: RigError) -> None:
    say(f"error: {error}")
    if not isinstance(error, BootFailed):
        return
    command = console.last_command(error.serial)
    if command:
        say(f"the last command the shell started: {command}")
        if isinstance(error, BootTimeout) and command.startswith(probe.PROBE):
            say("the probe never returned: a provider whose PrintToBuffer does not return "
                "stops it there")
    if error.serial_tail:
        say("the serial console's last lines:")
        for line in error.serial_tail:
            print(f"  | {line}", file=sys.stderr)
    elif isinstance(error, BootTimeout):
        say("the serial console showed nothing")


def main(argv: list[str]) -> int:
    options = parse(argv)
    arch = ARCHES[options.arch]
    build_dir = options.build_dir
    try:
        probe_file = probe_image(build_dir, arch)
        if not probe_file.is_file():
            raise RigError(f"the probe is not built: {probe_file} (run ./brisel build)")
        provider = None
        if not options.no_provider:
            provider = options.provider or provider_image(build_dir, arch, "Sample")
            check_provider(build_dir, arch, provider)
        for arg in options.probe_args:
            probe.shell_word(arg)
        for target in (options.disk, options.serial_log):
            if target is not None and not target.resolve().parent.is_dir():
                raise BadInput(f"no such directory for {target}")
        if options.disk is not None:
            write_disk(options.disk, arch, probe_file, provider, options.probe_args)
            say(f"wrote {options.disk}: {probe.PROBE}"
                + (f", {probe.PROVIDER} (from {provider.name})" if provider else "")
                + ", startup.nsh")
            return 0

        # Before the files themselves: the default ones missing means a package missing.
        if lacking := firmware.missing(arch, options.code, options.vars):
            raise RigError(lacking)
        code = firmware.check_file(options.code or arch.code, "firmware code file")
        vars = firmware.check_file(options.vars or arch.vars, "firmware variable store")
        messages = {"countdown": "shell countdown" + ("" if options.no_key else ": key sent"),
                    "shell": "shell started the script: "
                             + (f"loading {provider.name}, " if provider else "")
                             + f"running {probe.PROBE}",
                    "stalled": "the firmware stalled in its own start-up: booting it again",
                    "exit": "powered off"}

        def progress(event: str, at: float) -> None:
            if event in messages:
                say(f"{messages[event]} ({at:.1f} s)")

        def boot(**start) -> probe.ProbeBoot:
            return probe.run(arch, probe_file, provider, [probe.Launch(options.probe_args)],
                             connect=options.provider is not None, code=code,
                             timeout=options.timeout, send_key=not options.no_key,
                             progress=progress, serial_log=options.serial_log, **start)

        say(f"booting {arch.name.upper()} firmware {code.name} under {arch.qemu}")
        if options.no_key:
            # The countdown is the firmware's own boot: the store as it is, from cold.
            result = boot(vars=vars)
        else:
            result = machine_state.run(machine_state.Firmware.of(arch, code, vars), boot, say,
                                       options.timeout, fresh=options.fresh)
    except KeyboardInterrupt:
        say("interrupted")
        return EXIT_INTERRUPTED
    except BadInput as error:
        say(f"error: {error}")
        return EXIT_BAD_INPUT
    except RigError as error:
        report_failure(error)
        return EXIT_BOOT_FAILED
    except console.BadFile as error:
        say(f"error: the shell's output file does not read as UCS-2 text: {error}")
        return EXIT_BOOT_FAILED

    run = result.results[0]
    if run.output is None or run.status is None:
        say("error: the shell left no output or status file for the probe")
        return EXIT_BOOT_FAILED
    failed_load = provider is not None and (
        result.provider_status is None or console.is_error(result.provider_status, arch.uintn_bits))
    if failed_load:
        status = ("unknown" if result.provider_status is None
                  else console.describe_status(result.provider_status, arch.uintn_bits))
        say(f"error: the shell could not load {provider}: status {status}; the probe ran "
            "without it")
    text = run.text()
    sys.stdout.write(printable(text))
    if text and not text.endswith("\n"):
        sys.stdout.write("\n")
        say("note: the probe's output does not end with a line end")
    sys.stdout.write(f"status: {console.describe_status(run.status, arch.uintn_bits)}\n")
    sys.stdout.flush()
    return EXIT_BOOT_FAILED if failed_load else 0


if __name__ == "__main__":
    firmware.stop_on_signals()
    sys.exit(main(sys.argv[1:]))

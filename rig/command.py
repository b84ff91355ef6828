"""What the commands that boot share: their options, the boot inputs checked before any
boot, a failure turned into its message and exit status, and the result printed. Each
command (rig/commands/run.py, check.py, lava.py) is a file on top of it."""
import argparse
import math
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, TypeVar

from rig import cache, console, early, junit
from rig.faults import gdb, places, symbols
from rig.machine import flash, machine_state, probe, uboot
from rig.arch import ARCHES, Arch, images, provider_image
from rig.errors import BadInput, BootCrashed, BootFailed, BootTimeout, RigError
from rig.paths import check_file, replace_whole

T = TypeVar("T")

# The commands' exit statuses, in one table from best to worst: several providers' worst is
# the check command's. 0 is also the run command's success.
EXIT_CONFORMANT = 0
EXIT_NOT_CONFORMANT = 3
EXIT_BOOT_FAILED = 1          # no verdict: the boot failed
EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = early.EXIT_INTERRUPTED
EXIT_ORDER = (EXIT_CONFORMANT, EXIT_NOT_CONFORMANT, EXIT_BOOT_FAILED, EXIT_BAD_INPUT,
              EXIT_INTERRUPTED)


def worst_status(statuses: list[int]) -> int:
    """The worst of the statuses, always one in the table: one not in it (a check killed by
    a signal, say) is a failed boot."""
    listed = (status if status in EXIT_ORDER else EXIT_BOOT_FAILED for status in statuses)
    return max(listed, key=EXIT_ORDER.index)

# --firmware: the distribution's EDK II build, or U-Boot (rig/machine/uboot.py).
OVMF = "ovmf"

# The firmware's start-up under emulation here takes about this long; a time limit below it
# cannot see the shell.
STARTUP_SECONDS = 5
# The longest time limit taken: beyond it the machine's own timers overflow.
MAX_SECONDS = 1e6
# How long a FIFO named as the serial log may keep the log waiting for its reader.
SERIAL_LOG_SECONDS = 10.0


# The errors the command said and the result it printed, for its JUnit report; a failed
# boot's whole report, and the place and dump of its fault.
said_errors: list[str] = []
printed: list[str] = []
reported: list[str] = []
reported_fault: dict[str, object] = {}


# --quiet: the result, warnings and errors alone, none of the progress.
quiet = False


def say(message: str) -> None:
    if message.startswith("error: "):
        said_errors.append(message[len("error: "):])
    elif quiet and not message.startswith("warning: "):
        return
    print(f"brisel: {message}", file=sys.stderr, flush=True)


def be_quiet(options: argparse.Namespace) -> None:
    global quiet
    quiet = options.quiet


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text!r}")
    if value > MAX_SECONDS:
        raise argparse.ArgumentTypeError(f"at most {MAX_SECONDS:.0f} seconds: {text!r}")
    return value


def add_firmware_options(parser: argparse.ArgumentParser, several: bool = False) -> None:
    """The options that say which firmware boots with which provider, shared by the
    commands that boot; `several` takes --provider more than once."""
    parser.add_argument("--build-dir", type=Path, required=True, help=argparse.SUPPRESS)
    parser.add_argument("--quiet", action="store_true",
                        help="print only the result, warnings and errors, none of the "
                             "boot's progress")
    parser.add_argument("--arch", choices=sorted(ARCHES), default="ia32",
                        help="firmware architecture (default ia32)")
    parser.add_argument("--firmware", choices=(OVMF, uboot.NAME), default=OVMF,
                        help=f"{OVMF}: the distribution's EDK II build (OVMF or AAVMF, the "
                             f"default); {uboot.NAME}: its U-Boot for the architecture's QEMU "
                             "board, with the UEFI Shell taken from the EDK II build")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--provider", type=Path, metavar="FILE",
                       action="append" if several else "store",
                       help="your Print9 provider: a boot-service or runtime driver for the "
                            "architecture (PE32 for ia32 and arm, PE32+ for x64 and "
                            "aarch64), loaded as the shell's `load` does, drivers connected "
                            "afterwards where the image names a driver binding, a device "
                            "path or a block or disk I/O protocol, else with `load -nc` "
                            "(default: the sample provider, which installs its protocol at "
                            "entry and is loaded with `load -nc`)"
                            + ("; given again, or as a folder of .efi files, checks each "
                               "side by side" if several else ""))
    which.add_argument("--no-provider", action="store_true", help="load no provider")
    parser.add_argument("--code", type=Path, metavar="FILE",
                        help="firmware code file (default: the distribution's build for "
                             "the architecture, OVMF or AAVMF)")
    parser.add_argument("--vars", type=Path, metavar="FILE",
                        help="firmware variable store; a copy is used, the file is never "
                             "written")
    parser.add_argument("--timeout", type=seconds, default=60.0, metavar="SECONDS",
                        help="time limit for the whole boot (default 60)")
    parser.add_argument("--fresh", action="store_true",
                        help="boot the firmware fully instead of restoring the machine "
                             "saved at its shell prompt")
    parser.add_argument("--junit", type=Path, metavar="FILE",
                        help="also write the result as a JUnit XML report to FILE, one "
                             "testsuite per provider and architecture (GitLab, Jenkins and "
                             "GitHub read it); written when there is a result or a failed "
                             "boot, not for bad input")
    parser.add_argument("--symbols", type=Path, metavar="FILE",
                        help="the provider with its debug information (DWARF), when the "
                             "file loaded has none: a crash or a hang in it is named by "
                             "function and line")
    parser.add_argument("--gdb", action="store_true",
                        help="stop once the provider is loaded, start the machine's gdbstub "
                             "on 127.0.0.1 and print the gdb-multiarch command that attaches "
                             "to it; the run goes on when the debugger continues. No time "
                             "limit applies then")


# The PE checker built without sanitizers: the tests run the sanitized one.
PECHECK = "tools/pecheck/pecheck-unsanitized"
# pecheck's status for an image of the asked kind that breaks a rule of strict firmware.
PECHECK_RULE_BROKEN = 3
# What pecheck says of a section placed over the headers: a debug copy given to load.
PECHECK_OVER_HEADERS = "lies over the headers"


def check_provider(build_dir: Path, arch: Arch, provider: Path) -> None:
    """Refuses anything but a driver for this firmware, before any boot: `load` would only
    say "not an image" and the probe would then report the protocol missing."""
    check_file(provider, "provider")
    pecheck = build_dir / PECHECK
    if not os.access(pecheck, os.X_OK):
        raise RigError(f"the PE checker is not built: {pecheck} (run ./brisel build)")
    # Absolute, so that a name starting with "-" is never read as an option; its messages
    # name the file in whatever bytes its name has.
    result = subprocess.run([str(pecheck), "--machine", arch.name, "--subsystem", "driver",
                             os.path.abspath(provider)], capture_output=True)
    said = (result.stdout + result.stderr).decode(errors="replace")
    found = "\n".join(f"  {line}" for line in said.strip().splitlines())
    if result.returncode == PECHECK_RULE_BROKEN:
        # A driver all the same: this firmware loads it, stricter firmware would not.
        say(f"warning: {provider} breaks load rules that strict firmware enforces:\n{found}")
    elif result.returncode:
        advice = ""
        if PECHECK_OVER_HEADERS in said:
            advice = ("\n  a copy kept for its debug information is given with --symbols, the "
                      "image itself with --provider")
        raise BadInput(f"{provider} is not a {pe_format(arch)} {arch.name.upper()} "
                       f"driver this firmware can load:\n{found}{advice}")
    elif notes := [line.split(": note: ", 1)[1] for line in said.splitlines() if ": note: " in line]:
        say(f"note: {provider} " + "; ".join(notes))


def subject(provider: Path | None, given: bool) -> str:
    """The provider as reports name it: its path as the user gave it, so that two files of
    one name in two folders never read as one; the sample the rig picked, by its name."""
    if provider is None:
        return "no provider"
    return str(provider) if given else provider.name


def pe_format(arch: Arch) -> str:
    return "PE32+" if arch.uintn_bits == 64 else "PE32"


@dataclass
class BootSetup:
    """What a boot is made of, every file checked: the application, the provider (None for
    none), the flash files."""
    arch: Arch
    application: Path
    provider: Path | None
    code: Path
    vars: Path | None               # None: the firmware keeps no variable store (U-Boot)
    timeout: float
    shell: bytes | None = None      # the UEFI Shell for firmware that has none (U-Boot)
    symbols: Path | None = None     # the provider's copy with its debug information

    @property
    def checked(self) -> flash.Checked:
        """The flash files as resolve_firmware checked them, for the boot to take as they
        are (a setup made for a disk alone has them unchecked: it boots nothing)."""
        return flash.Checked(self.code, self.vars)

    def inputs(self) -> dict[str, Path]:
        """The user's files by what they are: nothing may write over them."""
        named = {"provider": self.provider, "firmware code file": self.code,
                 "firmware variable store": self.vars, "symbols file": self.symbols}
        return {what: path for what, path in named.items() if path is not None}


def resolve_firmware(options: argparse.Namespace, application: Path,
                     boots: bool = True) -> BootSetup:
    """Checks the options' files before any boot. `boots` False skips the flash files, for
    a command that only writes a disk."""
    arch = ARCHES[options.arch]
    provider = None
    if not options.no_provider:
        provider = options.provider or provider_image(options.build_dir, arch, "Sample")
        check_provider(options.build_dir, arch, provider)
    code = options.code or arch.code
    vars = options.vars or arch.vars
    if getattr(options, "symbols", None) is not None:
        check_file(options.symbols, "symbols file")
    if getattr(options, "gdb", False):
        if not boots:
            raise BadInput("--gdb hands a booting machine to a debugger; --disk boots none")
        if shutil.which(gdb.DEBUGGER) is None:
            raise RigError(f"--gdb: {gdb.DEBUGGER} is not installed (Debian package "
                           f"{gdb.DEBUGGER_PACKAGE})")
    if boots:
        # The saved machines' folder, or U-Boot's shell's: a setting to fix before any boot.
        cache.check_folder(cache.cache_folder())
    if getattr(options, "firmware", OVMF) == uboot.NAME:
        board, code, shell = uboot.resolve(arch, options.code, options.vars, boots,
                                           options.build_dir / PECHECK, say)
        return BootSetup(board, application, provider, code, None, options.timeout, shell,
                         getattr(options, "symbols", None))
    if boots:
        # Before the files themselves: the default ones missing means a package missing.
        if lacking := flash.missing(arch, options.code, options.vars):
            raise RigError(lacking)
        check_file(code, "firmware code file")
        check_file(vars, "firmware variable store")
        flash.check_flash(arch, code, vars)
        full_boot = options.fresh or getattr(options, "no_key", False)
        if full_boot and options.timeout < STARTUP_SECONDS:
            say(f"note: --timeout {options.timeout:g} is less than the firmware's own start-up "
                f"takes here (about {STARTUP_SECONDS} s): the boot will most likely run out")
    return BootSetup(arch, application, provider, code, vars, options.timeout,
                     symbols=getattr(options, "symbols", None))


def connects(options: argparse.Namespace, setup: BootSetup) -> bool:
    """Whether the provider is loaded as the shell's bare `load` does, every driver connected
    afterwards: the user's own, unless its image holds nothing a driver binds to."""
    return options.provider is not None and probe.may_bind(setup.provider)


def progress_messages(setup: BootSetup, running: str, key: bool = True):
    """The progress callback of a boot: each step on stderr with its time since QEMU
    started."""
    provider = setup.provider
    messages = {"countdown": "shell countdown" + (": key sent" if key else ""),
                "shell": "shell started the script: "
                         + (f"loading {provider.name}, " if provider else "")
                         + f"running {running}",
                "stalled": "the firmware stalled in its own start-up: booting it again",
                "crash": "the firmware stopped on a processor exception",
                "exit": "powered off"}

    def progress(event: str, at: float) -> None:
        if event in messages:
            say(f"{messages[event]} ({at:.1f} s)")
    return progress


def onlooker(options: argparse.Namespace, setup: BootSetup, application: str,
             others: dict[str, Path] | None = None) -> places.Places:
    """What names the place of a crash or a hang, and with --gdb hands the machine to a
    debugger. `others` are further images on the disk by their names there."""
    images = places.our_images(setup.application, application, setup.provider,
                               options.symbols, probe.PROVIDER, say)
    images += [places.Image(name, name, symbols.symbols_of(path, warn=say), path)
               for name, path in (others or {}).items()]
    if options.gdb:
        return gdb.Session(setup.arch, images, application, say)
    return places.Places(setup.arch, images, application)


def boot_firmware(setup: BootSetup, boot: Callable[..., T], fresh: bool = False,
                  cold: bool = False) -> T:
    """`boot(**options)`, options of firmware.boot: on the machine saved at the shell prompt,
    made first when there is none; with `fresh` a full boot from a store that has booted
    once; with `cold` a full boot from the chosen store as it is."""
    if setup.shell is not None:
        # U-Boot reaches its shell in well under a second: a saved machine would gain nothing.
        return boot(vars=None, via=uboot.Start(setup.arch, setup.shell, delay=cold))
    if cold:
        return boot(vars=setup.vars)
    return machine_state.run(machine_state.SavedMachine.of(setup.arch, setup.code, setup.vars),
                             boot, say, setup.timeout, fresh=fresh)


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


def starts(command: str, application: str) -> bool:
    """The command line starts `application`, directly or through the harness."""
    return command.startswith(application) or command.startswith(probe.HARNESS)


def crash_stage(command: str | None, application: str) -> str:
    """What was running when the firmware crashed, from the last command the shell echoed."""
    if command is None:
        return "in the firmware's own start-up, before its shell ran any command"
    if command.startswith("load"):
        return "while the provider's driver entry ran (the shell's `load`)"
    if starts(command, application):
        return f"while {application} or the provider it called ran"
    return f"while the shell ran `{command}`"


def report_failure(error: RigError, application: str = probe.PROBE) -> None:
    """Says what went wrong on stderr; every line of it also goes to `reported`, and the
    place and the dump of a fault to `reported_fault`, for the reports."""
    def tell(message: str) -> None:
        say(message)
        reported.append(message)

    def quote(lines: list[str]) -> None:
        for line in lines:
            print(f"  | {line}", file=sys.stderr)
            reported.append(f"  | {line}")

    if isinstance(error, BootCrashed):
        command = console.last_command(error.serial)
        tell(f"error: the firmware crashed {crash_stage(command, application)}: it stopped on "
             "a processor exception, and this is all it printed of it:")
        quote(error.dump)
        reported_fault["dump"] = list(error.dump)
        if error.found is not None:
            tell(f"crashed {error.found.text}")
            reported_fault["place"] = f"crashed {error.found.text}"
        return
    tell(f"error: {error}")
    if not isinstance(error, BootFailed):
        return
    command = console.last_command(error.serial)
    if command:
        tell(f"the last command the shell started: {command}")
        if isinstance(error, BootTimeout) and starts(command, application):
            tell(f"{application} never returned: a provider whose PrintToBuffer does not "
                 "return stops it there")
    if isinstance(error, BootTimeout) and error.found is not None:
        tell(f"it spins {error.found.text}")
        reported_fault["place"] = f"it spins {error.found.text}"
    if error.serial_tail:
        tell("the serial console's last lines:")
        quote(error.serial_tail)
    elif isinstance(error, BootTimeout):
        tell("the serial console showed nothing")


def failure_status(error: BaseException, application: str) -> int:
    """Says what went wrong, once; the exit status it means."""
    if isinstance(error, KeyboardInterrupt):
        say("interrupted")
        return EXIT_INTERRUPTED
    if isinstance(error, BadInput):
        say(f"error: {error}")
        return EXIT_BAD_INPUT
    if isinstance(error, RigError):
        report_failure(error, application)
    elif isinstance(error, console.BadFile):
        say(f"error: a file the shell wrote does not read as UCS-2 text: {error}")
    else:
        # Whatever the machine itself refused: a full disk, a folder we may not enter.
        where = f": {error.filename}" if error.filename else ""
        say(f"error: {error.strerror or error}{where}")
    return EXIT_BOOT_FAILED


def write_serial_log(path: Path | None, serial: bytes | None,
                     patience: float = SERIAL_LOG_SECONDS) -> bool:
    """Keeps the serial console where the user asked; False (said on stderr) when it could
    not be written. Runs once the result is safe: it can no longer cost the boot's result.
    A FIFO gets the log only while something reads it, for at most `patience` seconds."""
    if path is None or serial is None:
        return True
    try:
        replace_whole(path, serial, patience=patience)
        return True
    except OSError as error:
        say(f"error: cannot write the serial log {path}: {error.strerror or error}")
        return False


def write_junit(path: Path | None, suites: list[junit.Suite], command: str) -> bool:
    """The JUnit report where the user asked; False (said on stderr) when it could not be
    written."""
    if path is None:
        return True
    try:
        junit.write(path, suites, f"brisel {command}")
        return True
    except RigError as error:
        say(f"error: {error}")
        return False


def load_failure(result: probe.ProbeBoot, arch: Arch, provider: Path) -> str | None:
    """Why the provider did not load, in the shell's status and the firmware's own words;
    None when it loaded. Any status but success is a failed load: the shell's `load` of a
    driver whose entry failed, or that the firmware refused, sets a shell status (its device
    error, 7, here)."""
    if result.provider_status == 0:
        return None
    status = ("none" if result.provider_status is None
              else console.describe_shell_status(result.provider_status, arch.uintn_bits))
    said = probe.load_said(result.boot.serial)
    words = f"; the firmware said: {' / '.join(said)}" if said else ""
    return f"the provider {provider} did not load: `load` returned {status}{words}"


def print_result(text: str) -> bool:
    """Writes the result to stdout; False (said on stderr) when nothing reads it any more
    (`./brisel run | head -0`), with Python kept from failing again on its final flush."""
    printed.append(text)
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
        return True
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        say("error: the output closed before the result was written")
        return False


def built_images(build_dir: Path) -> dict[str, Path]:
    """The tool's own images, every architecture's, by what they are: no output may
    replace one (a probe written over fails every later run)."""
    found = {}
    for arch in ARCHES.values():
        try:
            listed = images(build_dir, arch)
        except RigError:
            continue   # an architecture not built has nothing to lose
        found.update({f"tool's own {arch.name} image {name}": path
                      for name, (_, path) in listed.items()})
    return found

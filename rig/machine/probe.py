"""The probe's scenarios on the firmware: an optional provider loaded first, then one or
more launches of the probe, each read back exactly."""
import re
import secrets
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from rig import console
from rig.arch import HARNESS_FILE, PROBE_FILE, Arch
from rig.errors import BadInput
from rig.machine import firmware
from rig.machine.watch import SerialWatch
from rig.paths import check_file
from rig.shell import harness
from rig.shell.scripts import PROVIDER, shown_status, shown_statuses

PROBE, HARNESS = PROBE_FILE, HARNESS_FILE
# The shell reads at most this many characters of a startup.nsh line and drops the rest,
# the probe's output redirection with it (the same on IA32, X64 and AArch64 here).
SHELL_LINE_LIMIT = 7999


@dataclass(frozen=True)
class Launch:
    args: tuple[str, ...] = ()
    # To the console (the serial log) instead of a file: what a launch that never returns
    # printed is only seen there, since the shell writes its redirection file on return.
    console: bool = False


@dataclass
class Result:
    output: bytes | None    # the console text as UTF-16LE code units, BOM removed
    status: int | None      # the image's status as the shell saw it (or the harness, below)
    # Started through the harness: harness.RETURNED (its entry returned), EXITED (another
    # image ended it with gBS->Exit; `status` is what that passed), UNSTARTED (it could not
    # be loaded; `status` says why), or None when the harness told nothing.
    ended: str | None = None
    arguments: list[str] | None = None   # the command line's arguments, as the image got them

    def text(self) -> str | None:
        return None if self.output is None else self.output.decode("utf-16-le", "surrogatepass")


@dataclass
class ProbeBoot:
    boot: firmware.Boot
    provider_status: int | None
    results: list[Result]


_PLAIN = re.compile(r"[A-Za-z0-9_.:\\/+=,@-]+")


def shell_word(arg: str) -> str:
    """One argument as the UEFI Shell reads it back: quoted when it has spaces, with the
    shell's own specials (^ " % > < | #) escaped by ^. The shell looks for its redirections
    taking any quote right after a ^ as escaped, so an escaped ^ never stands before a quote:
    a trailing run of them goes after the closing one (the shell joins "a b"^^ into a b^)."""
    if any(not (" " <= c <= "~") for c in arg):
        raise BadInput(f"argument {arg!r}: only printable ASCII can be typed into startup.nsh")
    if _PLAIN.fullmatch(arg):
        return arg
    body = arg.rstrip("^")
    carets = "^^" * (len(arg) - len(body))
    if arg and not body:
        return carets
    escaped = re.sub(r'([\^"%><|#])', r"^\1", body)
    return f'"{escaped}"{carets}'


def command(args: tuple[str, ...], application: str = PROBE, tag: str | None = None) -> str:
    """The command line that starts `application` with `args`; with `tag`, through the
    harness, which reports on its standard error under that tag."""
    start = [application] if tag is None else [HARNESS, tag, application]
    return " ".join([*start, *map(shell_word, args)])


# The harness's tag: fresh for every boot, so nothing the harness did not write reads as its.
TAG_BYTES = 4


def new_tag() -> str:
    return f"brisel-{secrets.token_hex(TAG_BYTES)}"


def check_args(args: tuple[str, ...], application: str = PROBE, harness: bool = False) -> None:
    """Refuses arguments that cannot reach the application as given: characters startup.nsh
    cannot carry, or a command line longer than the shell reads."""
    tag = "x" * len(new_tag()) if harness else None
    line = command(args, application, tag) + redirect(1, harness)
    if len(line) > SHELL_LINE_LIMIT:
        raise BadInput(f"the probe's arguments make a shell command line of {len(line)} "
                       f"characters; the shell reads at most {SHELL_LINE_LIMIT} of a "
                       "startup.nsh line")


def redirect(number: int, harness: bool = False) -> str:
    return f" > out{number}.txt" + (f" 2> {harness_file(number)}" if harness else "")


def harness_file(number: int) -> str:
    return f"harness{number}.txt"


def harness_report(data: bytes | None, tag: str) -> tuple[str | None, int | None, list[str]]:
    """What the harness wrote under `tag` (the image's own standard error shares the file):
    how the image ended, its status, its arguments. The end is None when the harness did not
    get to tell it."""
    if data is None:
        return None, None, []
    try:
        lines = console.ucs2_text(data).split("\r\n")
    except console.BadFile:
        return None, None, []
    ours = [line[len(tag) + 1:] for line in lines if line.startswith(tag + " ")]
    arguments = [line[len(harness.ARGUMENT) + 1:] for line in ours
                 if line.startswith(harness.ARGUMENT + " ")]
    if ours:
        kind, _, value = ours[-1].partition(" ")
        if kind in harness.ENDS and re.fullmatch(r"0x[0-9A-F]{16}", value):
            return kind, int(value, 16), arguments
    return None, None, arguments


def load_said(serial: bytes) -> list[str]:
    """What the shell printed while it ran `load` for the provider: the firmware's own words
    on why a driver did not load ("Image ... error in StartImage: Unsupported")."""
    lines = [line for line in console.serial_lines(serial) if line.strip()]
    said = []
    for number, line in enumerate(lines):
        typed = console.prompt_command(line)
        if typed is not None and typed.startswith("load") and typed.endswith(PROVIDER):
            for after in lines[number + 1:]:
                if console.prompt_command(after) is not None:
                    break
                said.append(after.strip())
            break
    return said


# The last eight bytes of the GUIDs of what a driver binds to: a driver binding (a provider
# that installs its record from its Start()), a device path or a block I/O (these two share
# theirs with a few other protocols of the same age), a disk I/O. A GUID is a constant in
# the image (one that code builds piece by piece on the stack would not be seen).
BOUND_GUID_TAILS = tuple(map(bytes.fromhex, ("A5C00C09261E9F71", "8E3900A0C969723B",
                                             "8E4F00A0C969723B")))


def may_bind(provider: Path) -> bool:
    """Whether the provider's image can install anything a driver connects to: one that
    holds none of those GUIDs gives the connect after its `load` nothing of its own."""
    data = provider.read_bytes()
    return any(tail in data for tail in BOUND_GUID_TAILS)


def script(provider: bool, launches: list[Launch], tag: str, connect: bool = False,
           application: str = PROBE, harness: bool = False, hold: bool = False) -> list[str]:
    """`connect` loads the provider as a bare `load` does, connecting every driver to every
    controller afterwards (a quarter of a second here): a provider that installs its record
    from a Driver Binding Start() needs that (may_bind). Ours install theirs at entry.
    `application` is the name of the image each launch starts; with `harness`, each starts
    through the harness, which reports under `tag`. Every status shows on the console under
    `tag` too. `hold` waits for a key before the first launch (the shell's `pause`), for a
    debugger to attach."""
    lines = ["fs0:"]
    if provider:
        # A driver that fails to load leaves the script running: its status tells.
        load = "load" if connect else "load -nc"
        lines += [f"{load} fs0:\\{PROVIDER}", shown_status(tag, "load")]
    if hold:
        lines.append("pause")
    for number, launch in enumerate(launches, 1):
        to = "" if launch.console else redirect(number, harness)
        lines += [command(launch.args, application, tag if harness else None) + to,
                  shown_status(tag, f"st{number}")]
    return lines


class AfterStart:
    """A quiet rule of the boot's that holds only once the harness has said on the serial
    port that it started its image: the shell's parsing of a long command line between its
    echo and the start (seconds for thousands of characters) is none of the image's time."""

    def __init__(self, quiet: Callable[[SerialWatch], float | None], tag: str):
        self._quiet = quiet
        self._started_line = f"{tag} {harness.STARTED}"
        self._read = 0       # complete lines of the console read so far
        self._echoed = 0     # the harness's command lines the shell echoed
        self._started = 0    # and the starts it said

    def __call__(self, seen: SerialWatch) -> float | None:
        for line in seen.lines[self._read:]:
            command = console.prompt_command(line)
            if command is not None:
                self._echoed += command.startswith(HARNESS)
            elif line.strip() == self._started_line:
                self._started += 1
        self._read = len(seen.lines)
        return self._quiet(seen) if self._started >= self._echoed else None


def run(arch: Arch, probe: Path, provider: Path | None, launches: list[Launch], *,
        boot_file: bool = False, connect: bool = False, application: str = PROBE,
        harness: Path | None = None, hold: bool = False, serial_start: bool = False,
        progress: Callable[[str, float], None] | None = None, **boot_options) -> ProbeBoot:
    """Boots once and runs the launches in order. With `boot_file` the probe is also the
    disk's removable-media boot file, which the firmware starts before its shell. The image
    `probe` goes on the disk as `application`: the probe, or another application run the
    same way. With `harness` (the harness image) each launch that goes to a file starts
    through it, and its result tells how the application ended; with `serial_start` too
    (firmware with a serial I/O protocol: EDK II's, not U-Boot's), the boot's `quiet` rule
    holds for a launch only once the harness said it started it."""
    what = "probe image" if application == PROBE else f"{application} image"
    files: dict[str, bytes | Path] = {application: check_file(probe, what)}
    tag = new_tag()
    if harness is not None:
        files[HARNESS] = check_file(harness, "harness image")
    if provider is not None:
        files[PROVIDER] = check_file(provider, "provider")
    if boot_file:
        files[f"EFI/BOOT/{arch.boot_file}"] = probe
    read_back = []
    for number in range(1, len(launches) + 1):
        read_back += [f"out{number}.txt"] + ([harness_file(number)] if harness is not None else [])
    if serial_start and harness is not None and boot_options.get("quiet") is not None:
        boot_options["quiet"] = AfterStart(boot_options["quiet"], tag)
    boot = firmware.boot(arch, firmware.BootRequest(
        files=files, script=script(provider is not None, launches, tag, connect, application,
                                   harness is not None, hold),
        read_back=read_back, progress=progress, **boot_options))
    statuses = shown_statuses(boot.serial, tag)
    results = []
    for number in range(1, len(launches) + 1):
        output = boot.files[f"out{number}.txt"]
        result = Result(None if output is None else console.ucs2_body(output),
                        statuses.get(f"st{number}"))
        if harness is not None and not launches[number - 1].console:
            ended, reported, result.arguments = harness_report(boot.files[harness_file(number)], tag)
            if ended is not None:
                # The shell's status is the harness's own; the image's is in the report.
                result.ended, result.status = ended, reported
        results.append(result)
    return ProbeBoot(boot, statuses.get("load"), results)

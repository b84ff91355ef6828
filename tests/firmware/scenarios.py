"""The probe's scenarios on the real firmware, each from a pristine machine:

    scenarios.py --build-dir BUILD --arch ARCH NAME

The same scenarios on every architecture. Most restore the machine saved at the shell
prompt (making it first when the cache has none); those marked FULL_BOOT boot the firmware
fully, from the variable store that has booted once: the ones a saved machine cannot serve,
and one it could, so that both ways stay tied. Console text is compared as the exact UTF-16LE
code units the shell wrote to its file. A machine without the architecture's QEMU or firmware
skips (exit 77), saying what it lacks."""
import sys

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True

import re  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig import console  # noqa: E402
from rig.faults import places  # noqa: E402
from rig.arch import Arch, harness_image, probe_image, provider_image  # noqa: E402
from rig.errors import BootCrashed, OutputQuiet  # noqa: E402
from rig.machine import firmware, machine_state, probe  # noqa: E402
import launch  # noqa: E402
import scenario  # noqa: E402
from outcome import Failure  # noqa: E402

NOT_FOUND = "Can't find Print9Protocol.\r\n"
FOUND = "Find Print9Protocol.\r\n"


# Each boot's time limit, as the run command's default.
TIMEOUT = 60.0


def say(message: str) -> None:
    print(f"  {message}", file=sys.stderr, flush=True)


def saved(arch: Arch) -> machine_state.SavedMachine:
    return machine_state.SavedMachine.of(arch, arch.code, arch.vars)


def booted_store(arch: Arch) -> Path:
    return machine_state.booted_store(saved(arch), say, TIMEOUT)


def on_machine(arch: Arch, boot, fresh: bool = False):
    """boot(**options) restored from the saved machine, or with `fresh` booted fully."""
    return machine_state.run(saved(arch), boot, say, TIMEOUT, fresh=fresh)


def ucs2(text: str) -> bytes:
    return text.encode("utf-16-le")


def expect_runs(arch: Arch, build: Path, provider: str | None, expected: str,
                launches: list[probe.Launch] = (probe.Launch(),), fresh: bool = False,
                harness: bool = False) -> None:
    """Each launch prints exactly `expected` and returns EFI_SUCCESS; with `harness`, each
    started through ProbeHarness.efi, as the run command starts it."""
    image = provider_image(build, arch, provider) if provider else None
    started_by = harness_image(build, arch) if harness else None
    result = on_machine(arch, lambda **options: probe.run(
        arch, probe_image(build, arch), image, list(launches), harness=started_by, **options), fresh)
    if image is not None and result.provider_status != 0:
        raise Failure(f"load {image.name}: status {result.provider_status}")
    for number, (launch, run) in enumerate(zip(launches, result.results), 1):
        what = f"run {number} ({probe.command(launch.args)})"
        if run.output != ucs2(expected):
            raise Failure(f"{what} printed {run.text()!r}, expected {expected!r}")
        if run.status != 0:
            raise Failure(f"{what} returned status {run.status:#x}, expected 0x0")


def sample(arch: Arch, build: Path) -> None:
    # A second run starts again from "12345678", and arguments change nothing.
    expect_runs(arch, build, "Sample", FOUND + "200\r\n",
                [probe.Launch(), probe.Launch(("-v", "two words", "200", "%d"))])


def byte_count(arch: Arch, build: Path) -> None:
    expect_runs(arch, build, "ByteCount", FOUND + "200\r\n")


def untouched(arch: Arch, build: Path) -> None:
    # A full boot that a saved machine could serve as well: the two ways stay tied.
    expect_runs(arch, build, "Untouched", FOUND + "12345678\r\n", fresh=True)


def table_checksum(arch: Arch, build: Path) -> None:
    # The harness puts its own Exit in the boot services table while the probe runs: the
    # table's checksum must hold all the same, as the provider sees it.
    expect_runs(arch, build, "ChecksTableCrc", FOUND + "200\r\n", harness=True)


def other_guid(arch: Arch, build: Path) -> None:
    expect_runs(arch, build, "OtherGuid", NOT_FOUND)


def null_interface(arch: Arch, build: Path) -> None:
    expect_runs(arch, build, "NullInterface", NOT_FOUND)


# The probe's second line follows its first within microseconds once the provider returns;
# this much quiet after the first means the provider never did, with room for a loaded machine.
HANG_QUIET = 3.0


def quiet_after_found(watch) -> float | None:
    last = next((line for line in reversed(watch.lines) if line.strip()), None)
    return HANG_QUIET if last == FOUND.strip() else None


def hang(arch: Arch, build: Path) -> None:
    # To the console: the shell writes a redirection file only when the command returns.
    try:
        result = on_machine(arch, lambda **options: probe.run(
            arch, probe_image(build, arch), provider_image(build, arch, "Hang"),
            [probe.Launch(console=True)], quiet=quiet_after_found, **options))
    except OutputQuiet as error:
        lines = console.serial_lines(error.serial)
        launched = [i for i, line in enumerate(lines) if line.endswith("> " + probe.PROBE)]
        if not launched:
            raise Failure(f"the shell never started the probe: {error.serial_tail}") from None
        after = [line for line in lines[launched[-1] + 1:] if line.strip()]
        if after != ["Find Print9Protocol."]:
            raise Failure(f"after the probe started the console showed {after!r}, "
                          "expected only 'Find Print9Protocol.'") from None
        return
    raise Failure(f"the boot finished: {result.results}")


FAKE_DUMP = ["!!!! IA32 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!",
             "EIP  - 000B0000, CS  - 00000010, EFLAGS - 00000246",
             "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!",
             "RIP  - 00000000000B0000, CS  - 0000000000000038",
             "Synchronous Exception at 0x0000000000000000",
             "!!!! Can't find image information. !!!!"]


def printed_after_launch(serial: bytes) -> list[str]:
    """The console's lines after the shell echoed the probe's command line."""
    lines = console.serial_lines(serial)
    launched = [i for i, line in enumerate(lines) if line.endswith("> " + probe.PROBE)]
    if not launched:
        raise Failure(f"the shell never started the probe: {console.tail(serial)}")
    return [line for line in lines[launched[-1] + 1:] if line.strip()]


def watched(arch: Arch) -> places.Places:
    """What watches the machine's own exceptions, as the commands have it."""
    return places.Places(arch, [], probe.PROBE)


def fake_crash(arch: Arch, build: Path) -> None:
    # A provider prints an exception dump on the console and returns: the boot goes on to
    # its end, the dump being text the firmware did not stop on.
    result = on_machine(arch, lambda **options: probe.run(
        arch, probe_image(build, arch), provider_image(build, arch, "FakesCrash"),
        [probe.Launch(console=True)], onlooker=watched(arch), **options))
    after = printed_after_launch(result.boot.serial)
    expected = ["Find Print9Protocol.", *FAKE_DUMP, "200"]
    if after[:len(expected)] != expected:
        raise Failure(f"after the probe started the console showed {after!r}, expected {expected!r}")
    if result.results[0].status != 0:
        raise Failure(f"the probe returned status {result.results[0].status}, expected 0x0")


def fake_crash_hang(arch: Arch, build: Path) -> None:
    # The dump, then a provider that spins on: the machine took no exception, so this is
    # the provider never returning.
    def quiet_after_dump(watch) -> float | None:
        last = next((line for line in reversed(watch.lines) if line.strip()), None)
        return HANG_QUIET if last == FAKE_DUMP[-1] else None
    try:
        result = on_machine(arch, lambda **options: probe.run(
            arch, probe_image(build, arch), provider_image(build, arch, "FakesCrashThenHangs"),
            [probe.Launch(console=True)], quiet=quiet_after_dump, onlooker=watched(arch), **options))
    except BootCrashed as error:
        raise Failure(f"a printed dump read as a crash: {error.dump}") from None
    except OutputQuiet as error:
        after = printed_after_launch(error.serial)
        if after != ["Find Print9Protocol.", *FAKE_DUMP]:
            raise Failure(f"after the probe started the console showed {after!r}") from None
        return
    raise Failure(f"the boot finished: {result.results}")


def boot_option(arch: Arch, build: Path) -> None:
    # Started by the boot manager there is no shell: the probe must fail at once, print
    # nothing, and the firmware go on to its shell, whose startup.nsh reaches its end.
    result = probe.run(arch, probe_image(build, arch), None, [], boot_file=True,
                       vars=booted_store(arch))
    lines = result.boot.lines
    failed = [re.match(r'BdsDxe: failed to start (Boot\w+) .*: (.+)$', line) for line in lines]
    failed = [m for m in failed if m]
    if not failed:
        raise Failure("no boot option failed to start:\n" + "\n".join(lines))
    option, status = failed[0].groups()
    started = [line for line in lines if line.startswith(f"BdsDxe: starting {option} ")]
    if not started or arch.disk_option not in started[0] or status == "Success":
        raise Failure(f"expected the disk's boot option {arch.disk_option!r} to fail, got {failed[0].group(0)!r}")
    printed = [line for line in lines if "Print9Protocol" in line]
    if printed:
        raise Failure(f"the probe printed {printed!r} without a shell")
    shell = [i for i, line in enumerate(lines) if "EFI Internal Shell" in line
             and line.startswith("BdsDxe: starting")]
    if not shell or shell[0] < lines.index(failed[0].group(0)):
        raise Failure("the firmware did not go on to its shell after the failed option")


def disk_image(arch: Arch, build: Path) -> None:
    # The image `brisel run --disk` writes finds its own volume: here it is fs1, behind a
    # disk whose startup.nsh calls it.
    with tempfile.TemporaryDirectory() as work:
        image = Path(work) / "brisel.img"
        launch.run([sys.executable, str(ROOT / "rig/commands/run.py"), "--build-dir", str(build),
                        "--arch", arch.name, "--disk", str(image), "--", "extra"], check=True)
        boot = firmware.boot(arch, firmware.BootRequest(
            files={}, script=["fs1:\\startup.nsh", "fs0:"], extra_disks=[image],
            vars=booted_store(arch)))
    lines = [line for line in boot.lines if line.strip()]
    expected = ["Find Print9Protocol.", "200", "Brisel.efi returned 0x0"]
    for start in range(len(lines)):
        if lines[start:start + len(expected)] == expected:
            return
    raise Failure(f"expected the lines {expected} on the console:\n" + "\n".join(lines))


# Each on every architecture.
ROWS = {name: scenario.Row(lambda build, arch, run=run: run(arch, build)) for name, run in {
    "sample": sample,
    "byte-count": byte_count,
    "untouched": untouched,
    "table-checksum": table_checksum,
    "other-guid": other_guid,
    "null-interface": null_interface,
    "hang": hang,
    "boot-option": boot_option,
    "disk-image": disk_image,
    "fake-crash": fake_crash,
    "fake-crash-hang": fake_crash_hang,
}.items()}


if __name__ == "__main__":
    sys.exit(scenario.main(ROWS))

"""Where a run's time goes, on each architecture, against the floor that the firmware's own
start-up sets:

    python3 rig/commands/bench.py --build-dir BUILD [--rounds N] [--arch ARCH ...]

Each round, on each architecture, in a cache folder of its own that starts empty:
  (a) QEMU start until the shell's countdown line ("Press ESC in 5 seconds ..."), from the
      distribution's variable store: the start-up floor of a full boot.
  (c) making the saved machine: on IA32 and X64 the one boot that makes the variable store
      that has booted once and saves the machine at its shell prompt; on AArch64 and ARM the
      store's own boot, then the boot that saves the machine.
  (b) the run command with a full boot (--fresh), whole, as a user starts it.
  (d) the run command answering from the saved machine, whole and phase by phase (the
      command's own moments, rig.phases), three times a round.
  (e) the check command answering from the saved machine, whole, three times a round.
  (h) the floor of an answer from the saved machine: QEMU restoring it, the key typed, the
      run's disk reconnected and a script of `reset -s` alone, three times a round.
  (i) the run command with --provider FILE from the saved machine, whole and phase by phase,
      and (j) the check command with it, whole, three times a round each, FILE a copy of the
      sample made afresh for every command, so nothing is known of it beforehand.
  (f), (g) the run and the check command on U-Boot's UEFI (--firmware u-boot, always a full
      boot), whole, three times a round, where this machine has U-Boot for the architecture.
The rig's own figures come from the rig's results, not from the run command's words: QEMU
start to power-off of (b)'s full boot and of (d)'s restore. Prints the medians side by side
and the ratios to (a) and to (h), and (d), (e), (i) and (j) against IA32's (a). A benchmark, not a test: nothing fails on a slow
machine."""
import sys

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from rig import cli, process  # noqa: E402
from rig.arch import ARCHES, Arch, probe_image, provider_image  # noqa: E402
from rig.machine import firmware, flash, machine_state, probe, shell_image, uboot, watch  # noqa: E402

TIMEOUT = 120.0
# The brisel script that started the bench (an installed one has no checkout around it),
# else the checkout's.
BRISEL = Path(os.environ.get("BRISEL_SCRIPT") or ROOT / "brisel")


def quietly(message: str) -> None:
    pass


def to_countdown(build: Path, arch: Arch) -> float:
    # The same disk as the run command's, so the firmware sees the same boot options.
    files = {probe.PROBE: probe_image(build, arch),
             probe.PROVIDER: provider_image(build, arch, "Sample")}
    boot = firmware.boot(arch, firmware.BootRequest(
        files=files, script=probe.script(True, [probe.Launch()], probe.new_tag()),
        until=watch.COUNTDOWN, timeout=TIMEOUT))
    return boot.events["until"]


def make_state(target: machine_state.SavedMachine) -> tuple[float, int]:
    began = time.monotonic()
    state = machine_state.saved_state(target, quietly, TIMEOUT)
    return time.monotonic() - began, machine_state.stored_size(state)


def rig_run(build: Path, target: machine_state.SavedMachine, fresh: bool) -> float:
    """QEMU start to power-off, as the rig reports it, of the run command's own boot."""
    arch = target.arch

    def boot(**start) -> probe.ProbeBoot:
        return probe.run(arch, probe_image(build, arch), provider_image(build, arch, "Sample"),
                         [probe.Launch()], code=target.code, timeout=TIMEOUT, **start)
    result = machine_state.run(target, boot, quietly, TIMEOUT, fresh=fresh)
    return result.boot.events["exit"]


# The run command's own moments (rig.phases), in the order they come: each phase of (d)
# ends at its moment, the first starts as the command is started, the last ends at its exit.
PHASES = [
    ("started", "the brisel script, Python's start"),
    ("imported", "the rig's imports"),
    ("qemu", "checks of the files, the disk made"),
    ("restored", "QEMU start, the state loaded"),
    ("shell", "the key typed, disk reconnected"),
    ("exit", "the run's script and probe, power-off"),
    ("end", "files read back, output, exit"),
]
# Runs of the command from the saved machine per round: each takes about half a second.
WARM_RUNS = 3


def run_command(build: Path, arch: Arch, cache: Path, *extra: str,
                command: str = "run") -> tuple[float, dict[str, float]]:
    """The command's whole time, and the time of each of its phases."""
    with tempfile.NamedTemporaryFile(prefix="brisel-phases-") as moments:
        began = time.monotonic()
        result = subprocess.run([str(BRISEL), command, "--arch", arch.name, *extra],
                                capture_output=True, text=True,
                                env=dict(os.environ, BRISEL_CACHE_DIR=str(cache),
                                         BRISEL_BUILD_DIR=str(build),
                                         BRISEL_PHASES_FILE=moments.name))
        ended = time.monotonic()
        if result.returncode:
            raise SystemExit(f"{command} command failed:\n{result.stderr}")
        try:
            seen = json.loads(Path(moments.name).read_text() or "{}")
        except ValueError:
            seen = {}
    seen["end"] = ended
    phases, last = {}, began
    for name, _ in PHASES:
        if name in seen:
            phases[name] = seen[name] - last
            last = seen[name]
    return ended - began, phases


def fresh_provider(build: Path, arch: Arch, folder: Path) -> Path:
    """A copy of the sample under a new name: a file no earlier command has seen."""
    copy = Path(tempfile.mkdtemp(dir=folder)) / "Provider.efi"
    copy.write_bytes(provider_image(build, arch, "Sample").read_bytes())
    return copy


ROWS = [
    ("a", "(a) QEMU start to the shell's countdown"),
    ("b", "(b) run command, full boot (--fresh)"),
    ("b rig", "    its boot, QEMU start to power-off"),
    ("c", "(c) making the saved machine"),
    ("d", "(d) run command, from the saved machine"),
    *((f"d {name}", f"    {label}") for name, label in PHASES),
    ("d rig", "    its restore, QEMU start to power-off"),
    ("e", "(e) check command, from the saved machine"),
    ("h", "(h) restore floor: key, reconnect, reset -s"),
    ("i", "(i) run --provider FILE, saved machine"),
    *((f"i {name}", f"    {label}") for name, label in PHASES),
    ("j", "(j) check --provider FILE, saved machine"),
    ("f", "(f) run command, U-Boot"),
    ("g", "(g) check command, U-Boot"),
]


def make_parser() -> argparse.ArgumentParser:
    parser = cli.command_parser("bench", __doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", type=Path, required=True, help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--arch", choices=sorted(ARCHES), action="append",
                        help="an architecture to measure (default: every one this machine has)")
    return parser


def parse(argv: list[str]) -> argparse.Namespace:
    return make_parser().parse_args(argv)


def main() -> int:
    options = parse(sys.argv[1:])
    arches = [ARCHES[name] for name in options.arch or ARCHES if not flash.missing(ARCHES[name])]
    build = options.build_dir.resolve()
    process.stop_on_signals()

    figures: dict[str, dict[str, list[float]]] = {arch.name: {} for arch in arches}
    sizes: dict[str, int] = {}
    for number in range(1, options.rounds + 1):
        for arch in arches:
            seen = figures[arch.name]

            def add(name: str, value: float) -> None:
                seen.setdefault(name, []).append(value)

            with tempfile.TemporaryDirectory(prefix="brisel-bench-") as cache:
                target = machine_state.SavedMachine.of(arch, arch.code, arch.vars, Path(cache))
                add("a", to_countdown(build, arch))
                made, sizes[arch.name] = make_state(target)
                add("c", made)
                add("b", run_command(build, arch, Path(cache), "--fresh")[0])
                add("b rig", rig_run(build, target, fresh=True))
                for _ in range(WARM_RUNS):
                    for key, command, extra in (("d", "run", ()), ("e", "check", ()),
                                                ("i", "run", ("--provider",)),
                                                ("j", "check", ("--provider",))):
                        if extra:
                            extra = (*extra, str(fresh_provider(build, arch, Path(cache))))
                        whole, phases = run_command(build, arch, Path(cache), *extra,
                                                    command=command)
                        add(key, whole)
                        if command == "run":
                            for name, value in phases.items():
                                add(f"{key} {name}", value)
                    add("h", machine_state.restore_floor(target, quietly, TIMEOUT))
                add("d rig", rig_run(build, target, fresh=False))
                if not (uboot.missing(arch) or shell_image.missing(arch)):
                    for _ in range(WARM_RUNS):
                        on_uboot = ("--firmware", uboot.NAME)
                        add("f", run_command(build, arch, Path(cache), *on_uboot)[0])
                        add("g", run_command(build, arch, Path(cache), *on_uboot, command="check")[0])
            print(f"round {number}/{options.rounds} {arch.name}: "
                  + "  ".join(f"({name}) {values[-1]:.2f}" for name, values in seen.items()),
                  file=sys.stderr, flush=True)

    medians = {arch: {name: statistics.median(values) for name, values in seen.items()}
               for arch, seen in figures.items()}
    names = [arch.name for arch in arches]
    print(f"medians of {options.rounds} rounds, seconds")
    print(f"{'':44}" + "".join(f"{name:>10}" for name in names))
    for key, label in ROWS:
        print(f"{label:44}" + "".join(f"{medians[name].get(key, math.nan):10.3f}"
                                      for name in names))
    for key, floor in (("b", "a"), ("d", "a"), ("e", "a"), ("i", "a"), ("j", "a"), ("f", "a"),
                       ("d", "h"), ("e", "h"), ("i", "h"), ("j", "h")):
        print(f"{f'({key})/({floor})':44}" + "".join(
            f"{medians[name].get(key, math.nan) / medians[name][floor]:10.2f}" for name in names))
    if "ia32" in medians:
        # AArch64's start-up is short: its answers against IA32's floor as well.
        for key in ("d", "e", "i", "j"):
            print(f"{f'({key})/(a) of ia32':44}" + "".join(
                f"{medians[name][key] / medians['ia32']['a']:10.2f}" for name in names))
    print(f"{'saved machine on disk, MB':44}" + "".join(f"{sizes[name] / 1e6:10.1f}" for name in names))
    return 0


if __name__ == "__main__":
    sys.exit(main())

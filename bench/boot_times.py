"""Where a run's time goes, on each architecture, against the floor that the firmware's own
start-up sets:

    python3 bench/boot_times.py --build-dir BUILD [--rounds N] [--arch ARCH ...]

Each round, on each architecture, in a cache folder of its own that starts empty:
  (a) QEMU start until the shell's countdown line ("Press ESC in 5 seconds ..."), from the
      distribution's variable store: the start-up floor of a full boot.
  (c) making the saved machine: the variable store that has booted once, then the boot that
      saves the machine at its shell prompt.
  (b) the run command with a full boot (--fresh), whole, as a user starts it.
  (d) the run command answering from the saved machine, whole.
The rig's own figures come from the rig's results, not from the run command's words: QEMU
start to power-off of (b)'s full boot and of (d)'s restore. Prints the medians side by side
and the ratios (b)/(a) and (d)/(a). A benchmark, not a test: nothing fails on a slow
machine."""
import sys

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True

import argparse  # noqa: E402
import os  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from rig import firmware, flash, machine_state, probe, watch  # noqa: E402
from rig.arch import ARCHES, Arch, probe_image, provider_image  # noqa: E402

TIMEOUT = 120.0


def quietly(message: str) -> None:
    pass


def to_countdown(build: Path, arch: Arch) -> float:
    # The same disk as the run command's, so the firmware sees the same boot options.
    files = {probe.PROBE: probe_image(build, arch),
             probe.PROVIDER: provider_image(build, arch, "Sample")}
    boot = firmware.boot(arch, files=files, script=probe.script(True, [probe.Launch()]),
                         until=watch.COUNTDOWN, timeout=TIMEOUT)
    return boot.events["until"]


def make_state(target: machine_state.Firmware) -> tuple[float, int]:
    began = time.monotonic()
    state = machine_state.saved_state(target, quietly, TIMEOUT)
    return time.monotonic() - began, state.stat().st_size


def rig_run(build: Path, target: machine_state.Firmware, fresh: bool) -> float:
    """QEMU start to power-off, as the rig reports it, of the run command's own boot."""
    arch = target.arch

    def boot(**start) -> probe.ProbeBoot:
        return probe.run(arch, probe_image(build, arch), provider_image(build, arch, "Sample"),
                         [probe.Launch()], code=target.code, timeout=TIMEOUT, **start)
    result = machine_state.run(target, boot, quietly, TIMEOUT, fresh=fresh)
    return result.boot.events["exit"]


def run_command(build: Path, arch: Arch, cache: Path, *extra: str) -> float:
    began = time.monotonic()
    result = subprocess.run([str(ROOT / "brisel"), "run", "--arch", arch.name, *extra],
                            capture_output=True, text=True,
                            env=dict(os.environ, BRISEL_CACHE_DIR=str(cache),
                                     BRISEL_BUILD_DIR=str(build)))
    elapsed = time.monotonic() - began
    if result.returncode:
        raise SystemExit(f"run command failed:\n{result.stderr}")
    return elapsed


ROWS = [
    ("a", "(a) QEMU start to the shell's countdown"),
    ("b", "(b) run command, full boot (--fresh)"),
    ("b rig", "    its boot, QEMU start to power-off"),
    ("c", "(c) making the saved machine"),
    ("d", "(d) run command, from the saved machine"),
    ("d rig", "    its restore, QEMU start to power-off"),
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--arch", choices=sorted(ARCHES), action="append",
                        help="an architecture to measure (default: every one this machine has)")
    options = parser.parse_args()
    arches = [ARCHES[name] for name in options.arch or ARCHES if not flash.missing(ARCHES[name])]
    build = options.build_dir.resolve()
    firmware.stop_on_signals()

    figures: dict[str, dict[str, list[float]]] = {arch.name: {} for arch in arches}
    sizes: dict[str, int] = {}
    for number in range(1, options.rounds + 1):
        for arch in arches:
            seen = figures[arch.name]

            def add(name: str, value: float) -> None:
                seen.setdefault(name, []).append(value)

            with tempfile.TemporaryDirectory(prefix="brisel-bench-") as cache:
                target = machine_state.Firmware.of(arch, arch.code, arch.vars, Path(cache))
                add("a", to_countdown(build, arch))
                made, sizes[arch.name] = make_state(target)
                add("c", made)
                add("b", run_command(build, arch, Path(cache), "--fresh"))
                add("b rig", rig_run(build, target, fresh=True))
                add("d", run_command(build, arch, Path(cache)))
                add("d rig", rig_run(build, target, fresh=False))
            print(f"round {number}/{options.rounds} {arch.name}: "
                  + "  ".join(f"({name}) {values[-1]:.2f}" for name, values in seen.items()),
                  file=sys.stderr, flush=True)

    medians = {arch: {name: statistics.median(values) for name, values in seen.items()}
               for arch, seen in figures.items()}
    names = [arch.name for arch in arches]
    print(f"medians of {options.rounds} rounds, seconds")
    print(f"{'':44}" + "".join(f"{name:>10}" for name in names))
    for key, label in ROWS:
        print(f"{label:44}" + "".join(f"{medians[name][key]:10.2f}" for name in names))
    for key, label in (("b", "(b)/(a)"), ("d", "(d)/(a)")):
        print(f"{label:44}" + "".join(f"{medians[name][key] / medians[name]['a']:10.2f}"
                                      for name in names))
    print(f"{'saved machine, MB':44}" + "".join(f"{sizes[name] / 1e6:10.1f}" for name in names))
    return 0


if __name__ == "__main__":
    sys.exit(main())

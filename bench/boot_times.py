"""Where a run command's time goes: restored from the saved machine, booted fully, and
against the floor that firmware start-up sets.

    python3 bench/boot_times.py --build-dir BUILD [--boots N] [--arch ia32|x64|aarch64]

In a cache folder of its own, first the run command with no saved machine yet: it makes the
variable store that has booted once and saves the machine at the shell prompt (its whole
time, the save's, and the state's size). Then N times each, interleaved so that a drift in
machine load hits all alike:
  (a) QEMU start until the shell's countdown line ("Press ESC in 5 seconds ...") from the
      distribution's variable store: the start-up floor of a full boot.
  (b) the run command, whole, restored from the saved machine (the default); and its
      restore to result: QEMU start until the machine powers off.
  (c) the run command --fresh: a full boot from the store that has booted once (ShellOpt
      skips the countdown).
  (d) a full boot as the run command made it before the saved machine: the distribution's
      store, a key ending the countdown; QEMU start until power-off.
  (e) the run command --no-key: the distribution's store and its full 5-second countdown.
Prints the medians. A benchmark, not a test: nothing here fails on a slow machine."""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from rig import firmware, probe, watch  # noqa: E402
from rig.arch import ARCHES, probe_image, provider_image  # noqa: E402


def to_countdown(build: Path, arch) -> float:
    # The same disk as the run command's, so the firmware sees the same boot options.
    files = {probe.PROBE: probe_image(build, arch),
             probe.PROVIDER: provider_image(build, arch, "Sample")}
    boot = firmware.boot(arch, files=files, script=probe.script(True, [probe.Launch()]),
                         until=watch.COUNTDOWN)
    return boot.events["until"]


def old_full_boot(build: Path, arch) -> float:
    result = probe.run(arch, probe_image(build, arch), provider_image(build, arch, "Sample"),
                       [probe.Launch()])
    return result.boot.events["exit"]


def run_command(build: Path, arch, cache: Path, *extra: str) -> tuple[float, dict[str, float], str]:
    start = time.monotonic()
    result = subprocess.run([sys.executable, str(ROOT / "rig/run.py"), "--build-dir", str(build),
                             "--arch", arch.name, *extra], capture_output=True, text=True,
                            env=dict(os.environ, BRISEL_CACHE_DIR=str(cache)))
    elapsed = time.monotonic() - start
    if result.returncode:
        raise SystemExit(f"run command failed:\n{result.stderr}")
    # Its progress lines carry each step's time since QEMU started: "brisel: ... (7.4 s)".
    steps = {}
    step = re.compile(r"brisel: (shell countdown|shell started the script|powered off)"
                      r".*\((\d+\.\d+) s\)$")
    for line in result.stderr.splitlines():
        if m := step.match(line):
            steps[m.group(1)] = float(m.group(2))
    return elapsed, steps, result.stderr


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--boots", type=int, default=5, help="boots of each kind (default 5)")
    parser.add_argument("--arch", choices=sorted(ARCHES), default="ia32")
    options = parser.parse_args()
    arch = ARCHES[options.arch]
    build = options.build_dir
    firmware.stop_on_signals()

    with tempfile.TemporaryDirectory(prefix="brisel-bench-") as cache:
        cache = Path(cache)
        first, _, said = run_command(build, arch, cache)
        saved = re.search(r"saved in (\d+\.\d+) s \((\d+\.\d+) MB\)", said)
        print(f"first run, no saved machine yet: {first:.2f} s (saving the machine "
              f"{saved.group(1)} s, state {saved.group(2)} MB)", file=sys.stderr, flush=True)

        figures: dict[str, list[float]] = {}

        def add(name: str, value: float) -> None:
            figures.setdefault(name, []).append(value)

        for number in range(1, options.boots + 1):
            add("a", to_countdown(build, arch))
            elapsed, steps, _ = run_command(build, arch, cache)
            add("b", elapsed)
            add("b restore", steps["powered off"])
            elapsed, steps, _ = run_command(build, arch, cache, "--fresh")
            add("c", elapsed)
            add("c boot", steps["powered off"])
            add("d boot", old_full_boot(build, arch))
            add("e", run_command(build, arch, cache, "--no-key")[0])
            print(f"round {number}/{options.boots}: "
                  + "  ".join(f"({name}) {values[-1]:.2f} s" for name, values in figures.items()),
                  file=sys.stderr, flush=True)

    m = {name: statistics.median(values) for name, values in figures.items()}
    print(f"{arch.name} firmware, medians of {options.boots} rounds:")
    print(f"  first run command, saving the machine      {first:6.2f} s  "
          f"(the save {saved.group(1)} s, state {saved.group(2)} MB)")
    print(f"  (a) QEMU start to the shell's countdown     {m['a']:6.2f} s")
    print(f"  (b) run command, restored machine           {m['b']:6.2f} s  "
          f"(restore to result {m['b restore']:.2f} s)")
    print(f"  (c) run command --fresh                     {m['c']:6.2f} s  "
          f"(QEMU start to power-off {m['c boot']:.2f} s)")
    print(f"  (d) full boot, distribution's store, key    {'':6}    "
          f"(QEMU start to power-off {m['d boot']:.2f} s)")
    print(f"  (e) run command --no-key                    {m['e']:6.2f} s")
    print(f"  (b)/(c) = {m['b'] / m['c']:.2f}   (c boot)/(d boot) = {m['c boot'] / m['d boot']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Where a run command's time goes, against the floor that firmware start-up sets.

    python3 bench/boot_times.py --build-dir BUILD [--boots N] [--arch ia32|x64|aarch64]

Boots N times each, interleaved so that a drift in machine load hits all three alike:
  (a) QEMU start until the shell's countdown line ("Press ESC in 5 seconds ...") is on the
      serial console: the firmware's start-up, which no rig can shorten. The prompt
      "Shell>" itself only comes after the countdown, so the countdown marks the floor.
  (b) the run command, whole: checks, disk, boot, a key to end the countdown, the probe,
      power-off, reading back.
  (c) the same with no key: the shell's full 5-second countdown.
Prints the medians and the ratio (b)/(a). A benchmark, not a test: nothing here fails on a
slow machine."""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import re  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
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


def run_command(build: Path, arch, *extra: str) -> tuple[float, dict[str, float]]:
    start = time.monotonic()
    result = subprocess.run([sys.executable, str(ROOT / "rig/run.py"), "--build-dir", str(build),
                             "--arch", arch.name, *extra], capture_output=True, text=True)
    elapsed = time.monotonic() - start
    if result.returncode:
        raise SystemExit(f"run command failed:\n{result.stderr}")
    # Its progress lines carry each step's time since QEMU started: "brisel: ... (7.4 s)".
    steps = {}
    for line in result.stderr.splitlines():
        if m := re.match(r"brisel: (shell countdown|shell started startup.nsh|powered off).*\((\d+\.\d+) s\)$", line):
            steps[m.group(1)] = float(m.group(2))
    return elapsed, steps


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--boots", type=int, default=5, help="boots of each kind (default 5)")
    parser.add_argument("--arch", choices=sorted(ARCHES), default="ia32")
    options = parser.parse_args()
    arch = ARCHES[options.arch]
    firmware.stop_on_signals()

    floor, keyed, waited = [], [], []
    steps: dict[str, list[float]] = {}
    for number in range(1, options.boots + 1):
        floor.append(to_countdown(options.build_dir, arch))
        elapsed, seen = run_command(options.build_dir, arch)
        keyed.append(elapsed)
        for step, at in seen.items():
            steps.setdefault(step, []).append(at)
        waited.append(run_command(options.build_dir, arch, "--no-key")[0])
        print(f"boot {number}/{options.boots}: (a) {floor[-1]:.2f} s  (b) {keyed[-1]:.2f} s  "
              f"(c) {waited[-1]:.2f} s", file=sys.stderr, flush=True)

    a, b, c = (statistics.median(values) for values in (floor, keyed, waited))
    print(f"{arch.name} firmware, medians of {options.boots} boots each:")
    print(f"  (a) QEMU start to the shell's countdown line   {a:6.2f} s")
    print(f"  (b) run command, countdown cut by a key        {b:6.2f} s")
    print(f"  (c) run command, full 5-second countdown       {c:6.2f} s")
    print(f"  (b)/(a) = {b / a:.2f}   (c)/(a) = {c / a:.2f}   (c)-(b) = {c - b:.2f} s")
    if steps:
        print("  (b) step by step, seconds after QEMU started (medians): "
              + ", ".join(f"{step} {statistics.median(at):.2f}" for step, at in steps.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())

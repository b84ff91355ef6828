"""Where a crash or a hang happened, named on the real firmware, as a user starts the run
and check commands:

    places.py --build-dir BUILD --arch ARCH CASE

crash-run, crash-check  a provider with DWARF that traps in TrapOnValue: the place line and
                        the check's `returns` detail name the function and the source line
hang-run, hang-check    one that spins in SpinOnValue: the same, from the sampled vCPU
plain                   a provider without debug information: image and offset only
default-base-crash-run, default-base-crash-check, default-base-gdb
                        the trapping provider linked at lld-link's default base (0x400000,
                        0x140000000), which the firmware may load there: named and debugged
                        the same
gdb                     --gdb, driven by gdb-multiarch -batch: a debugger that detaches lets
                        the run end as usual; one that breaks in TrapOnValue sees 200 as its
                        argument, and after the crash bt starts at the fault
debug-build             our own images built with EFI_DEBUG_IMAGES: a stripped image beside
                        its full copy, and the probe's call through a null slot named by
                        function and line

A machine without the architecture's QEMU or firmware skips (exit 77)."""
import sys

sys.dont_write_bytecode = True

import queue  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig import process  # noqa: E402
from rig.arch import ARCHES, Arch, provider_image  # noqa: E402
from rig.command import PECHECK  # noqa: E402
from rig.faults import gdb  # noqa: E402
import launch  # noqa: E402
import scenario  # noqa: E402
from outcome import Failure  # noqa: E402

COMMANDS = {"run": ROOT / "rig/commands/run.py", "check": ROOT / "rig/commands/check.py"}
# A restored machine reaches the provider's call within about a second; the hang's run ends
# at its time limit, when the vCPU is sampled.
HANG_TIMEOUT = "10"
OFFSET = r"at offset 0x[0-9a-f]+"
# A whole --gdb session, the run and gdb together (a few seconds as a rule): one that sticks
# fails saying where, well inside ctest's limit for the test's two sessions.
SESSION_SECONDS = 60


def source_line(name: str, text: str) -> int:
    """The line of `text` in providers/NAME: what the place must name."""
    lines = (ROOT / "providers" / name).read_text().splitlines()
    return next(number for number, line in enumerate(lines, 1) if text in line)


TRAP = rf"TrapOnValue \(providers/TrapsNamed\.cpp:{source_line('TrapsNamed.cpp', '__builtin_trap')}\)"
SPIN = rf"SpinOnValue \(providers/SpinsNamed\.cpp:{source_line('SpinsNamed.cpp', 'for (;;)')}\)"

CRASH_PLACE = rf"in Print9TrapsNamed\.efi {OFFSET}: {TRAP}"
AT_BASE = "TrapsNamedAtDefaultBase"
CRASH_PLACE_AT_BASE = rf"in Print9{AT_BASE}\.efi {OFFSET}: {TRAP}"
SPIN_PLACE = rf"in Print9SpinsNamed\.efi {OFFSET}: {SPIN} \(\d+ of \d+ samples"

# case: (command, provider, extra arguments, exit status, the stream, what it must match)
CASES = {
    "crash-run": ("run", "TrapsNamed", [], 1, "stderr", rf"\nbrisel: crashed {CRASH_PLACE}\n"),
    "crash-check": ("check", "TrapsNamed", [], 3, "stdout",
                    r'\nreturns +fail +BufferSize 64, "%d", 200: crashed the firmware \(.*\) '
                    rf"{CRASH_PLACE}\n"),
    "hang-run": ("run", "SpinsNamed", ["--timeout", HANG_TIMEOUT], 1, "stderr",
                 rf"\nbrisel: it spins {SPIN_PLACE}"),
    "hang-check": ("check", "SpinsNamed", [], 3, "stdout",
                   r'\nreturns +fail +BufferSize 64, "%d", 200: never returned \(no output for '
                   rf"5 s of the machine's time\): it spins {SPIN_PLACE}"),
    "default-base-crash-run": ("run", AT_BASE, [], 1, "stderr", rf"\nbrisel: crashed {CRASH_PLACE_AT_BASE}\n"),
    "default-base-crash-check": ("check", AT_BASE, [], 3, "stdout",
                                 r'\nreturns +fail +BufferSize 64, "%d", 200: crashed the firmware \(.*\) '
                                 rf"{CRASH_PLACE_AT_BASE}\n"),
    # No debug information in the image: the place is the image and the offset, no more.
    "plain": ("run", "Traps", [], 1, "stderr", rf"\nbrisel: crashed in Print9Traps\.efi {OFFSET}\n"),
}


def command(build: Path, arch: Arch, which: str, provider: str | Path, *args: str) -> list[str]:
    """The command line of `which` with a provider of ours by name, or any by its path."""
    path = provider if isinstance(provider, Path) else provider_image(build, arch, provider)
    return [sys.executable, str(COMMANDS[which]), "--build-dir", str(build), "--arch", arch.name,
            "--provider", str(path), *args]


def run_case(build: Path, arch: Arch, name: str) -> None:
    which, provider, args, status, stream, pattern = CASES[name]
    if "--timeout" in args:
        # The short limit is for the hang alone: a saved machine that another test is still
        # making must not use it up. A run with the default limit waits for it.
        warm = launch.run(command(build, arch, "run", "Sample"), capture_output=True,
                          text=True, timeout=300)
        if warm.returncode:
            raise Failure(f"the sample's run before it: exit {warm.returncode}\n{warm.stderr}")
    result = launch.run(command(build, arch, which, provider, *args), capture_output=True,
                        text=True, timeout=120)
    if result.returncode != status or not re.search(pattern, getattr(result, stream)) \
            or "Traceback" in result.stderr:
        raise Failure(f"exit {result.returncode} (expected {status}); {stream} does not match "
                      f"{pattern!r}:\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")


def debugger(build: Path, arch: Arch, provider: str | Path, *gdb_commands: str) -> tuple[str, str, int]:
    """A run under --gdb with gdb-multiarch -batch attached once the run names its script:
    gdb's output, the run's stderr, the run's exit status; all within SESSION_SECONDS."""
    deadline = time.monotonic() + SESSION_SECONDS
    run = subprocess.Popen(command(build, arch, "run", provider, "--gdb"),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # The run's stderr line by line as it comes, None at its end: read here with a limit.
    lines: queue.Queue = queue.Queue()
    reader = threading.Thread(target=lambda: [*map(lines.put, run.stderr), lines.put(None)], daemon=True)
    reader.start()
    said: list[str] = []

    def left() -> float:
        return max(0.0, deadline - time.monotonic())

    def stuck(what: str, output: str = "") -> Failure:
        return Failure(f"{what} within {SESSION_SECONDS} s; the run said:\n{''.join(said)}{output}")
    try:
        while True:
            try:
                line = lines.get(timeout=left())
            except queue.Empty:
                raise stuck("the run named no debugger script") from None
            if line is None:
                raise Failure("the run never named a debugger script:\n" + "".join(said))
            said.append(line)
            if line.startswith("brisel: debugger: "):
                break
        argv = line.removeprefix("brisel: debugger: ").split()
        if argv[:2] != [gdb.DEBUGGER, "-x"] or len(argv) != 3:
            raise Failure(f"not a gdb command that works as it stands: {line!r}")
        # From another directory: the command must not depend on where it is started.
        try:
            session = subprocess.run([argv[0], "-batch", "-nx", "-x", argv[2],
                                      *(part for each in gdb_commands for part in ("-ex", each))],
                                     capture_output=True, text=True, timeout=left(), cwd="/")
        except subprocess.TimeoutExpired as expired:
            raise stuck(f"gdb ({'; '.join(gdb_commands)}) did not end",
                        f"\ngdb's output:\n{expired.stdout or ''}{expired.stderr or ''}") from None
        output = session.stdout + session.stderr
        try:
            run.wait(timeout=left())
        except subprocess.TimeoutExpired:
            raise stuck("the run did not end once gdb had", f"\ngdb's output:\n{output}") from None
        try:
            while (line := lines.get(timeout=max(left(), 1.0))) is not None:
                said.append(line)
        except queue.Empty:
            raise stuck("the run's stderr did not close once it ended") from None
    finally:
        # Stopped as a user stops it, so that it ends its machine; killed if it will not.
        process.stop_process(run)
    return output, "".join(said), run.returncode


def gdb_session(build: Path, arch: Arch, provider: str = "TrapsNamed") -> None:
    if shutil.which(gdb.DEBUGGER) is None:
        raise Failure(f"{gdb.DEBUGGER} is missing (Debian package {gdb.DEBUGGER_PACKAGE})")
    # A debugger that only detaches: the run goes on and ends as it would without one.
    output, errors, status = debugger(build, arch, "Sample", "detach")
    if status != 0 or errors.count("brisel: debugger: ") != 1:
        raise Failure(f"detached: exit {status}, expected 0 and one debugger line:\n{errors}\n{output}")

    # A debugger killed while it holds the stopped machine: the run ends, saying so, once
    # nothing has held the machine for a few seconds.
    output, errors, status = debugger(build, arch, "Sample", "shell kill -KILL $PPID")
    if status != 1 or "the debugger went away without letting the machine run" not in errors:
        raise Failure(f"gdb killed: exit {status}, expected 1 and the debugger gone:\n{errors}\n{output}")

    output, errors, status = debugger(build, arch, provider, "break TrapOnValue", "continue",
                                      "info args", "continue", "bt 1")
    expected = [r"Breakpoint 1, (0x[0-9a-f]+ in )?TrapOnValue \(Value=200\)",
                r"\nValue = 200\n",
                r"brisel: the registers are those of the exception dump",
                rf"\n#0 +(0x[0-9a-f]+ in )?TrapOnValue \(Value=200\) at providers/TrapsNamed\.cpp:"
                rf"{source_line('TrapsNamed.cpp', '__builtin_trap')}\n"]
    missing = [pattern for pattern in expected if not re.search(pattern, output)]
    if missing or status != 1 or not re.search(rf"brisel: crashed in Print9{provider}\.efi {OFFSET}: {TRAP}", errors):
        raise Failure(f"session: exit {status} (expected 1), gdb's output lacks {missing}:\n"
                      f"{output}\nthe run said:\n{errors}")


def debug_build(build: Path, arch: Arch) -> None:
    work = build / "tests/firmware/debug-images"
    cross = work / arch.name
    # A new folder gets Ninja, as the brisel command's build does; one made before keeps its own.
    generator = ["-G", "Ninja"] if shutil.which("ninja") and not (cross / "CMakeCache.txt").exists() else []
    steps = [["cmake", *generator, "-S", str(ROOT), "-B", str(cross),
              f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/{arch.name}.cmake", "-DEFI_DEBUG_IMAGES=ON"],
             ["cmake", "--build", str(cross), "-j", "4", "--target", "Brisel", "ProbeHarness", "Print9NullPrintToBuffer"]]
    for step in steps:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode:
            raise Failure(f"{' '.join(step)}: exit {done.returncode}\n{done.stdout}{done.stderr}")
    # The run command finds the PE checker in its build folder.
    pecheck = work / PECHECK
    pecheck.parent.mkdir(parents=True, exist_ok=True)
    pecheck.unlink(missing_ok=True)
    pecheck.symlink_to(build / PECHECK)
    probe = cross / "AppPkg/Applications/Brisel/Brisel.efi"
    copy = probe.with_name("Brisel.debug.efi")
    for image, debug in ((probe, False), (copy, True)):
        sections = subprocess.run(["llvm-objdump", "-h", str(image)], capture_output=True, text=True)
        if (".debug_info" in sections.stdout) != debug:
            raise Failure(f"{image}: debug information {'missing' if debug else 'left in'}:\n"
                          f"{sections.stdout}{sections.stderr}")
    checked = subprocess.run([str(pecheck), "--machine", arch.name, "--subsystem", "application",
                              str(probe)], capture_output=True, text=True)
    if checked.returncode:
        raise Failure(f"the stripped probe breaks the image rules:\n{checked.stdout}{checked.stderr}")
    call = source_line("../AppPkg/Applications/Brisel/Brisel.cpp", "Print9->PrintToBuffer(")
    result = launch.run([sys.executable, str(COMMANDS["run"]), "--build-dir", str(work),
                             "--arch", arch.name, "--provider",
                             str(cross / "providers/Print9NullPrintToBuffer.efi")],
                            capture_output=True, text=True, timeout=120)
    pattern = (r"\nbrisel: crashed at 0x[0-9a-f]+, outside every image; called from Brisel\.efi "
               rf"{OFFSET}: main \(AppPkg/Applications/Brisel/Brisel\.cpp:{call}\): the provider's "
               r"PrintToBuffer slot was null or pointed nowhere\n")
    if result.returncode != 1 or not re.search(pattern, result.stderr):
        raise Failure(f"exit {result.returncode}; stderr does not match {pattern!r}:\n{result.stderr}")


# Each case on every architecture, and the debugger's where gdb reads the images (ARM's it
# does not); one debug build of our images, the same option on every architecture.
GDB_ARCHES = tuple(name for name in ARCHES if name != "arm")
ROWS = {**{name: scenario.Row(lambda build, arch, name=name: run_case(build, arch, name))
           for name in CASES},
        "gdb": scenario.Row(gdb_session, GDB_ARCHES),
        "default-base-gdb": scenario.Row(lambda build, arch: gdb_session(build, arch, AT_BASE),
                                         GDB_ARCHES),
        "debug-build": scenario.Row(debug_build, ("ia32",))}


if __name__ == "__main__":
    sys.exit(scenario.main(ROWS))

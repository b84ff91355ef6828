"""The run command, as a user starts it:

    run_command.py --build-dir BUILD --arch ia32 ROW   (run_command.py --rows lists them)

for instance no-provider (its lines and status, exactly), run-command-errors (bad input, a
boot out of time, interruption), lax-driver (a driver only strict firmware would refuse),
longest-arguments (a command line as long as the shell reads, with the default quiet
limit), installs-on-start (a provider whose record comes once the drivers are connected),
state-cache (the saved machine: made once by two runs at once, each run pristine, remade
when truncated or stale, and its variable store when broken), and on another --arch
run-command (the sample on ARCH's firmware, exactly; another architecture's driver refused).

Bad input is refused before any boot; a boot that goes wrong stops its QEMU and leaves no
temporary files behind. The IA32 checks stand for all architectures, since the run command
takes every difference from the architecture table; `arch` checks that table's other rows
end to end. A machine without the architecture's QEMU or firmware skips (exit 77)."""
import sys

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True

import fcntl  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Callable  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig.machine import firmware, machine_state, probe  # noqa: E402
from rig.errors import BootFailed, BootTimeout, StartupStalled  # noqa: E402
from rig.arch import ARCHES, Arch, checker_image, probe_image, provider_image  # noqa: E402
import launch  # noqa: E402
import scenario  # noqa: E402
from outcome import Failure  # noqa: E402

RUN = ROOT / "rig/commands/run.py"
CODE = ARCHES["ia32"].code
VARS = ARCHES["ia32"].vars

failures: list[str] = []


def fail(message: str) -> None:
    failures.append(message)
    print(f"FAIL {message}", file=sys.stderr)


class Sandbox:
    """A TMPDIR of its own, to see that the rig cleans up, and a firmware code file under a
    name no other process uses, to find a QEMU left running. A copy, not a symlink: the rig
    hands QEMU the resolved path, which would be the distribution's file again."""

    def __init__(self, root: Path, name: str):
        self.tmp = root / name / "tmp"
        self.tmp.mkdir(parents=True)
        self.code = root / name / f"code-{os.getpid()}-{name}.fd"
        shutil.copyfile(CODE, self.code)

    def start(self, build: Path, *args: str, **environ: str) -> subprocess.Popen:
        return subprocess.Popen([sys.executable, str(RUN), "--build-dir", str(build), *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, TMPDIR=str(self.tmp), **environ))

    def left_behind(self) -> list[str]:
        found = [f"temporary {path.name}" for path in self.tmp.iterdir()]
        for proc in Path("/proc").iterdir():
            try:
                if str(self.code).encode() in (proc / "cmdline").read_bytes():
                    found.append(f"process {proc.name}")
            except OSError:
                continue
        return found


def no_provider(build: Path, root: Path) -> None:
    box = Sandbox(root, "no-provider")
    # The user's own variable store is read, never written.
    store = root / "vars.fd"
    shutil.copyfile(VARS, store)
    before = store.read_bytes()
    process = box.start(build, "--no-provider", "--code", str(box.code), "--vars", str(store))
    out, err = process.communicate(timeout=120)
    expected = b"Can't find Print9Protocol.\r\nstatus: 0x0 (EFI_SUCCESS)\n"
    if process.returncode != 0 or out != expected:
        fail(f"no provider: exit {process.returncode}, printed {out!r}, expected {expected!r}\n"
             + err.decode(errors="replace"))
    if store.read_bytes() != before:
        fail("the user's variable store was written")
    if left := box.left_behind():
        fail(f"left behind: {left}")


# (name, arguments, the message stderr must hold); each exits 2 before booting. {probe} is
# the IA32 probe, {checker} the X64 checker, {x64_sample} the X64 sample provider, {root} a
# folder holding copies: provider.efi (the sample), code.fd and vars.fd (the distribution's
# IA32 files), short.fd (1000 bytes), hard.efi, a hard link to provider.efi, and disk.fifo.
BAD_INPUT = [
    ("missing code", ["--code", "/nonexistent/CODE.fd"], "firmware code file not found: /nonexistent/CODE.fd"),
    ("missing vars", ["--vars", "/nonexistent/VARS.fd"], "firmware variable store not found: /nonexistent/VARS.fd"),
    ("missing provider", ["--provider", "/nonexistent/p.efi"], "provider not found: /nonexistent/p.efi"),
    ("application as provider", ["--provider", "{probe}"],
     "subsystem is EFI application (10), expected EFI boot service driver (11) or EFI runtime driver (12)"),
    ("text as provider", ["--provider", str(ROOT / "README.md")], "not a PE image"),
    ("X64 driver as provider", ["--provider", "{x64_sample}"],
     "machine is X64 (0x8664), expected IA32 (0x14C)"),
    ("disk over the provider", ["--provider", "{root}/provider.efi", "--disk", "{root}/provider.efi"],
     "--disk {root}/provider.efi is the provider: it would be overwritten"),
    ("serial log over the variable store", ["--vars", "{root}/vars.fd", "--serial-log", "{root}/vars.fd"],
     "is the firmware variable store: it would be overwritten"),
    ("disk over the code", ["--code", "{root}/code.fd", "--disk", "{root}/sub/../code.fd"],
     "is the firmware code file: it would be overwritten"),
    ("serial log as a hard link to the provider", ["--provider", "{root}/provider.efi", "--serial-log", "{root}/hard.efi"],
     "is the provider: it would be overwritten"),
    # The tool's own images are no output either: a probe written over fails every later run.
    ("serial log over the probe", ["--serial-log", "{probe}"],
     "is the tool's own ia32 image Brisel: it would be overwritten"),
    ("disk over another architecture's checker", ["--no-provider", "--disk", "{checker}"],
     "is the tool's own x64 image Print9Check"),
    ("disk over the sample", ["--no-provider", "--disk", "{x64_sample}"],
     "is the tool's own x64 image Print9Sample"),
    ("serial log in no folder", ["--serial-log", "{root}/missing/serial.log"], "no such directory"),
    ("disk onto a FIFO", ["--no-provider", "--disk", "{root}/disk.fifo"], "disk.fifo` is a named pipe"),
    ("serial log a folder", ["--serial-log", "{root}"], "is a directory"),
    ("code and vars swapped", ["--code", "{root}/vars.fd", "--vars", "{root}/code.fd"],
     "were --code and --vars swapped?"),
    ("code of another architecture", ["--code", str(ARCHES["aarch64"].code)],
     "is built for aarch64, not x86 as --arch ia32 needs"),
    ("code of odd size", ["--code", "{root}/short.fd"], "QEMU takes flash files in whole 4 KiB sectors"),
    ("timeout nan", ["--timeout", "nan"], "must be a positive number of seconds"),
    ("timeout zero", ["--timeout", "0"], "must be a positive number of seconds"),
    ("timeout words", ["--timeout", "soon"], "not a number of seconds"),
    ("timeout past the machine's clocks", ["--timeout", "1e10"], "at most 1000000 seconds"),
    ("quiet limit zero", ["--quiet-limit", "0"], "must be a positive number of seconds"),
    ("arguments past the shell's line", ["--", "x" * 8000], "the shell reads at most 7999"),
    ("arguments the script cannot carry", ["--", "caf\u00e9"], "only printable ASCII"),
]


def fixtures(build: Path, root: Path) -> None:
    shutil.copyfile(provider_image(build, ARCHES["ia32"], "Sample"), root / "provider.efi")
    shutil.copyfile(CODE, root / "code.fd")
    shutil.copyfile(VARS, root / "vars.fd")
    (root / "short.fd").write_bytes(bytes(1000))
    os.link(root / "provider.efi", root / "hard.efi")
    os.mkfifo(root / "disk.fifo")


def errors(build: Path, root: Path) -> None:
    fixtures(build, root)
    inputs = {name: (root / name).read_bytes() for name in ("provider.efi", "code.fd", "vars.fd")}
    for name, args, message in BAD_INPUT:
        if name == "code of another architecture" and not ARCHES["aarch64"].code.exists():
            continue
        args = [arg.format(root=root, probe=probe_image(build, ARCHES["ia32"]),
                           checker=checker_image(build, ARCHES["x64"]),
                           x64_sample=provider_image(build, ARCHES["x64"], "Sample"))
                for arg in args]
        message = message.format(root=root)
        result = launch.run([sys.executable, str(RUN), "--build-dir", str(build), *args],
                                capture_output=True, text=True, timeout=30)
        if (result.returncode != 2 or message not in result.stderr or "booting" in result.stderr
                or "Traceback" in result.stderr):
            fail(f"{name}: exit {result.returncode}, expected 2 and {message!r} before any "
                 f"boot; stderr:\n{result.stderr}")
    for name, data in inputs.items():
        if (root / name).read_bytes() != data:
            fail(f"the user's {name} was written")

    # A full boot out of time: QEMU is still in the firmware's start-up at 2 s.
    box = Sandbox(root, "timeout")
    process = box.start(build, "--fresh", "--code", str(box.code), "--timeout", "2")
    _, err = process.communicate(timeout=60)
    if (process.returncode != 1 or b"the boot did not finish within 2 s: the firmware was "
            b"still in its own start-up" not in err or b"note: --timeout 2 is less" not in err):
        fail(f"timeout: exit {process.returncode}, expected 1 and the time limit; stderr:\n"
             + err.decode(errors="replace"))
    if left := box.left_behind():
        fail(f"timeout: left behind {left}")

    # Ctrl-C while the first run with an empty cache makes the store that has booted once.
    box = Sandbox(root, "SIGINT")
    cache = root / "SIGINT" / "cache"
    process = box.start(build, "--fresh", "--code", str(box.code), BRISEL_CACHE_DIR=str(cache))
    # Once it says so, not after a fixed time: under load the start-up alone can take longer.
    seen = b""
    for line in process.stderr:
        seen += line
        if b"making a variable store" in line:
            break
    interrupt(box, process, signal.SIGINT, seen, cache=cache)

    # The SIGTERM of a test runner's own time limit in a restored machine, where a provider
    # that never returns holds the probe.
    box = Sandbox(root, "SIGTERM")
    hang = provider_image(build, ARCHES["ia32"], "Hang")
    process = box.start(build, "--provider", str(hang), "--code", str(box.code))
    seen = b""
    for line in process.stderr:
        seen += line
        if b"shell started the script" in line:
            break
    interrupt(box, process, signal.SIGTERM, seen)


def interrupt(box: Sandbox, process: subprocess.Popen, signum: signal.Signals,
              seen: bytes = b"", cache: Path | None = None) -> None:
    """Sends `signum`: the run must stop at once with 130 and leave nothing behind."""
    process.send_signal(signum)
    _, err = process.communicate(timeout=30)
    err = seen + err
    if process.returncode != 130 or b"interrupted" not in err:
        fail(f"{signum.name}: exit {process.returncode}, expected 130; stderr:\n"
             + err.decode(errors="replace"))
    left = box.left_behind()
    if cache is not None and cache.is_dir():
        left += [f"cache {path.name}" for path in cache.iterdir() if path.name.endswith(".tmp")]
    if left:
        fail(f"{signum.name}: left behind {left}")


def lax_driver(build: Path, root: Path) -> None:
    # The sample provider without NX_COMPAT: still a driver that this firmware loads, so the
    # run goes on, with a warning that stricter firmware would refuse it.
    image = bytearray(provider_image(build, ARCHES["ia32"], "Sample").read_bytes())
    pe = int.from_bytes(image[0x3C:0x40], "little")
    characteristics = pe + 4 + 20 + 70  # DllCharacteristics in the PE32 optional header
    nx_compat = 0x0100
    image[characteristics] &= ~nx_compat & 0xFF
    image[characteristics + 1] &= ~nx_compat >> 8 & 0xFF
    provider = root / "lax.efi"
    provider.write_bytes(image)
    result = launch.run([sys.executable, str(RUN), "--build-dir", str(build), "--provider", str(provider)],
                            capture_output=True, timeout=120)
    expected = b"Find Print9Protocol.\r\n200\r\nstatus: 0x0 (EFI_SUCCESS)\n"
    err = result.stderr.decode(errors="replace")
    if result.returncode != 0 or result.stdout != expected:
        fail(f"lax driver: exit {result.returncode}, printed {result.stdout!r}, expected {expected!r}\n{err}")
    if "warning:" not in err or "NX" not in err:
        fail(f"lax driver: no warning about the missing NX_COMPAT; stderr:\n{err}")


SAMPLE = b"Find Print9Protocol.\r\n200\r\nstatus: 0x0 (EFI_SUCCESS)\n"


def longest_arguments(build: Path, root: Path) -> None:
    # A command line as long as the shell reads answers with the default quiet limit: the
    # shell takes seconds to parse it before the probe starts, which is not the probe's time.
    tag = "x" * len(probe.new_tag())
    room = probe.SHELL_LINE_LIMIT - len(probe.command(("",), probe.PROBE, tag) + probe.redirect(1, True))
    argument = "y" * (room + 2)   # a plain word loses the quotes of ""
    probe.check_args((argument,), harness=True)
    expect("the longest arguments", run(build, "--", argument), 0, stdout=SAMPLE)


def installs_on_start(build: Path, root: Path) -> None:
    # A provider of the driver model installs its record only once the drivers are
    # connected after its load: loaded without that, the probe would find none.
    provider = root / "OnStart.efi"
    shutil.copyfile(provider_image(build, ARCHES["ia32"], "InstallsOnStart"), provider)
    expect("installs on start", run(build, "--provider", str(provider)), 0, stdout=SAMPLE)
NO_PROVIDER = b"Can't find Print9Protocol.\r\nstatus: 0x0 (EFI_SUCCESS)\n"
SAVING = "saving the IA32 machine at its shell prompt"
RESTORING = "restoring the saved IA32 machine"


def blank_byte(code: bytes) -> int:
    """An offset in the middle of the code file's longest blank (erased) stretch."""
    runs = [(len(run.group()), run.start()) for run in re.finditer(rb"\xff{4096,}", code)]
    length, start = max(runs)
    return start + length // 2


def state_cache(build: Path, root: Path) -> None:
    cache = root / "cache"
    environ = dict(os.environ, BRISEL_CACHE_DIR=str(cache))

    def start(*args: str, folder: Path = cache) -> subprocess.Popen:
        return subprocess.Popen([sys.executable, str(RUN), "--build-dir", str(build), *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(environ, BRISEL_CACHE_DIR=str(folder)))

    def finish(process: subprocess.Popen, expected: bytes, what: str) -> str:
        out, err = process.communicate(timeout=170)
        err = err.decode(errors="replace")
        if process.returncode != 0 or out != expected:
            fail(f"{what}: exit {process.returncode}, printed {out!r}, expected {expected!r}\n{err}")
        return err

    def states() -> list[Path]:
        return sorted(cache.glob("ia32-*.state"))

    # Two runs at once and no saved machine yet: one saves it, the other waits for it.
    both = [start(), start()]
    errs = [finish(process, SAMPLE, f"run {n} of two at once") for n, process in enumerate(both, 1)]
    if sum(SAVING in err for err in errs) != 1 or not all(RESTORING in err for err in errs):
        fail("two runs at once: expected one to save the machine and both to restore it:\n"
             + "\n".join(errs))
    if len(states()) != 1:
        fail(f"expected one saved machine, found {states()}")
        return
    state = states()[0]
    saved = state.read_bytes()

    # One byte of the code changed where it is blank: another firmware, another state. It
    # boots alongside the runs below, which use the first state.
    code = bytearray(CODE.read_bytes())
    code[blank_byte(code)] ^= 0x01
    changed = root / "changed-code.fd"
    changed.write_bytes(code)
    other_firmware = start("--code", str(changed))

    # What one run loaded is gone in the next; the state itself is never written. A full boot
    # starts from the store that has booted once, whose shell skips its countdown.
    no_provider, fresh = start("--no-provider"), start("--fresh")
    err = finish(no_provider, NO_PROVIDER, "no provider after the sample")
    # A run's disk the restored machine cannot take would fall back to a full boot.
    if RESTORING not in err or SAVING in err or "full boot" in err:
        fail(f"no provider: expected a restore only:\n{err}")
    if state.read_bytes() != saved:
        fail("a run wrote the saved machine's state")
    err = finish(fresh, SAMPLE, "--fresh")
    if RESTORING in err or "shell countdown" in err:
        fail(f"--fresh: expected a full boot with no countdown:\n{err}")

    # A state cut short in its stream is discarded before use (its digest no longer holds)
    # and made again, and the run still answers.
    memory = ARCHES["ia32"].memory_size
    os.truncate(state, memory + (len(saved) - memory) // 2)
    err = finish(start(), SAMPLE, "truncated state")
    if "cannot serve" not in err or SAVING not in err:
        fail(f"truncated state: expected it discarded and saved again:\n{err}")
    err = finish(start(), SAMPLE, "after the truncated state")
    if RESTORING not in err or SAVING in err:
        fail(f"after the truncated state: expected the new state restored:\n{err}")

    # Its memory damaged in place at its own size, as a power cut or a partial restore of a
    # CI cache leaves it (the stream after it intact): found before the restore, said in one
    # line, and made again.
    for what, damage in (("zeroed", bytes(8 << 20)), ("random", os.urandom(8 << 20))):
        with state.open("r+b") as file:
            file.seek(0xE800000)
            file.write(damage)
        err = finish(start(), SAMPLE, f"state {what} in its memory")
        if (err.count("its bytes are not those it was saved with") != 1 or SAVING not in err
                or "did not restore" in err):
            fail(f"state {what} in its memory: expected it found before use and saved again:\n{err}")

    # A store that has booted once, emptied, cut short or overwritten, is made again, and a
    # full boot from it skips the countdown as before. Each in a cache of its own, at once.
    store = state.with_suffix(".vars")
    good = store.read_bytes()
    broken = {"empty": b"", "cut short": good[:len(good) // 2],
              "garbage": bytes((at * 7919 + 13) % 251 for at in range(len(good)))}
    healing = {}
    for what, data in broken.items():
        folder = root / f"store {what}"
        folder.mkdir()
        (folder / store.name).write_bytes(data)
        healing[what] = start("--fresh", folder=folder)
    for what, started in healing.items():
        err = finish(started, SAMPLE, f"{what} variable store")
        if f"{store.name} in the cache folder cannot serve" not in err or "shell countdown" in err:
            fail(f"{what} variable store: expected it made again, then no countdown:\n{err}")

    err = finish(other_firmware, SAMPLE, "changed code")
    if SAVING not in err:
        fail(f"changed code: expected a new saved machine:\n{err}")
    if len(states()) != 2 or state not in states():
        fail(f"changed code: expected two saved machines, found {states()}")
    if left := [path.name for path in cache.iterdir() if path.name.endswith(".tmp")]:
        fail(f"temporary files left in the cache: {left}")


# A driver of another architecture for each: the machine field alone tells them apart.
FOREIGN = {"ia32": "x64", "x64": "ia32", "aarch64": "x64", "arm": "ia32"}


def short_flash(root: Path, arch: Arch) -> tuple[Path, Path]:
    """The firmware's code and variable store as a build of one's own may come: only as
    long as their contents (the code's last 62 MiB and the whole store are blank)."""
    code, store = root / "short-code.fd", root / "short-vars.fd"
    code.write_bytes(arch.code.read_bytes()[:2 << 20])
    store.write_bytes(bytes(768 << 10))
    return code, store


def arch_run(build: Path, root: Path, arch: Arch) -> None:
    args = ["--arch", arch.name]
    code = arch.code
    if arch.flash_size is not None:
        # Shorter than the machine's flash: the run command pads copies, never the files.
        code, store = short_flash(root, arch)
        args += ["--code", str(code), "--vars", str(store)]
        before = [code.read_bytes(), store.read_bytes()]
    result = launch.run([sys.executable, str(RUN), "--build-dir", str(build), *args],
                            capture_output=True, timeout=120)
    expected = b"Find Print9Protocol.\r\n200\r\nstatus: 0x0 (EFI_SUCCESS)\n"
    err = result.stderr.decode(errors="replace")
    if result.returncode != 0 or result.stdout != expected:
        fail(f"{arch.name} sample: exit {result.returncode}, printed {result.stdout!r}, "
             f"expected {expected!r}\n{err}")
    if f"booting {arch.name.upper()} firmware {code.name} under {arch.qemu}" not in err:
        fail(f"{arch.name} sample: did not boot {code.name} under {arch.qemu}:\n{err}")
    if arch.flash_size is not None and [code.read_bytes(), store.read_bytes()] != before:
        fail(f"{arch.name} sample: the user's short code or variable store was written")

    other = ARCHES[FOREIGN[arch.name]]
    driver = provider_image(build, other, "Sample")
    result = launch.run([sys.executable, str(RUN), "--build-dir", str(build),
                             "--arch", arch.name, "--provider", str(driver)],
                            capture_output=True, text=True, timeout=30)
    refusal = f"not a {'PE32+' if arch.uintn_bits == 64 else 'PE32'} {arch.name.upper()} "
    message = f"machine is {other.name}"
    if (result.returncode != 2 or refusal not in result.stderr
            or message not in result.stderr.lower() or "booting" in result.stderr):
        fail(f"{arch.name} with a {other.name} driver: exit {result.returncode}, expected 2 "
             f"and {message!r} before any boot; stderr:\n{result.stderr}")

    # A machine without the architecture's QEMU is told which package brings it.
    result = launch.run([sys.executable, str(RUN), "--build-dir", str(build),
                             "--arch", arch.name], capture_output=True, text=True,
                            timeout=30, env=dict(os.environ, PATH=str(root)))
    message = f"{arch.qemu} not found (Debian package {arch.qemu_package})"
    if result.returncode != 1 or message not in result.stderr:
        fail(f"{arch.name} without QEMU: exit {result.returncode}, expected 1 and "
             f"{message!r}; stderr:\n{result.stderr}")


def stalled_start(build: Path, root: Path) -> None:
    # Firmware that never reaches its shell (its reset vector halts for good) is booted
    # exactly once more, then reported as out of time, within the time the boot was given.
    code = root / "halt.fd"
    image = bytearray(CODE.read_bytes())
    image[-16:-14] = b"\xfa\xf4"  # the first instructions the processor runs: cli; hlt
    code.write_bytes(image)
    events: list[str] = []
    start = time.monotonic()
    try:
        firmware.boot(ARCHES["ia32"], firmware.BootRequest(
            files={}, script=[], code=code, timeout=5, startup_limit=1.5,
            progress=lambda event, at: events.append(event)))
    except BootTimeout as error:
        if isinstance(error, StartupStalled) or "within" not in str(error):
            fail(f"stalled start: the last try ended with {error!r}, expected the boot's time limit")
    else:
        fail("stalled start: a firmware that never starts finished its boot")
    if events.count("stalled") != 1:
        fail(f"stalled start: expected one second try, the boot reported {events}")
    if (elapsed := time.monotonic() - start) > 5 + 5:
        fail(f"stalled start: took {elapsed:.1f} s against a time limit of 5 s")


def run(build: Path, *args: str, timeout: float = 120, **streams) -> subprocess.CompletedProcess:
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **streams}
    return launch.run([sys.executable, str(RUN), "--build-dir", str(build), *args],
                          timeout=timeout, **streams)


def expect(name: str, result: subprocess.CompletedProcess, status: int, *said: bytes,
           stdout: bytes | None = None) -> None:
    missing = [text for text in said if text not in result.stderr]
    if (result.returncode != status or missing or b"Traceback" in result.stderr
            or (stdout is not None and result.stdout != stdout)):
        fail(f"{name}: exit {result.returncode}, expected {status} and {missing or said!r}; "
             f"stdout {result.stdout!r}; stderr:\n" + result.stderr.decode(errors="replace"))


def pe_sections(image: bytes) -> tuple[int, list[tuple[int, int, int]]]:
    """Where the optional header's data directories start, and each section's (virtual
    address, virtual size, file offset)."""
    pe = int.from_bytes(image[0x3C:0x40], "little")
    optional = pe + 24
    wide = int.from_bytes(image[optional:optional + 2], "little") == 0x20B
    directories = optional + (112 if wide else 96)
    count = int.from_bytes(image[pe + 6:pe + 8], "little")
    table = optional + int.from_bytes(image[pe + 20:pe + 22], "little")
    sections = []
    for index in range(count):
        entry = table + 40 * index
        field = lambda at: int.from_bytes(image[entry + at:entry + at + 4], "little")
        sections.append((field(12), field(8), field(20)))
    return directories, sections


def broken_relocations(image: bytes) -> bytes:
    """The image with its first base relocation block claiming an absurd size."""
    image = bytearray(image)
    directories, sections = pe_sections(image)
    rva = int.from_bytes(image[directories + 5 * 8:directories + 5 * 8 + 4], "little")
    offset = next(raw + rva - va for va, size, raw in sections if va <= rva < va + size)
    image[offset + 4:offset + 8] = (0x7FFFFFF0).to_bytes(4, "little")
    return bytes(image)


def load_failures(build: Path, root: Path) -> None:
    # A driver whose entry fails: the shell's `load` says so, the run fails with its words.
    ia32 = ARCHES["ia32"]
    result = run(build, "--provider", str(provider_image(build, ia32, "EntryFails")))
    expect("entry fails", result, 1, b"did not load: `load` returned shell status 0x7 (SHELL_DEVICE_ERROR)",
           b"error in StartImage: Unsupported", stdout=NOT_FOUND + b"status: 0x0 (EFI_SUCCESS)\n")

    # A relocation block that runs past its directory: this firmware refuses the image, so
    # the run command refuses it before booting.
    broken = root / "broken-relocations.efi"
    broken.write_bytes(broken_relocations(provider_image(build, ia32, "Sample").read_bytes()))
    booted = machine_state.run(
        machine_state.SavedMachine.of(ia32, CODE, VARS),
        lambda **start: probe.run(ia32, probe_image(build, ia32), broken, [probe.Launch()], **start),
        lambda message: print(f"  {message}", file=sys.stderr), 60)
    said = probe.load_said(booted.boot.serial)
    if booted.provider_status == 0 or not any("is not an image" in line for line in said):
        fail(f"broken relocations: the firmware loaded it (status {booted.provider_status}, "
             f"said {said})")
    expect("broken relocations", run(build, "--provider", str(broken)), 2, b"relocation")

    # A provider larger than a floppy: the disk grows to hold it.
    large = root / "large.efi"
    large.write_bytes(provider_image(build, ia32, "Sample").read_bytes() + bytes(3 << 20))
    expect("large provider", run(build, "--provider", str(large)), 0, stdout=FOUND_200)


def crash(build: Path, root: Path, arch: Arch) -> None:
    # A provider whose slot 1 is null: the probe calls address 0 and the firmware stops on a
    # processor exception. The run ends there, long before its time limit, and shows the dump.
    dump = {"ia32": [b"!!!! IA32 Exception Type", b"EIP  -", b"image information. !!!!"],
            "x64": [b"!!!! X64 Exception Type", b"RIP  -", b"R15 -", b"image information. !!!!"],
            "aarch64": [b"Synchronous Exception at 0x0000000000000000"],
            "arm": [b"Prefetch Abort Exception PC at 0x00000000"]}[arch.name]
    result = run(build, "--arch", arch.name, "--timeout", "100",
                 "--provider", str(provider_image(build, arch, "NullPrintToBuffer")))
    expect(f"{arch.name} crash", result, 1,
           b"the firmware crashed while Brisel.efi or the provider it called ran", *dump,
           stdout=b"")
    # Outside every image: the place named is the caller's, the probe's call.
    caller = (rb"\nbrisel: crashed at 0x[0-9a-f]+, outside every image; called from Brisel\.efi "
              rb"at offset 0x[0-9a-f]+: the provider's PrintToBuffer slot was null or pointed "
              rb"nowhere\n")
    if not re.search(caller, result.stderr):
        fail(f"{arch.name} crash: no caller named:\n" + result.stderr.decode(errors="replace"))
    if b"did not finish" in result.stderr:
        fail(f"{arch.name} crash: reported as a time limit")


def no_shell(build: Path, root: Path, arch: Arch) -> None:
    # Secure Boot enforced: the firmware refuses its own unsigned shell and opens its setup
    # menu. The run stops there and names Secure Boot, instead of waiting out its limit.
    code, store = (Path(f"/usr/share/OVMF/OVMF_{part}_4M.ms.fd") for part in ("CODE", "VARS"))
    if not code.exists():
        fail(f"no Secure Boot build to try: {code} (Debian package ovmf)")
        return
    result = run(build, "--arch", "x64", "--code", str(code), "--vars", str(store))
    expect("secure boot", result, 1, b"the firmware started no shell",
           b"EFI Internal Shell: Security Violation", b"Secure Boot is enforced", stdout=b"")


def foreign_firmware(build: Path, root: Path) -> None:
    # X64 firmware on the IA32 machine: it stops before printing a thing.
    x64 = ARCHES["x64"]
    result = run(build, "--code", str(x64.code), "--vars", str(x64.vars))
    expect("X64 firmware for ia32", result, 1,
           b"the machine stopped before the firmware printed anything", stdout=b"")


def output_closed(build: Path, root: Path) -> None:
    # Nothing reads the result any more: one clear line, not a traceback.
    read, write = os.pipe()
    os.close(read)
    try:
        result = run(build, "--no-provider", stdout=write)
    finally:
        os.close(write)
    expect("output closed", result, 1, b"the output closed before the result was written")


FOUND_200 = b"Find Print9Protocol.\r\n200\r\nstatus: 0x0 (EFI_SUCCESS)\n"
NOT_FOUND = b"Can't find Print9Protocol.\r\n"
FOUND = b"Find Print9Protocol.\r\n"
SUCCESS = b"200\r\nstatus: 0x0 (EFI_SUCCESS)\n"
MEGABYTE = (b"." * 62 + b"\r\n") * (1 << 14)


def expect_rows(build: Path, rows, **options) -> None:
    """Each row (name, arguments, exit status, stdout: bytes exactly, or a test of it; what
    stderr must hold) run through the run command."""
    for name, args, status, stdout, *said in rows:
        result = run(build, *args, **options)
        if callable(stdout):
            expect(name, result, status, *said)
            if not stdout(result.stdout):
                fail(f"{name}: printed {result.stdout[:300]!r}...{result.stdout[-100:]!r}")
        else:
            expect(name, result, status, *said, stdout=stdout)


# Busy loops sharing the run's cores: the host runs the machine a good deal slower.
BUSY_LOOPS = 6
BUSY_CORES = 2
BUSY_RUNS = 3


def busy_dump_at_load(build: Path, root: Path) -> None:
    # A provider that prints an exception dump as it loads, then works: on cores shared with
    # busy loops, every run is that text and the probe's answer, never a crash.
    cores = ",".join(map(str, sorted(os.sched_getaffinity(0))[:BUSY_CORES]))
    provider = str(provider_image(build, ARCHES["ia32"], "FakesCrashAtLoad"))
    loops = [subprocess.Popen(["taskset", "-c", cores, sys.executable, "-c", "while True: pass"])
             for _ in range(BUSY_LOOPS)]
    try:
        for attempt in range(BUSY_RUNS):
            result = subprocess.run(["taskset", "-c", cores, sys.executable, str(RUN), "--build-dir",
                                     str(build), "--provider", provider],
                                    capture_output=True, timeout=300)
            expect(f"busy run {attempt + 1}", result, 0, stdout=FOUND_200)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def hostile_providers(build: Path, root: Path) -> None:
    log = root / "serial.log"
    provider = lambda variant: str(provider_image(build, ARCHES["ia32"], variant))  # noqa: E731
    expect_rows(build, [
        # Reported by the quiet rule, seconds after the probe started, not at the time limit;
        # the serial log is written all the same.
        ("never returns", ["--provider", provider("Hang"), "--quiet-limit", "2", "--serial-log", str(log)],
         1, b"", b"Brisel.efi did not return: the console stayed quiet for 2 s"),
        # The shell writes it all to the probe's output file: the volume has room.
        ("prints a megabyte", ["--provider", provider("PrintsMegabyte")], 0, FOUND + MEGABYTE + SUCCESS),
        # A dump the provider printed is its output, not a crash.
        ("prints an exception dump", ["--provider", provider("FakesCrash")], 0,
         lambda out: out.startswith(FOUND + b"!!!! IA32 Exception Type") and out.endswith(SUCCESS)),
    ])
    if b"ProbeHarness.efi" not in (log.read_bytes() if log.exists() else b""):
        fail("never returns: the serial log of the failed boot was not written")


def exits_caller(build: Path, root: Path, arch: Arch) -> None:
    # The provider ends the probe's image with gBS->Exit(..., EFI_SUCCESS): the shell sees
    # success, but the probe never got its call back.
    expect_rows(build, [
        ("ends its caller", ["--arch", arch.name, "--provider", str(provider_image(build, arch, "ExitsCaller"))],
         1, lambda out: out.startswith(FOUND) and b"status:" not in out,
         b"Brisel.efi never got its call back: another image, its provider, ended it with gBS->Exit"),
        # Through the Exit it saved at its entry, which the harness's hook never sees: the
        # harness reports a return, the machine never reached the probe's return from main.
        ("ends its caller through the saved Exit",
         ["--arch", arch.name, "--provider", str(provider_image(build, arch, "SavesExit"))],
         1, lambda out: out.startswith(FOUND) and b"status:" not in out,
         b"Brisel.efi never got its call back: another image, its provider, ended it with gBS->Exit"),
    ])


def careless_user(build: Path, root: Path) -> None:
    shutil.copyfile(provider_image(build, ARCHES["ia32"], "Sample"), root / "-provider.efi")
    odd_name = os.fsdecode(os.fsencode(root) + b"/pr\xffvider.efi")
    shutil.copyfile(provider_image(build, ARCHES["ia32"], "Sample"), odd_name)
    fifo = root / "serial.fifo"
    os.mkfifo(fifo)
    words = ["!!!! IA32 Exception Type - 06(#UD - Invalid Opcode)", "Synchronous Exception at 0x0",
             "No", "bootable", "option", "or", "device", "was", "found.", "Script Error Status: x"]
    expect_rows(build, [
        # The shell echoes the command line: its words are the user's, not the firmware's.
        ("firmware words in the arguments", ["--", *words], 0, SAMPLE),
        ("firmware words in the arguments of a full boot", ["--fresh", "--", *words], 0, SAMPLE),
        # The run command fails unless the probe got exactly these.
        ("carets and specials", ["--", "a^", "^^", "a b^", "^ a", 'a^"b', "50%", "x>y", "#"], 0, SAMPLE),
        ("a provider named ./-provider.efi", ["--provider", "./-provider.efi"], 0, SAMPLE),
        ("a provider named in bytes that are no UTF-8", ["--provider", odd_name], 0, SAMPLE),
        ("a serial log on a FIFO nobody reads", ["--no-provider", "--serial-log", str(fifo)], 1,
         NOT_FOUND + b"status: 0x0 (EFI_SUCCESS)\n", b"nothing reads that FIFO"),
    ], cwd=root)


def full_floppy(image: Path) -> None:
    """A FAT floppy image without a free byte."""
    environ = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    subprocess.run(["mformat", "-C", "-f", "1440", "-i", str(image), "::"], check=True, env=environ)
    filler = image.with_name("filler")
    filler.write_bytes(bytes(1457664))
    subprocess.run(["mcopy", "-i", str(image), str(filler), "::filler"], check=True, env=environ)


def script_stopped(build: Path, root: Path) -> None:
    # A redirection onto a full volume: the shell gives up on its script and prompts, and
    # the boot ends there with its words instead of waiting out the time limit.
    full = root / "full.img"
    full_floppy(full)
    try:
        firmware.boot(ARCHES["ia32"], firmware.BootRequest(
            files={}, script=["fs1:", "echo hello > out.txt", "fs0:"], extra_disks=[full],
            vars=machine_state.booted_store(machine_state.SavedMachine.of(ARCHES["ia32"], CODE, VARS),
                                            print, 60)))
    except BootFailed as error:
        said = "the shell stopped its script at `echo hello > out.txt`: Script Error Status: Volume Full"
        if isinstance(error, BootTimeout) or said not in str(error):
            fail(f"script stopped: ended with {error!r}, expected {said!r}")
    else:
        fail("script stopped: the boot finished on a full volume")


def io_error(build: Path, root: Path) -> None:
    # TMPDIR on a 2 MiB file system: the boot's disk, sparse there beside the variable
    # store's copy, cannot take the probe's megabyte of output (2 MB in UCS-2) and QEMU pauses
    # the machine. The run names that at once.
    expect("warm cache", run(build, "--no-provider"), 0)
    tmp = root / "small-tmp"
    tmp.mkdir()
    mount = 'mount -t tmpfs -o size=2m tmpfs "$0" && exec "$@"'
    result = subprocess.run(
        ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", mount, str(tmp),
         sys.executable, str(RUN), "--build-dir", str(build), "--fresh",
         "--provider", str(provider_image(build, ARCHES["ia32"], "PrintsMegabyte"))],
        capture_output=True, timeout=120, env=dict(os.environ, TMPDIR=str(tmp)))
    expect("TMPDIR full", result, 1, b"QEMU paused the machine on an I/O error of its disk",
           b"no space left on the device that holds it", f"is {tmp} full?".encode(), stdout=b"")


def odd_tmpdir(build: Path, root: Path) -> None:
    # A TMPDIR with a comma in it, and too long for a socket's address there: the saved
    # machine still restores, and the run leaves nothing behind.
    expect("warm cache", run(build), 0, stdout=SAMPLE)
    tmp = root / ("odd,tmp" + "-" * 100)
    tmp.mkdir()
    result = run(build, env=dict(os.environ, TMPDIR=str(tmp)))
    expect("odd TMPDIR", result, 0, RESTORING.encode(), stdout=SAMPLE)
    if b"booting fully" in result.stderr or os.listdir(tmp):
        fail(f"odd TMPDIR: booted fully or left {os.listdir(tmp)}:\n"
             + result.stderr.decode(errors="replace"))


def lock_wait(build: Path, root: Path) -> None:
    # Another run holds the lock while it makes the variable store: this one says so once
    # and still ends at its time limit.
    cache = root / "cache"
    cache.mkdir()
    lock = machine_state.SavedMachine.of(ARCHES["ia32"], CODE, VARS, cache).path("lock")
    with lock.open("a+b") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        result = launch.run([sys.executable, str(RUN), "--build-dir", str(build), "--timeout", "3"],
                                capture_output=True, timeout=60,
                                env=dict(os.environ, BRISEL_CACHE_DIR=str(cache)))
    expect("waiting for the lock", result, 1, b"did not finish within 3 s", stdout=b"")
    if result.stderr.count(b"waiting for another run") != 1:
        fail(f"waiting for the lock: said so {result.stderr.count(b'waiting for another run')} "
             "times, expected once:\n" + result.stderr.decode(errors="replace"))


CHECKS = {"no-provider": no_provider, "run-command-errors": errors, "lax-driver": lax_driver,
          "hostile-providers": hostile_providers, "busy-dump-at-load": busy_dump_at_load, "careless-user": careless_user,
          "script-stopped": script_stopped, "io-error": io_error, "lock-wait": lock_wait,
          "odd-tmpdir": odd_tmpdir,
          "stalled-start": stalled_start, "state-cache": state_cache,
          "load-failures": load_failures, "installs-on-start": installs_on_start,
          "longest-arguments": longest_arguments,
          "foreign-firmware": foreign_firmware, "output-closed": output_closed}
# Checks that each architecture runs: (its check, the architectures).
ARCH_CHECKS = {"run-command": (arch_run, ("x64", "aarch64", "arm")), "crash": (crash, tuple(ARCHES)),
               "exits-caller": (exits_caller, tuple(ARCHES)),
               "no-shell": (no_shell, ("x64",))}


def checked(check: Callable, with_arch: bool) -> Callable[[Path, Arch], None]:
    """A check run in a temporary folder of its own; a failure it reported fails the row."""
    def run(build: Path, arch: Arch) -> None:
        with tempfile.TemporaryDirectory() as root:
            if with_arch:
                check(build, Path(root), arch)
            else:
                check(build, Path(root))
        if failures:
            raise Failure(f"{len(failures)} of its checks failed (above)")
    return run


ROWS = {**{name: scenario.Row(checked(check, False), ("ia32",)) for name, check in CHECKS.items()},
        **{name: scenario.Row(checked(check, True), arches)
           for name, (check, arches) in ARCH_CHECKS.items()}}


if __name__ == "__main__":
    sys.exit(scenario.main(ROWS))

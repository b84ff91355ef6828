"""The run command on U-Boot's UEFI, as a user starts it:

    uboot_run.py --build-dir BUILD --arch ARCH

The sample and no provider print exactly what they print on EDK II's firmware; files that
cannot be a U-Boot image for ARCH, and a variable store, are refused before any boot (exit
2); --disk writes a stick that carries the UEFI Shell too, which U-Boot's own boot flow on
the ARM boards starts from a plain QEMU command line (its boot command, what its autoboot
would run, typed once a key stopped the autoboot's wait, and a key at the shell's
countdown), and the shell runs its startup.nsh;
so does the check command's stick, whose transcript check --read turns into the verdict. A
machine without U-Boot, QEMU, UEFIExtract or the EDK II firmware the shell comes from skips
(exit 77), naming the package."""
import sys

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True

import argparse  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import select  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig import cache, console, disk  # noqa: E402
from rig.arch import ARCHES, Arch, probe_image, provider_image  # noqa: E402
from rig.machine import shell_image, uboot  # noqa: E402
import launch  # noqa: E402
from outcome import SKIP  # noqa: E402

RUN = ROOT / "rig/commands/run.py"
CHECK = ROOT / "rig/commands/check.py"
# Another architecture's U-Boot, which must be refused: x86 with x86 of the other width.
OTHER = {"ia32": "x64", "x64": "ia32", "aarch64": "arm", "arm": "aarch64"}

failures: list[str] = []


def fail(message: str) -> None:
    failures.append(message)
    print(f"FAIL {message}", file=sys.stderr)


def run(build: Path, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return launch.run([sys.executable, str(RUN), "--build-dir", str(build), *args],
                          capture_output=True, timeout=timeout)


def outputs(build: Path, arch: Arch) -> None:
    for what, args, expected in (
            ("sample", [], b"Find Print9Protocol.\r\n200\r\nstatus: 0x0 (EFI_SUCCESS)\n"),
            ("no provider", ["--no-provider"], b"Can't find Print9Protocol.\r\nstatus: 0x0 (EFI_SUCCESS)\n")):
        result = run(build, "--arch", arch.name, "--firmware", uboot.NAME, *args)
        err = result.stderr.decode(errors="replace")
        if result.returncode != 0 or result.stdout != expected:
            fail(f"{what}: exit {result.returncode}, printed {result.stdout!r}, expected "
                 f"{expected!r}\n{err}")
        board = uboot.BOARDS[arch.name].image
        if f"booting {arch.name.upper()} firmware {board.name} under {arch.qemu}" not in err:
            fail(f"{what}: did not boot {board} under {arch.qemu}:\n{err}")


def damaged_shell(build: Path, arch: Arch, work: Path) -> None:
    """The shell kept in the cache folder cut short, as a partial cache restore leaves it:
    found before use, said, and taken out again."""
    cache = work / "cache"
    environ = dict(os.environ, BRISEL_CACHE_DIR=str(cache))
    expected = b"Can't find Print9Protocol.\r\nstatus: 0x0 (EFI_SUCCESS)\n"
    for attempt in ("first", "after the cut"):
        result = launch.run([sys.executable, str(RUN), "--build-dir", str(build), "--arch", arch.name,
                             "--firmware", uboot.NAME, "--no-provider"], capture_output=True, timeout=60,
                            env=environ)
        err = result.stderr.decode(errors="replace")
        if result.returncode != 0 or result.stdout != expected:
            fail(f"damaged shell, {attempt} run: exit {result.returncode}, printed {result.stdout!r}\n{err}")
        if attempt != "first" and "is damaged" not in err:
            fail(f"damaged shell: the cut shell was not found before use:\n{err}")
        [kept] = cache.glob(f"shell-{arch.name}-*.efi")
        kept.write_bytes(kept.read_bytes()[:400000])


def refusals(build: Path, arch: Arch) -> None:
    """(what, arguments, what stderr must say): each exits 2 before any boot."""
    other = uboot.BOARDS[OTHER[arch.name]].image
    for what, args, message in (
            ("EDK II firmware as the image", ["--code", str(arch.code)],
             "is not a U-Boot image: EDK II firmware"),
            ("another architecture's U-Boot", ["--code", str(other)],
             f"it is not a U-Boot for --arch {arch.name}"),
            ("text as the image", ["--code", str(ROOT / "README.md")],
             "README.md is not a U-Boot image: no U-Boot banner in it"),
            ("a variable store", ["--vars", str(arch.vars)], "U-Boot keeps no variable store")):
        result = run(build, "--arch", arch.name, "--firmware", uboot.NAME, *args, timeout=30)
        err = result.stderr.decode(errors="replace")
        if result.returncode != 2 or message not in err or "booting" in err:
            fail(f"{what}: exit {result.returncode}, expected 2 and {message!r} before any "
                 f"boot; stderr:\n{err}")


def plain_qemu(arch: Arch, disk_image: Path, serial: str) -> list[str]:
    """A QEMU command line of the test's own: the board's U-Boot and the stick, no more."""
    board = uboot.BOARDS[arch.name]
    return [arch.qemu, *board.machine, "-bios", str(board.image),
            *(part.format(disk=disk_image, index=0) for part in board.disk),
            "-display", "none", "-monitor", "none", "-net", "none", "-no-reboot",
            "-serial", serial]


# What the plain machine's console is given: U-Boot's boot command at its prompt once a key
# has stopped its autoboot (the board's own bootcmd, which the autoboot would run 2 s
# later), and a key at the shell's countdown before startup.nsh (which ends it after its
# first second instead of its fifth). Both waits spin the processor.
KEYS = ((uboot.AUTOBOOT, b" "), (uboot.PROMPT, b"boot\r"), (b"seconds to skip", b" "))


def boot_by_uboot(arch: Arch, image: Path, done, limit: float = 30) -> tuple[bytes, bool]:
    """The stick in the board's U-Boot from a plain command line, its serial console on
    stdio, until `done(console)` or QEMU's exit: the console, and whether QEMU exited."""
    process = subprocess.Popen(plain_qemu(arch, image, "stdio"), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    serial, seen, typed, exited = b"", 0, 0, False
    deadline = time.monotonic() + limit
    try:
        while not done(serial) and time.monotonic() < deadline:
            if typed < len(KEYS) and (found := serial.find(KEYS[typed][0], seen)) >= 0:
                try:
                    process.stdin.write(KEYS[typed][1])
                    process.stdin.flush()
                except BrokenPipeError:
                    pass     # QEMU is gone: its output's end says so next
                seen = found + len(KEYS[typed][0])
                typed += 1
                continue
            ready, _, _ = select.select([process.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    try:
                        process.wait(timeout=10)
                        exited = True
                    except subprocess.TimeoutExpired:
                        pass
                    break
                serial += chunk
    finally:
        process.kill()
        process.wait()
    return serial, exited


def stick(build: Path, arch: Arch, work: Path) -> None:
    image = work / "stick.img"
    result = run(build, "--arch", arch.name, "--firmware", uboot.NAME, "--disk", str(image))
    if result.returncode != 0:
        fail(f"--disk: exit {result.returncode}\n{result.stderr.decode(errors='replace')}")
        return
    [shell] = cache.cache_folder().glob(f"{shell_image.cached_prefix(arch, arch.code)}*.efi")
    names = [uboot.SHELL, f"EFI/BOOT/{arch.boot_file}", "Brisel.efi", "provider.efi", "startup.nsh"]
    found = disk.read(image, names[:1] + names[2:])
    expected = {uboot.SHELL: shell.read_bytes(), "Brisel.efi": probe_image(build, arch).read_bytes(),
                "provider.efi": provider_image(build, arch, "Sample").read_bytes()}
    for name, data in expected.items():
        if found.get(name) != data:
            fail(f"--disk: {name} on the stick is not the {name} the run boots with")
    if found.get("startup.nsh") is None:
        fail("--disk: no startup.nsh on the stick")
    listing = subprocess.run(["mdir", "-b", "-i", str(image), "::/EFI/BOOT"], capture_output=True,
                             text=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    if arch.boot_file not in listing.stdout.upper():
        fail(f"--disk: no EFI/BOOT/{arch.boot_file} on the stick: {listing.stdout!r}")
    if arch.instruction_set == "x86":
        return   # U-Boot's x86 autoboot starts Linux, not the removable-media file
    # U-Boot's own boot flow, from a command line that is not the rig's: it starts the
    # removable-media file, and that shell runs the stick's startup.nsh, which stays in the
    # shell: read until its last line.
    serial, _ = boot_by_uboot(arch, image, lambda serial: re.search(rb"returned 0x[0-9A-Fa-f]+\r", serial))
    lines = [line.strip() for line in console.serial_lines(serial)]
    for wanted in ("Find Print9Protocol.", "200", "Brisel.efi returned 0x0"):
        if wanted not in lines:
            fail(f"the stick booted by U-Boot: no line {wanted!r}; console's end:\n"
                 + "\n".join(console.tail(serial)))
            break

    # The check command's stick for a real machine: the shell on it too, the transcript it
    # writes read back to the verdict.
    checked = work / "check.img"
    result = launch.run([sys.executable, str(CHECK), "--build-dir", str(build), "--arch",
                             arch.name, "--firmware", uboot.NAME, "--disk", str(checked)],
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0 or uboot.SHELL not in result.stderr:
        fail(f"check --disk: exit {result.returncode}\n{result.stderr}")
        return
    serial, powered_off = boot_by_uboot(arch, checked, lambda serial: False, limit=60)
    if not powered_off:
        fail("the check command's stick booted by U-Boot did not power off within 60 s; "
             "console's end:\n" + "\n".join(console.tail(serial)))
        return
    result = launch.run([sys.executable, str(CHECK), "--build-dir", str(build), "--arch",
                             arch.name, "--read", str(checked)], capture_output=True, text=True,
                            timeout=60)
    if result.returncode != 0 or f"Print9Sample.efi on {arch.name.upper()}: conformant" not in result.stdout:
        fail(f"check --read of the stick U-Boot booted: exit {result.returncode}\n"
             f"{result.stdout}{result.stderr}")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--arch", choices=sorted(ARCHES), required=True)
    options = parser.parse_args()
    arch = ARCHES[options.arch]
    if lacking := uboot.missing(arch) or shell_image.missing(arch):
        print(f"SKIP {arch.name} U-Boot run: {lacking}", file=sys.stderr)
        return SKIP
    outputs(options.build_dir, arch)
    refusals(options.build_dir, arch)
    with tempfile.TemporaryDirectory() as work:
        stick(options.build_dir, arch, Path(work))
    with tempfile.TemporaryDirectory() as work:
        damaged_shell(options.build_dir, arch, Path(work))
    if failures:
        return 1
    print(f"ok {arch.name} U-Boot run")
    return 0


if __name__ == "__main__":
    sys.exit(main())

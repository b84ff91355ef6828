"""The stick for a real machine, end to end: written by `check --disk`, booted by a plain QEMU
command line of its own (not the rig's: no key typed, no script of the rig's, the stick alone
as the machine's disk), and read back by `check --read` from the image, from a folder of its
files and from the serial console's log:

    stick.py --build-dir BUILD --arch ARCH ROW [--booted FOLDER]

Rows: a conformant provider, a non-conformant one, the forgers that look for the stick's
key at their first call (each judged on its own formatting: the checker cleared the key
before), the forger that reads the stick at its driver entry (the limit the README states:
its forged transcript verifies), a stick booted a second time (which finds no key and
leaves what the first boot wrote), a transcript cut short, a transcript read under another
stick's key. The row `boot` only writes the Sample stick and boots it,
into FOLDER (a link to a folder of its own, replaced whole once the boot is over): the rows
given `--booted FOLDER` read that one boot instead of booting a stick of their own. A
machine without the architecture's QEMU or firmware skips (exit 77)."""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig import console, disk  # noqa: E402
from rig.arch import ARCHES, Arch, provider_image  # noqa: E402
from rig.machine import flash  # noqa: E402
from rig.shell import scripts  # noqa: E402
from rig.verdict.check_lines import CHECKS  # noqa: E402
from fat_image import fat_image  # noqa: E402
import launch  # noqa: E402
from outcome import Failure, outcome  # noqa: E402

CHECK = ROOT / "rig/commands/check.py"
# The stick boots fully with the shell's 5-second countdown; a hang ends it at the limit.
BOOT_SECONDS = 90
# The boot's files in its folder: the stick, its key beside it, the serial console's log.
STICK, LOG = "stick.img", "serial.log"


def check_command(build: Path, *args: str) -> subprocess.CompletedProcess:
    return launch.run([sys.executable, str(CHECK), "--build-dir", str(build), *args],
                          capture_output=True, text=True, timeout=120)


def boot_plainly(arch: Arch, stick: Path, work: Path) -> bytes:
    """The stick in a machine booted by hand: the firmware's code and a fresh copy of its
    store, the stick as its disk, the serial console to a file."""
    code, store = work / "code.fd", work / "vars.fd"
    shutil.copyfile(arch.code, code)
    shutil.copyfile(arch.vars, store)
    for unit in (code, store):
        flash.fit_flash(arch, unit, unit)
    log = work / LOG
    command = [arch.qemu, *arch.machine,
               "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
               "-drive", f"if=pflash,format=raw,unit=1,file={store}",
               *(part.format(disk=stick, index=0) for part in arch.disk),
               # Nothing reads a display: drawing the checker's lines costs about 0.5 s.
               "-vga", "none", "-display", "none", "-monitor", "none", "-net", "none",
               "-no-reboot", "-serial", f"file:{log}"]
    try:
        subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOOT_SECONDS)
    except subprocess.TimeoutExpired:
        raise Failure(f"the stick's machine did not power off within {BOOT_SECONDS} s:\n"
                      + "\n".join(console.tail(log.read_bytes()))) from None
    return log.read_bytes()


def read_back(build: Path, path: Path, key: Path, *extra: str) -> subprocess.CompletedProcess:
    return check_command(build, "--read", str(path), "--key", str(key), *extra)


def expect_verdict(build: Path, arch: Arch, stick: Path, log: Path, folder: Path, fails: set[str]) -> None:
    key = Path(f"{stick}.key")
    status = 3 if fails else 0
    for what, path in (("image", stick), ("folder", folder), ("console log", log)):
        result = read_back(build, path, key, "--json")
        if result.returncode != status:
            raise Failure(f"--read of the {what}: exit {result.returncode}, expected {status}\n"
                          f"{result.stdout}\n{result.stderr}")
        report = json.loads(result.stdout)
        results = {check["name"]: check["result"] for check in report["checks"]}
        expected = {name: "fail" if name in fails else "info" if name == "buffer-size-unit" else "pass"
                    for name in CHECKS}
        if results != expected or report["arch"] != arch.name or report["conformant"] != (not fails):
            raise Failure(f"--read of the {what} gave {report}, expected the checks {expected}")
    table = read_back(build, stick, key)
    if "Print9" not in table.stdout.splitlines()[-1] or table.returncode != status:
        raise Failure(f"--read's table:\n{table.stdout}\n{table.stderr}")


VARIANTS = {"sample": "Sample", "not-conformant": "TerminatorPastEnd",
            "forges-from-env": "ForgesFromEnv", "forges-from-argv": "ForgesFromArgv",
            "forges-from-file": "ForgesFromFile", "forges-at-entry": "ForgesFromFileAtEntry",
            "booted-again": "Sample", "cut-short": "Sample", "other-key": "Sample", "partitioned": "Sample"}
# The rows read back as a verdict, and the checks each fails.
FORGED = frozenset({"decimal", "zero-size"})
VERDICTS = {"sample": set(), "not-conformant": {"bounds", "terminated"}, "partitioned": set(),
            "forges-from-env": FORGED, "forges-from-argv": FORGED, "forges-from-file": FORGED,
            "forges-at-entry": set(), "booted-again": set()}
# A shared boot's folder that no link names any more is removed once no row can still be
# reading it: longer than any test may run.
STALE_SECONDS = 600


def write_and_boot(build: Path, arch: Arch, variant: str, work: Path, partitioned: bool = False) -> None:
    """The stick for `variant` written into `work` and booted there; `partitioned`, its
    files first copied onto a FAT32 partition of an MBR disk, as a user who copies them
    onto a stick of theirs has it."""
    stick = work / STICK
    made = check_command(build, "--arch", arch.name, "--disk", str(stick),
                         "--provider", str(provider_image(build, arch, variant)))
    key = Path(f"{stick}.key")
    if made.returncode or not stick.is_file() or (key.stat().st_mode & 0o077):
        raise Failure(f"--disk: exit {made.returncode}, key mode "
                      f"{oct(key.stat().st_mode) if key.exists() else 'missing'}\n{made.stderr}")
    if partitioned:
        names = ["Print9Check.efi", "Brisel.efi", "provider.efi", "startup.nsh", scripts.KEY_FILE]
        files = disk.read(stick, names)
        fat_image(stick, {name: data for name, data in files.items() if data is not None},
                  fat32=True, table="mbr")
    boot_plainly(arch, stick, work)


def boot_shared(build: Path, arch: Arch, link: Path) -> None:
    """The Sample stick booted once into a folder of its own beside `link`, which then names
    it; a failed boot leaves no link, so no row reads an earlier boot's."""
    link.parent.mkdir(parents=True, exist_ok=True)
    link.unlink(missing_ok=True)
    work = Path(tempfile.mkdtemp(prefix=f"{link.name}.", dir=link.parent))
    try:
        write_and_boot(build, arch, "Sample", work)
        for copy in ("code.fd", "vars.fd"):
            (work / copy).unlink()     # the boot's own flash, which no row reads
        if not disk.read(work / STICK, ["check.txt"]).get("check.txt"):
            raise Failure("the stick came back without check.txt:\n"
                          + "\n".join(console.tail((work / LOG).read_bytes())))
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    new = link.with_name(f"{link.name}.link-{os.getpid()}")
    new.unlink(missing_ok=True)
    new.symlink_to(work.name)
    new.replace(link)
    for old in link.parent.glob(f"{link.name}.*"):
        if old != work and old.is_dir() and time.time() - old.stat().st_mtime > STALE_SECONDS:
            shutil.rmtree(old, ignore_errors=True)


def boot_again(arch: Arch, work: Path) -> None:
    """The stick in `work`, booted once already, booted again: its checker has taken the
    key, so the script says so and leaves every file it wrote; the first boot's log stays."""
    stick, log, first = work / STICK, work / LOG, work / "first.log"
    names = ["check.txt", "checkst.txt", "probe.txt", "probest.txt", "load.txt"]
    before = disk.read(stick, names)
    log.replace(first)
    serial = boot_plainly(arch, stick, work)
    first.replace(log)
    if b"this stick has run" not in serial or disk.read(stick, names) != before:
        raise Failure("booted again, the stick did not keep its first boot's files:\n"
                      + "\n".join(console.tail(serial)))


def run_row(build: Path, arch: Arch, row: str, booted: Path | None) -> None:
    with tempfile.TemporaryDirectory(prefix="stick-", dir=build) as folder:
        work = Path(folder)
        if booted is None:
            write_and_boot(build, arch, VARIANTS[row], work, partitioned=row == "partitioned")
            if row == "booted-again":
                boot_again(arch, work)
            made = work
        else:
            # Resolved once: a later boot of the fixture's may name another folder meanwhile.
            try:
                made = booted.resolve(strict=True)
            except OSError:
                raise Failure(f"no booted stick in {booted} (the row `boot` makes it)") from None
        stick, log = made / STICK, made / LOG
        key = Path(f"{stick}.key")
        serial = log.read_bytes()
        files = work / "mounted"
        files.mkdir()
        names = ["check.txt", "checkst.txt", "probe.txt", "probest.txt", "load.txt"]
        for name, data in disk.read_bounded(stick, disk.volume_offset(stick), names, 1 << 30).items():
            if data is not None:
                (files / name).write_bytes(data)
        if not (files / "check.txt").exists():
            raise Failure("the stick came back without check.txt:\n" + "\n".join(console.tail(serial)))

        if row in VERDICTS:
            expect_verdict(build, arch, stick, log, files, VERDICTS[row])
            left = disk.read_bounded(stick, disk.volume_offset(stick), [scripts.KEY_FILE], 1 << 30)
            if left[scripts.KEY_FILE] is not None:
                raise Failure("the key file is still on the stick after its boot")
            return
        if row == "cut-short":
            # The transcript as a machine powered off halfway would leave it.
            data = (files / "check.txt").read_bytes()
            (files / "check.txt").write_bytes(data[:len(data) // 2 // 2 * 2])
            cases = [("folder", files, key)]
        else:
            other = work / "other.img"
            remade = check_command(build, "--arch", arch.name, "--disk", str(other))
            if remade.returncode:
                raise Failure(f"--disk of the second stick: {remade.stderr}")
            cases = [("image", stick, Path(f"{other}.key")), ("console log", log, Path(f"{other}.key"))]
        for what, path, with_key in cases:
            result = read_back(build, path, with_key, "--json")
            report = json.loads(result.stdout) if result.stdout.strip() else {}
            if result.returncode != 1 or report.get("conformant") is not None or not report.get("error"):
                raise Failure(f"{row} --read of the {what}: exit {result.returncode}, expected 1 and "
                              f"no verdict\n{result.stdout}\n{result.stderr}")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--arch", choices=sorted(ARCHES), required=True)
    parser.add_argument("--booted", type=Path, metavar="FOLDER")
    parser.add_argument("row", choices=["boot", *VARIANTS])
    options = parser.parse_args()
    if options.row == "boot" and options.booted is None:
        parser.error("the row boot needs --booted FOLDER")
    arch = ARCHES[options.arch]
    build = options.build_dir.resolve()
    case = ((lambda: boot_shared(build, arch, options.booted.absolute())) if options.row == "boot"
            else lambda: run_row(build, arch, options.row, options.booted))
    return outcome(f"{options.arch} stick {options.row}", flash.missing(arch), case,
                   (Failure, subprocess.TimeoutExpired, OSError, json.JSONDecodeError))


if __name__ == "__main__":
    sys.exit(main())

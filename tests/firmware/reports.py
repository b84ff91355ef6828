"""The check command with several providers, and the JUnit reports of check and run, on the
real firmware:

    reports.py --build-dir BUILD --arch ARCH ROW

`several`: three providers and a folder in one command, each checked from the saved machine:
a table each in the order given, the worst exit status, a JSON list, a JUnit suite each.
`several-boot-failed`: one provider that does not load among good ones: its suite is an
error, the exit status the failed boot's. `several-interrupted`: SIGINT while three checks
hang ends them all with 130, nothing left running or behind. `junit-run`: the run command's report for a good
run and for a provider that does not load. `junit-refused`: a report naming an input or one
of the tool's own images is refused before any boot. A machine without the architecture's
QEMU or firmware skips (exit 77)."""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import xml.etree.ElementTree as ET  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig.machine import flash  # noqa: E402
from rig.arch import ARCHES, Arch, probe_image, provider_image  # noqa: E402
from rig.verdict.check_lines import CHECKS  # noqa: E402
import launch  # noqa: E402
from outcome import Failure, outcome  # noqa: E402



def command(name: str, build: Path, *args: str) -> subprocess.CompletedProcess:
    return launch.run([sys.executable, str(ROOT / f"rig/commands/{name}.py"), "--build-dir", str(build), *args],
                          capture_output=True, text=True, timeout=170)


def suites(path: Path) -> dict[str, ET.Element]:
    root = ET.parse(path).getroot()
    if root.tag != "testsuites":
        raise Failure(f"{path}: the root is <{root.tag}>")
    found = {}
    for suite in root.findall("testsuite"):
        cases = suite.findall("testcase")
        for count, tag in (("failures", "failure"), ("errors", "error"), ("skipped", "skipped")):
            if int(suite.get(count)) != sum(len(case.findall(tag)) for case in cases):
                raise Failure(f"{path}: suite {suite.get('name')} counts {count} wrong")
        if int(suite.get("tests")) != len(cases):
            raise Failure(f"{path}: suite {suite.get('name')} counts its tests wrong")
        found[suite.get("name")] = suite
    return found


def failing(suite: ET.Element) -> set[str]:
    return {case.get("name") for case in suite.findall("testcase") if case.find("failure") is not None}


def several(build: Path, arch: Arch, work: Path) -> None:
    folder = work / "more"
    folder.mkdir()
    for variant in ("WritesAtZeroSize", "ByteCount"):
        shutil.copyfile(provider_image(build, arch, variant), folder / f"Print9{variant}.efi")
    given = [provider_image(build, arch, "Sample"), provider_image(build, arch, "UnsignedDecimal"), folder]
    names = ["Print9Sample.efi", "Print9UnsignedDecimal.efi", "Print9ByteCount.efi", "Print9WritesAtZeroSize.efi"]
    fails = {"Print9UnsignedDecimal.efi": {"decimal"}, "Print9WritesAtZeroSize.efi": {"zero-size"}}
    args = ["--arch", arch.name, *(part for path in given for part in ("--provider", str(path)))]
    report = work / "report.xml"
    table = command("check", build, *args, "--junit", str(report))
    summaries = [line for line in table.stdout.splitlines() if " on " in line and ": " in line]
    expected = [f"{name} on {arch.name.upper()}: " + (f"not conformant ({', '.join(sorted(fails[name]))} failed)"
                                                      if name in fails else "conformant") for name in names]
    if table.returncode != 3 or summaries != expected:
        raise Failure(f"exit {table.returncode}, summaries {summaries}, expected 3 and {expected}\n{table.stderr}")
    found = suites(report)
    if list(found) != [f"{name} on {arch.name.upper()}" for name in names]:
        raise Failure(f"JUnit suites {list(found)}")
    for name in names:
        suite = found[f"{name} on {arch.name.upper()}"]
        if [case.get("name") for case in suite.findall("testcase")] != list(CHECKS) or \
                failing(suite) != fails.get(name, set()):
            raise Failure(f"suite {name}: cases {[c.get('name') for c in suite]}, failing {failing(suite)}")

    listed = command("check", build, *args, "--json")
    objects = json.loads(listed.stdout)
    if listed.returncode != 3 or [Path(o["provider"]).name for o in objects] != names or \
            [o["conformant"] for o in objects] != [name not in fails for name in names]:
        raise Failure(f"--json: exit {listed.returncode}, {listed.stdout[:2000]}")


def several_boot_failed(build: Path, arch: Arch, work: Path) -> None:
    args = ["--arch", arch.name, "--provider", str(provider_image(build, arch, "Sample")),
            "--provider", str(provider_image(build, arch, "EntryFails")),
            "--provider", str(provider_image(build, arch, "UnsignedDecimal"))]
    report = work / "report.xml"
    result = command("check", build, *args, "--junit", str(report))
    found = suites(report)
    failed = found.get(f"Print9EntryFails.efi on {arch.name.upper()}")
    error = None if failed is None else failed.find("testcase/error")
    if result.returncode != 1 or error is None or "did not load" not in error.get("message"):
        raise Failure(f"exit {result.returncode}, expected 1 and an error suite for the driver that "
                      f"does not load:\n{report.read_text()}\n{result.stderr}")
    if f"Print9UnsignedDecimal.efi on {arch.name.upper()}: not conformant (decimal failed)" not in result.stdout:
        raise Failure(f"the other providers' tables are missing:\n{result.stdout}")


def several_interrupted(build: Path, arch: Arch, work: Path) -> None:
    # Checks run in threads of the command: a stop signal, which only its main thread
    # hears, still ends every one of them, each stopping its QEMU and leaving no files.
    tmp = work / "tmp"
    tmp.mkdir()
    code = work / f"code-{os.getpid()}-several.fd"
    shutil.copyfile(arch.code, code)
    hang = provider_image(build, arch, "Hang")
    given = [work / f"Hang{number}.efi" for number in range(3)]
    for provider in given:
        shutil.copyfile(hang, provider)
    process = subprocess.Popen(
        [sys.executable, str(ROOT / "rig/commands/check.py"), "--build-dir", str(build), "--arch", arch.name,
         "--code", str(code), *(part for provider in given for part in ("--provider", str(provider)))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=str(tmp)))
    said, started = b"", set()
    # Every provider's checker started, and so stuck in the call that never returns.
    while len(started) < len(given):
        line = process.stderr.readline()
        if not line:
            raise Failure(f"the command ended before its checks started: {said.decode(errors='replace')}")
        said += line
        if b"shell started the script" in line:
            started.add(line.split(b"]")[0])
    process.send_signal(signal.SIGINT)
    try:
        _, rest = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        raise Failure("the command did not stop within 20 s of SIGINT") from None
    said += rest
    left = [path.name for path in tmp.iterdir()]
    left += [proc.name for proc in Path("/proc").iterdir() if proc.name.isdigit() and running(proc, code)]
    if process.returncode != 130 or said.count(b"brisel: interrupted") < len(given) or left:
        raise Failure(f"exit {process.returncode}, expected 130, an interruption per check and "
                      f"nothing left behind, found {left}:\n{said.decode(errors='replace')}")


def running(proc: Path, code: Path) -> bool:
    try:
        return str(code).encode() in (proc / "cmdline").read_bytes()
    except OSError:
        return False


def junit_run(build: Path, arch: Arch, work: Path) -> None:
    good, bad = work / "good.xml", work / "bad.xml"
    result = command("run", build, "--arch", arch.name, "--junit", str(good))
    suite = suites(good).get(f"Print9Sample.efi on {arch.name.upper()}")
    if result.returncode != 0 or suite is None or suite.find("testcase/error") is not None or \
            suite.findtext("system-out") != "Find Print9Protocol.\r\n200\r\nstatus: 0x0 (EFI_SUCCESS)\n":
        raise Failure(f"run: exit {result.returncode}\n{good.read_text() if good.exists() else ''}\n{result.stderr}")
    result = command("run", build, "--arch", arch.name, "--junit", str(bad),
                     "--provider", str(provider_image(build, arch, "EntryFails")))
    error = suites(bad)[f"Print9EntryFails.efi on {arch.name.upper()}"].find("testcase/error")
    if result.returncode != 1 or error is None or "did not load" not in error.get("message"):
        raise Failure(f"run of a driver that does not load: exit {result.returncode}\n{bad.read_text()}")


def junit_refused(build: Path, arch: Arch, work: Path) -> None:
    provider = work / "provider.efi"
    shutil.copyfile(provider_image(build, arch, "Sample"), provider)
    for name in ("check", "run"):
        for target, what in ((provider, "is the provider"), (probe_image(build, arch), "tool's own")):
            before = target.read_bytes()
            result = command(name, build, "--arch", arch.name, "--provider", str(provider), "--junit", str(target))
            if result.returncode != 2 or what not in result.stderr or "booting" in result.stderr \
                    or target.read_bytes() != before:
                raise Failure(f"{name} --junit {target}: exit {result.returncode}\n{result.stderr}")


ROWS = {"several": several, "several-boot-failed": several_boot_failed,
        "several-interrupted": several_interrupted, "junit-run": junit_run,
        "junit-refused": junit_refused}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--arch", choices=sorted(ARCHES), required=True)
    parser.add_argument("row", choices=sorted(ROWS))
    options = parser.parse_args()
    arch = ARCHES[options.arch]
    build = options.build_dir.resolve()

    def case() -> None:
        with tempfile.TemporaryDirectory(prefix="reports-", dir=build) as folder:
            ROWS[options.row](build, arch, Path(folder))
    return outcome(f"{options.arch} {options.row}", flash.missing(arch), case,
                   (Failure, subprocess.TimeoutExpired, OSError, json.JSONDecodeError, ET.ParseError))


if __name__ == "__main__":
    sys.exit(main())

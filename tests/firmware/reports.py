"""The check command with several providers, and the JUnit reports of check and run, on the
real firmware:

    reports.py --build-dir BUILD --arch ARCH ROW

`several`: three providers and a folder in one command, each checked from the saved machine:
a table each in the order given, the worst exit status, a JSON list, a JUnit suite each, two
files of one name in two folders told apart by their paths everywhere, as Debian's
python3-junitparser reads the report too.
`several-boot-failed`: one provider that does not load among good ones: its suite is an
error, the exit status the failed boot's. `several-interrupted`: SIGINT while three checks
hang ends them all with 130, nothing left running or behind. `junit-run`: the run command's report for a good
run, for a provider that does not load, one that crashes (its dump and place line in the
error) and one that never returns (where it spins), one case named the same in each, with the boot's time; and `run --json`. `junit-refused`: a report naming an input or one
of the tool's own images is refused before any boot. A machine without the architecture's
QEMU or firmware skips (exit 77)."""
import sys

sys.dont_write_bytecode = True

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

from rig.arch import Arch, probe_image, provider_image  # noqa: E402
from rig.verdict.check_lines import CHECKS  # noqa: E402
from rig.version import VERSION  # noqa: E402
import launch  # noqa: E402
import scenario  # noqa: E402
from outcome import Failure  # noqa: E402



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


def consumed(path: Path) -> dict[str, list[tuple[str, str, float, list[str]]]]:
    """The report as a JUnit consumer nobody here wrote reads it: per suite name, each case's
    name, classname, time and results. A merger folds suites of one name: none repeats."""
    try:
        from junitparser import JUnitXml
    except ImportError:
        raise Failure("junitparser is missing (Debian package python3-junitparser)") from None
    found: dict[str, list[tuple[str, str, float, list[str]]]] = {}
    for suite in JUnitXml.fromfile(str(path)):
        if suite.name in found:
            raise Failure(f"{path}: two suites named {suite.name!r}")
        found[suite.name] = [(case.name, case.classname, case.time, [type(r).__name__ for r in case.result])
                             for case in suite]
    return found


def failing(suite: ET.Element) -> set[str]:
    return {case.get("name") for case in suite.findall("testcase") if case.find("failure") is not None}


def several(build: Path, arch: Arch, work: Path) -> None:
    folder = work / "more"
    folder.mkdir()
    # The byte-counting provider under the sample's file name: two providers of one name.
    for variant, name in (("WritesAtZeroSize", "Print9WritesAtZeroSize.efi"), ("ByteCount", "Print9Sample.efi")):
        shutil.copyfile(provider_image(build, arch, variant), folder / name)
    given = [provider_image(build, arch, "Sample"), provider_image(build, arch, "UnsignedDecimal"), folder]
    paths = [str(given[0]), str(given[1]), str(folder / "Print9Sample.efi"), str(folder / "Print9WritesAtZeroSize.efi")]
    fails = {paths[1]: {"decimal"}, paths[3]: {"zero-size"}}
    args = ["--arch", arch.name, *(part for path in given for part in ("--provider", str(path)))]
    report = work / "report.xml"
    table = command("check", build, *args, "--junit", str(report))
    summaries = [line for line in table.stdout.splitlines() if " on " in line and ": " in line]
    on = f" on {arch.name.upper()}"
    expected = [f"{path}{on}: " + (f"not conformant ({', '.join(sorted(fails[path]))} failed)"
                                   if path in fails else "conformant") for path in paths]
    prefixes = {line.split("] ", 1)[0] + "]" for line in table.stderr.splitlines() if line.startswith("[")}
    if table.returncode != 3 or summaries != expected or prefixes != {f"[{path}]" for path in paths}:
        raise Failure(f"exit {table.returncode}, summaries {summaries}, progress {prefixes}, expected 3 and "
                      f"{expected}\n{table.stderr}")
    found = suites(report)
    if list(found) != [f"check {path}{on}" for path in paths]:
        raise Failure(f"JUnit suites {list(found)}")
    for path in paths:
        suite = found[f"check {path}{on}"]
        if [case.get("name") for case in suite.findall("testcase")] != list(CHECKS) or \
                failing(suite) != fails.get(path, set()):
            raise Failure(f"suite {path}: cases {[c.get('name') for c in suite]}, failing {failing(suite)}")
    read = consumed(report)
    classes = {case[1] for cases in read.values() for case in cases}
    if list(read) != list(found) or len(classes) != len(paths) or \
            [name for name, *_ in read[f"check {paths[3]}{on}"]] != list(CHECKS):
        raise Failure(f"junitparser reads {read}")

    listed = command("check", build, *args, "--json")
    objects = json.loads(listed.stdout)
    if listed.returncode != 3 or [o["provider"] for o in objects] != paths or \
            [o["conformant"] for o in objects] != [path not in fails for path in paths] or \
            {o.get("version") for o in objects} != {VERSION}:
        raise Failure(f"--json: exit {listed.returncode}, {listed.stdout[:2000]}")


def several_boot_failed(build: Path, arch: Arch, work: Path) -> None:
    args = ["--arch", arch.name, "--provider", str(provider_image(build, arch, "Sample")),
            "--provider", str(provider_image(build, arch, "EntryFails")),
            "--provider", str(provider_image(build, arch, "UnsignedDecimal"))]
    report = work / "report.xml"
    result = command("check", build, *args, "--junit", str(report))
    found = suites(report)
    failed = found.get(f"check {provider_image(build, arch, 'EntryFails')} on {arch.name.upper()}")
    error = None if failed is None else failed.find("testcase/error")
    if result.returncode != 1 or error is None or "did not load" not in error.get("message"):
        raise Failure(f"exit {result.returncode}, expected 1 and an error suite for the driver that "
                      f"does not load:\n{report.read_text()}\n{result.stderr}")
    if f"{provider_image(build, arch, 'UnsignedDecimal')} on {arch.name.upper()}: not conformant (decimal failed)" \
            not in result.stdout:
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
    good, bad, crashed = work / "good.xml", work / "bad.xml", work / "crashed.xml"
    on = f" on {arch.name.upper()}"
    result = command("run", build, "--arch", arch.name, "--junit", str(good))
    suite = suites(good).get(f"run Print9Sample.efi{on}")
    if result.returncode != 0 or suite is None or suite.find("testcase/error") is not None or \
            suite.findtext("system-out") != "Find Print9Protocol.\r\n200\r\nstatus: 0x0 (EFI_SUCCESS)\n":
        raise Failure(f"run: exit {result.returncode}\n{good.read_text() if good.exists() else ''}\n{result.stderr}")
    result = command("run", build, "--arch", arch.name, "--junit", str(bad),
                     "--provider", str(provider_image(build, arch, "EntryFails")))
    error = suites(bad)[f"run {provider_image(build, arch, 'EntryFails')}{on}"].find("testcase/error")
    if result.returncode != 1 or error is None or "did not load" not in error.get("message"):
        raise Failure(f"run of a driver that does not load: exit {result.returncode}\n{bad.read_text()}")
    traps = provider_image(build, arch, "TrapsNamed")
    result = command("run", build, "--arch", arch.name, "--junit", str(crashed), "--provider", str(traps))
    error = suites(crashed)[f"run {traps}{on}"].find("testcase/error")
    if result.returncode != 1 or error is None or "| !!!! " not in error.text or \
            f"crashed in {traps.name} at offset" not in error.text:
        raise Failure(f"run of a provider that crashes: exit {result.returncode}\n{crashed.read_text()}")
    spins, hung = provider_image(build, arch, "SpinsNamed"), work / "hung.xml"
    result = command("run", build, "--arch", arch.name, "--junit", str(hung), "--provider", str(spins),
                     "--timeout", "10")
    error = suites(hung)[f"run {spins}{on}"].find("testcase/error")
    if result.returncode != 1 or error is None or f"it spins in {spins.name} at offset" not in error.text:
        raise Failure(f"run of a provider that never returns: exit {result.returncode}\n{hung.read_text()}")
    # One case in the same place whatever came of the run, each with the boot's time.
    cases = [consumed(path) for path in (good, bad, crashed, hung)]
    if [[name for name, *_ in found] for report in cases for found in report.values()] != [["Brisel.efi"]] * 4 \
            or any(time <= 0 for report in cases for found in report.values() for _, _, time, _ in found):
        raise Failure(f"the run's cases as junitparser reads them: {cases}")
    printed = command("run", build, "--arch", arch.name, "--json", "--provider", str(traps))
    obj = json.loads(printed.stdout)
    if printed.returncode != 1 or obj["exit_status"] != 1 or not obj["dump"] or \
            not obj["place"].startswith(f"crashed in {traps.name} at offset") or obj["version"] != VERSION:
        raise Failure(f"run --json of a provider that crashes: exit {printed.returncode}\n{printed.stdout}")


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


def in_a_folder(row):
    """The row given a folder of its own in the build tree, gone after it."""
    def run(build: Path, arch: Arch) -> None:
        build = build.resolve()
        with tempfile.TemporaryDirectory(prefix="reports-", dir=build) as folder:
            row(build, arch, Path(folder))
    return run


# Through the commands on IA32: what they do with several providers and JUnit is the same
# on every architecture.
ROWS = {name: scenario.Row(in_a_folder(row), ("ia32",)) for name, row in {
    "several": several, "several-boot-failed": several_boot_failed,
    "several-interrupted": several_interrupted, "junit-run": junit_run,
    "junit-refused": junit_refused}.items()}


if __name__ == "__main__":
    sys.exit(scenario.main(
        ROWS, (Failure, subprocess.TimeoutExpired, OSError, json.JSONDecodeError, ET.ParseError)))

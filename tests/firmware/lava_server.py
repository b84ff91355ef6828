"""The check command through a real LAVA server, as a lab runs it:

    lava_server.py --build-dir BUILD

starts a whole lab on this machine (lava_lab.py: PostgreSQL, the server, its publisher and
scheduler, a worker with two QEMU devices, all on 127.0.0.1) and runs `check --lava`
against it, one lab for every case, since the lab's start is most of the cost:

- four providers at once on the two devices (--json and --junit): the sample and the
  byte-counting one conformant, one that forges passing lines on the console not conformant
  (the dispatcher's own pattern takes forged lines; the rig's verdict does not), and one
  whose call never returns, `returns` failed once the lab's console stays quiet in it;
- a boot that cannot reach the checker in its time limit: Incomplete, exit 1, the job's
  error and its address;
- the job's files fetched by URL from where the lab serves --lava-files;
- an interrupted check: exit 130, its jobs cancelled on the server;
- an identity lavacli does not know: bad input;
- the lab's device, from `lava --device-dict`, rendered for every architecture, EDK II's and
  U-Boot's: the machine of the lava command's own device.yaml;
- a provider on U-Boot's board, through the same devices.

No command's output ever holds the lab's token. A machine without the lab's packages skips
(exit 77) naming them."""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import functools  # noqa: E402
import http.server  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import xml.etree.ElementTree as ET  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support"), str(Path(__file__).resolve().parent)]

from rig.arch import ARCHES, provider_image  # noqa: E402
from rig import lava_job  # noqa: E402
from rig.machine import flash, uboot  # noqa: E402
from outcome import Failure, outcome  # noqa: E402
import lava_lab  # noqa: E402

CHECK = ROOT / "rig/commands/check.py"
ARCH = ARCHES["ia32"]
COMMAND_SECONDS = 240


class Checks:
    def __init__(self, build: Path, lab: lava_lab.Lab):
        self.build, self.lab = build, lab
        self.env = {**os.environ, **lab.environment}

    def provider(self, name: str) -> str:
        return str(provider_image(self.build, ARCH, name))

    def argv(self, *args: str) -> list[str]:
        return [sys.executable, str(CHECK), "--build-dir", str(self.build), "--lava",
                lava_lab.IDENTITY, *args]

    def run(self, *args: str) -> subprocess.CompletedProcess:
        done = subprocess.run(self.argv(*args), capture_output=True, text=True, env=self.env,
                              timeout=COMMAND_SECONDS)
        self.no_token(done.stdout + done.stderr)
        return done

    def no_token(self, text: str) -> None:
        if self.lab.token in text:
            raise Failure("a command's output holds the lab's token")

    def jobs(self) -> list[dict]:
        server = self.lab.server()
        return [server.scheduler.jobs.show(str(job["id"]))
                for job in server.scheduler.jobs.list(None, None, 0, 100)]


def expect(done: subprocess.CompletedProcess, status: int, what: str) -> None:
    if done.returncode != status:
        raise Failure(f"{what}: exit {done.returncode}, expected {status}:\n{done.stderr[-3000:]}"
                      f"\n{done.stdout[-2000:]}")


def failed(result: dict) -> set[str]:
    return {check["name"] for check in result["checks"] if check["result"] == "fail"}


def four_at_once(checks: Checks, work: Path) -> None:
    # The hang first: its device waits out the quiet rule while the other three share the
    # other one.
    names = ["Hang", "Sample", "ByteCount", "ForgesVerdict"]
    report = work / "report.xml"
    done = checks.run(*[arg for name in names for arg in ("--provider", checks.provider(name))],
                      "--json", "--junit", str(report))
    expect(done, 3, "four providers")
    results = {Path(result["provider"]).stem: result for result in json.loads(done.stdout)}
    seen = {name: (result["conformant"], failed(result), result["buffer_size_unit"])
            for name, result in results.items()}
    expected = {"Print9Sample": (True, set(), "characters"),
                "Print9ByteCount": (True, set(), "bytes"),
                "Print9ForgesVerdict": (False, {"bounds"}, "characters"),
                "Print9Hang": (False, {"returns"}, None)}
    if seen != expected:
        raise Failure(f"verdicts {seen}, expected {expected}")
    returns = next(check for check in results["Print9Hang"]["checks"] if check["name"] == "returns")
    if "never returned (no output for" not in returns["detail"] or "/scheduler/job/" not in returns["detail"]:
        raise Failure(f"the hang's returns row says {returns['detail']!r}")
    if "0123456789abcdef" not in " ".join(results["Print9ForgesVerdict"]["provider_output"]):
        raise Failure("the forged lines are not shown as the provider's own output")
    # What the dispatcher types as it gives up on the hang's job is not the provider's.
    if results["Print9Hang"]["provider_output"]:
        raise Failure(f"the hang printed {results['Print9Hang']['provider_output']}")
    suites = ET.parse(report).getroot().findall("testsuite")
    # Each suite names the command and the provider by its path as given.
    if len(suites) != 4 or {suite.get("name") for suite in suites} != {
            f"check {checks.provider(name)} on IA32" for name in names}:
        raise Failure(f"the JUnit report has suites {[suite.get('name') for suite in suites]}")
    ran = checks.jobs()
    devices = {job["device"] for job in ran}
    if len(ran) != 4 or devices != set(lava_lab.DEVICES):
        raise Failure(f"jobs {[(job['id'], job['device']) for job in ran]}: expected four on "
                      f"both devices {lava_lab.DEVICES}")
    for progress in ("queued", "running on qemu-0", "finished: Complete"):
        if progress not in done.stderr:
            raise Failure(f"no progress line says {progress!r}:\n{done.stderr}")


def no_verdict(checks: Checks, work: Path) -> None:
    """The firmware's start-up alone takes longer than a second here: the job gives up
    before the checker."""
    done = checks.run("--timeout", "1")
    expect(done, 1, "a job that ends before the checker")
    if "Incomplete" not in done.stderr or "/scheduler/job/" not in done.stderr:
        raise Failure(f"the error names no Incomplete job and its address:\n{done.stderr}")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass


def by_url(checks: Checks, work: Path) -> None:
    served = work / "served"
    served.mkdir()
    handler = functools.partial(Quiet, directory=str(served))
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=web.serve_forever, daemon=True)
    thread.start()
    try:
        prefix = f"http://127.0.0.1:{web.server_address[1]}"
        done = checks.run("--lava-files", str(served), "--lava-artifacts", prefix)
    finally:
        web.shutdown()
        web.server_close()
    expect(done, 0, "the sample by URL")
    newest = max(checks.jobs(), key=lambda job: int(job["id"]))
    log = checks.lab.server().scheduler.jobs.logs(str(newest["id"]), 0)[1].data.decode()
    if f"downloading {prefix}/" not in log:
        raise Failure(f"job {newest['id']} did not fetch its files from {prefix}")


def interrupted(checks: Checks, work: Path) -> None:
    before = {job["id"] for job in checks.jobs()}
    process = subprocess.Popen(checks.argv("--provider", checks.provider("Hang"), "--timeout", "200"),
                               env=checks.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        deadline = time.monotonic() + 60
        while not any(job["state"] == "Running" for job in checks.jobs() if job["id"] not in before):
            if time.monotonic() > deadline or process.poll() is not None:
                raise Failure("the hang's job never ran")
            time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    checks.no_token(stdout + stderr)
    if process.returncode != 130 or "cancelled" not in stderr:
        raise Failure(f"interrupted: exit {process.returncode}, expected 130 and its job "
                      f"cancelled:\n{stderr}")
    deadline = time.monotonic() + 60
    while (ours := [job for job in checks.jobs() if job["id"] not in before]) and any(
            job["state"] != "Finished" for job in ours):
        if time.monotonic() > deadline:
            raise Failure(f"the interrupted check's jobs still {[job['state'] for job in ours]}")
        time.sleep(0.3)
    if [job["health"] for job in ours] != ["Canceled"]:
        raise Failure(f"the interrupted check's jobs ended {[job['health'] for job in ours]}")


def device_dict(checks: Checks, work: Path) -> None:
    """The lab's device, rendered for each architecture's job context, boots the machine
    the lava command's device.yaml describes."""
    import yaml   # lava-server brings it
    server = checks.lab.server()
    machines = [(arch, "") for arch in ARCHES.values()]
    machines += [(uboot.arch_of(arch), f", {lava_job.FIRMWARE_VARIABLE}: {uboot.NAME}")
                 for arch in ARCHES.values()]
    for arch, firmware in machines:
        context = f"{{arch: {lava_job.LAVA_ARCH[arch.name]}{firmware}}}"
        rendered = yaml.safe_load(server.scheduler.devices.get_dictionary(
            lava_lab.DEVICES[0], True, context).data.decode())
        qemu = rendered["actions"]["boot"]["methods"]["qemu"]["parameters"]
        own = lava_job.device(arch)["actions"]["boot"]["methods"]["qemu"]["parameters"]
        if (qemu["command"], qemu["options"]) != (own["command"], own["options"]):
            raise Failure(f"{context}: the lab's device boots {qemu['command']} "
                          f"{qemu['options']}, device.yaml {own['command']} {own['options']}")


def on_uboot(checks: Checks, work: Path) -> None:
    """U-Boot's board, its shell started by the job's typing at its prompt, on the same
    devices: told apart by the job's context."""
    if lacking := uboot.missing(ARCH):
        print(f"  (U-Boot skipped: {lacking})")
        return
    done = checks.run("--firmware", "u-boot", "--provider", checks.provider("TerminatorPastEnd"),
                      "--json")
    expect(done, 3, "a provider on U-Boot")
    result = json.loads(done.stdout)
    if failed(result) != {"bounds", "terminated"}:
        raise Failure(f"on U-Boot: {failed(result)} failed, expected bounds and terminated")


def unknown_identity(checks: Checks, work: Path) -> None:
    done = subprocess.run([sys.executable, str(CHECK), "--build-dir", str(checks.build), "--lava",
                           "no-such-lab"], capture_output=True, text=True, env=checks.env, timeout=60)
    expect(done, 2, "an unknown identity")


CASES = (unknown_identity, device_dict, four_at_once, no_verdict, by_url, on_uboot, interrupted)


def run_all(build: Path) -> None:
    with tempfile.TemporaryDirectory(prefix="lava-server-", dir=build) as folder:
        # The lab's database and server run under their own accounts, inside it.
        Path(folder).chmod(0o755)
        with lava_lab.Lab(Path(folder)) as lab:
            print(f"lab ready in {lab.figures['start_seconds']:.1f} s", flush=True)
            checks = Checks(build, lab)
            for case in CASES:
                started = time.monotonic()
                work = Path(folder) / case.__name__
                work.mkdir()
                case(checks, work)
                print(f"  {case.__name__}: {time.monotonic() - started:.1f} s", flush=True)
        print(f"lab stopped in {lab.figures['stop_seconds']:.1f} s", flush=True)


def interrupt(signum, frame):
    raise KeyboardInterrupt(signal.Signals(signum).name)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    options = parser.parse_args()
    # A stop signal ends the lab as an interrupt does.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)
    lacking = lava_lab.missing() or flash.missing(ARCH)
    return outcome("ia32 lava server", lacking, lambda: run_all(options.build_dir.resolve()),
                   failures=(Failure, lava_lab.LabError))


if __name__ == "__main__":
    sys.exit(main())

"""The check command's --lava IDENTITY: each provider's check as a job on a LAVA server,
instead of a boot here. One job per provider, all submitted at once: the server runs them side by side
as its devices allow. The verdict is the check command's own: the job's log carries the
serial console, whose checker lines are verified under the job's key exactly as a console
log's are (the dispatcher's own test cases only match text), so the same tables, JSON,
JUnit and exit statuses come out.

The job's disk holds its key: whoever runs the lab can read it, as they can the stick's."""
import json
import shutil
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from rig import batch, command, lab, lava_job
from rig.arch import Arch, checker_image
from rig.errors import BadInput, RigError
from rig.paths import check_output
from rig.verdict.check_lines import TranscriptReader, new_key
from rig.verdict.report import Report, report_of

# Each job's state is asked once a round: a round a second, or one call every
# POLL_CALL_SECONDS where many jobs wait, so the server's load stays the same however many.
POLL_SECONDS = 1.0
POLL_CALL_SECONDS = 0.1
# What the server's job states mean here.
WORDS = {"Submitted": "queued", "Scheduling": "queued", "Scheduled": "starting",
         "Running": "running", "Canceling": "being cancelled", lab.FINISHED: "finished"}
# What the dispatcher types at a QEMU machine as it disconnects: the shell's echo of it is
# nothing the provider printed.
DISCONNECT = "poweroff"
# A call the checker announced that stays quiet this long on the lab never returns: the
# quiet rule of a check here, with room for the worker's shipping the console every 5 s.
LAB_QUIET_SECONDS = 25.0
# A job still running this long after its own time limit has a lab that lost it.
SLACK_SECONDS = 120


@dataclass
class LabJob:
    provider: Path | None       # None: no provider
    name: str
    folder: Path
    key: bytes
    text: str
    id: int | None = None
    state: str | None = None
    running_since: float | None = None
    submitted: float = 0.0
    report: Report | None = None
    error: str | None = None      # why there is no verdict
    seconds: float = 0.0
    entries: list[dict] = field(default_factory=list)   # its log as read while it ran
    log_lines: int = 0
    reader: TranscriptReader | None = None

    @property
    def done(self) -> bool:
        return self.report is not None or self.error is not None


def refuse(options) -> None:
    if options.gdb or options.symbols is not None or options.disk is not None:
        raise BadInput("--lava runs the checks on the lab's machines: --gdb, --symbols and "
                       "--disk need a boot here")
    if options.lava_artifacts is not None and options.lava_files is None:
        raise BadInput("--lava-artifacts names where the lab serves --lava-files DIR: give both")
    if options.lava_files is not None and not options.lava_files.is_dir():
        raise BadInput(f"--lava-files {options.lava_files}: no such directory")


def given_providers(options) -> list[Path | None]:
    if options.no_provider:
        return [None]
    return batch.providers(options.provider) if options.provider else [None]


def prepare(options, arch: Arch, folder: Path) -> list[LabJob]:
    """Every provider checked as a driver and its job written, before anything is submitted."""
    given = given_providers(options)
    kept = command.built_images(options.build_dir)
    setups = []
    for provider in given:
        options.provider = provider
        setup = command.resolve_firmware(options, checker_image(options.build_dir, arch))
        kept.update(setup.inputs())
        setups.append((setup, command.connects(options, setup)))
    if options.junit is not None:
        check_output(options.junit, "--junit", kept)
    jobs = []
    for number, (setup, connect) in enumerate(setups, 1):
        # The provider as given, as every report names it: two of one file name read apart.
        name = command.subject(setup.provider, True)
        out = folder / f"{number:02d}"
        out.mkdir(mode=0o755)
        base = (None if options.lava_artifacts is None
                else f"{options.lava_artifacts.rstrip('/')}/{folder.name}/{out.name}")
        key = new_key()
        text = lava_job.write_job(setup, out, checking=True, connect=connect,
                              timeout=options.timeout, key=key, base=base,
                              device_type=options.lava_device_type)
        jobs.append(LabJob(setup.provider, name, out, key, text))
    return jobs


def say(job: LabJob, message: str) -> None:
    command.say(f"[{job.name}] {message}")


def run_jobs(server: lab.Server, jobs: list[LabJob], arch: Arch, timeout: float,
             show_foreign: Callable) -> None:
    """Submits every job, then follows each to its verdict, a line each time its state
    changes."""
    for job in jobs:
        job.id = server.submit(job.text)
        job.submitted = time.monotonic()
        say(job, f"job {job.id}: submitted, {server.identity.job_url(job.id)}")
    # The job's own limits, as the lava command writes them, and then some.
    longest = timeout + 120 + SLACK_SECONDS
    while waiting := [job for job in jobs if not job.done]:
        for job in waiting:
            shown = server.show(job.id)
            state, now = shown.get("state"), time.monotonic()
            if state != job.state:
                job.state = state
                where = f" on {shown['device']}" if state == "Running" and shown.get("device") else ""
                health = f": {shown.get('health')}" if state == lab.FINISHED else ""
                say(job, f"job {job.id}: {WORDS.get(state, state)}{where}{health} "
                         f"({now - job.submitted:.1f} s)")
            if state == "Running" and job.running_since is None:
                job.running_since = now
            if state == lab.FINISHED:
                judge(server, job, shown, arch, show_foreign)
            elif state == "Running":
                watch(server, job, arch, show_foreign)
            elif job.running_since is not None and now - job.running_since > longest:
                server.cancel(job.id)
                fail(job, f"job {job.id} still ran {longest:.0f} s after it started, past its "
                          f"own time limits: cancelled ({server.identity.job_url(job.id)})")
        if not all(job.done for job in jobs):
            time.sleep(max(POLL_SECONDS, POLL_CALL_SECONDS * len(waiting)))


def watch(server: lab.Server, job: LabJob, arch: Arch, show_foreign: Callable) -> None:
    """A running job's console so far: a call that stays quiet for LAB_QUIET_SECONDS never
    returns, and its job is cancelled, as a check here ends such a boot."""
    text = server.logs(job.id, job.log_lines)[1]
    lines = [line for line in text.splitlines() if line.startswith("- ")]
    job.log_lines += len(lines)
    job.entries += log_entries("\n".join(lines))
    if job.reader is None:
        job.reader = TranscriptReader(job.key)
    reader = job.reader
    reader.feed(console_bytes(job.entries))
    transcript = reader.transcript
    if (transcript.in_call is None or transcript.end is not None or reader.last_output is None
            or time.monotonic() - reader.last_output < LAB_QUIET_SECONDS):
        return
    server.cancel(job.id)
    url = server.identity.job_url(job.id)
    why = f"never returned (no output for {LAB_QUIET_SECONDS:g} s on the lab: job {job.id} cancelled, {url})"
    say(job, f"call {transcript.in_call.number} ({transcript.in_call}) {why}")
    reader.finish()
    show_foreign(reader)
    job.report = report_of(reader, arch, None, stuck=why)
    job.seconds = time.monotonic() - job.submitted


def fail(job: LabJob, error: str) -> None:
    job.error = error
    job.seconds = time.monotonic() - job.submitted


def log_entries(text: str) -> list[dict]:
    """The job log's entries: a YAML list, one entry a line, each written as JSON."""
    import yaml   # lavacli brings it
    found = []
    for line in text.splitlines():
        if not line.startswith("- "):
            continue
        try:
            entry = json.loads(line[2:])
        except ValueError:
            try:
                entry = yaml.safe_load(line[2:])
            except yaml.YAMLError:
                continue
        if isinstance(entry, dict):
            found.append(entry)
    return found


def console_bytes(entries: list[dict]) -> bytes:
    """The serial console as the dispatcher logged it, line by line: it dropped carriage
    returns and escape characters and wrote each double quote with a backslash before it.
    It ends where the dispatcher, giving up on a job, types its own word at the machine."""
    lines = []
    for entry in entries:
        if entry.get("lvl") == "input" and str(entry.get("msg")).strip() == DISCONNECT:
            break
        if entry.get("lvl") == "target" and isinstance(entry.get("msg"), str):
            lines.append(entry["msg"].replace('\\"', '"'))
    return "".join(f"{line}\r\n" for line in lines).encode("utf-8", "replace")


def job_error(shown: dict, entries: list[dict]) -> str:
    said = [str(entry["msg"]) for entry in entries if entry.get("lvl") in ("error", "exception")]
    comment = shown.get("failure_comment")
    return comment or (said[-1] if said else f"the job ended {shown.get('health')}")


def judge(server: lab.Server, job: LabJob, shown: dict, arch: Arch,
          show_foreign: Callable) -> None:
    """The verdict of a finished job from its log, as a live check gives it."""
    url = server.identity.job_url(job.id)
    health = shown.get("health")
    entries = log_entries(server.logs(job.id)[1])
    reader = TranscriptReader(job.key)
    reader.feed(console_bytes(entries))
    reader.finish()
    transcript = reader.transcript
    loads = [entry["msg"].get("result") for entry in entries
             if entry.get("lvl") == "results" and isinstance(entry.get("msg"), dict)
             and entry["msg"].get("definition") == lava_job.OWN_SUITE
             and entry["msg"].get("case") == "load"]
    error = job_error(shown, entries)
    show_foreign(reader)
    if health == lab.CANCELED:
        fail(job, f"job {job.id} was cancelled on the lab ({url})")
    elif "fail" in loads:
        fail(job, f"the provider did not load on the lab's {shown.get('device')}: the "
                  f"shell's `load` failed; the checker ran without it ({url})")
    elif reader.chain.sequence == 0:
        fail(job, f"job {job.id} ended {health} with none of the checker's lines: {error} ({url})")
    elif transcript.end is not None:
        job.report = report_of(reader, arch, None)
    elif transcript.in_call is not None:
        why = f"never returned: job {job.id} ran out of its time limit ({url})"
        say(job, f"call {transcript.in_call.number} ({transcript.in_call}) {why}")
        job.report = report_of(reader, arch, None, stuck=why)
    else:
        fail(job, f"job {job.id} ended {health} with the checker's transcript cut short after "
                  f"{reader.chain.sequence} lines: {error} ({url})")
    if job.report is not None:
        job.seconds = time.monotonic() - job.submitted


def cancel(server: lab.Server, jobs: list[LabJob]) -> None:
    for job in jobs:
        if job.id is None or job.state == lab.FINISHED:
            continue
        try:
            server.cancel(job.id)
            say(job, f"job {job.id}: cancelled")
        except RigError as error:
            say(job, f"error: job {job.id} not cancelled: {error}")


def check_all(options, arch: Arch, show_foreign: Callable) -> list[LabJob]:
    """Every provider's job, run on the lab of --lava to its verdict or its error; an
    interrupt or a failure of the lab cancels the jobs submitted, then is raised again."""
    refuse(options)
    server = lab.Server(lab.identity(options.lava))
    folder = Path(tempfile.mkdtemp(prefix="brisel-lava-", dir=options.lava_files))
    jobs: list[LabJob] = []
    try:
        # The lab's worker or web server reads it under its own account.
        folder.chmod(0o755)
        jobs = prepare(options, arch, folder)
        command.say(f"checking {len(jobs)} provider{'s' if len(jobs) > 1 else ''} on "
                    f"{arch.name.upper()} through the LAVA server at {server.identity.base}")
        run_jobs(server, jobs, arch, options.timeout, show_foreign)
        return jobs
    except BaseException:
        cancel(server, jobs)
        raise
    finally:
        if options.lava_files is None:
            shutil.rmtree(folder, ignore_errors=True)

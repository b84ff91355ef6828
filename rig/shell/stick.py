"""A stick for a real machine: the checker, the probe and a provider on a FAT image whose
startup.nsh finds its own volume, writes the checker's transcript and the probe's output to
files on it and powers off; and what came back read as a check's verdict.

The checker's lines are tagged under a key made for the stick. The key is in a file on the
stick, which the checker reads, overwrites and deletes before its first call, and in a file
the rig keeps beside the image, readable by its owner alone; reading the stick back
verifies every line under it, so a transcript from anything but this stick's checker
settles nothing. A stick boots once: booted again, it finds no key and says so, leaving
what the first boot wrote as it is."""
import errno
import hashlib
import hmac
import json
import os
import stat
from dataclasses import dataclass
from pathlib import Path

from rig import console, disk, process
from rig.arch import CHECKER_FILE, PROBE_FILE, Arch
from rig.errors import BadInput, RigError
from rig.paths import replace_whole
from rig.shell import scripts
from rig.verdict.check_lines import KEY_BYTES, BadOutput, TranscriptReader, key_text
from rig.verdict.report import ProbeRun, Report, report_of

VOLUMES = 10

# The files the script writes on the stick.
LOAD_STATUS = scripts.LOAD_STATUS
TRANSCRIPT = "check.txt"
CHECKER_STATUS = "checkst.txt"
PROBE_OUTPUT = "probe.txt"
PROBE_STATUS = "probest.txt"
WRITTEN = (LOAD_STATUS, TRANSCRIPT, CHECKER_STATUS, PROBE_OUTPUT, PROBE_STATUS)
# What the script types on the console after the checker, so that a serial console log
# carries the transcript too.
CONSOLE_START = "brisel-stick-transcript"
CONSOLE_END = "brisel-stick-done"

# The key file: what its format is, the most it holds, and what its key is bound to.
RECORD_FORMAT = 2
RECORD_BYTES = 4096
LINE_KEY_LABEL = "brisel stick line key"
# The most a file the script writes can hold: the stick's volume has room for far less.
FILE_BYTES = 4 * disk.OUTPUT_ROOM
# A console log is read this much at a time, and at most this much of it.
LOG_CHUNK_BYTES = 1 << 20
LOG_BYTES = 1 << 30


def find_own_volume(application: str) -> list[str]:
    """Changes to the first of fs0 to fs9 that holds `application`; without one, says so and
    jumps to the script's `:end` label."""
    lines = []
    for number in range(VOLUMES):
        lines += [f"if exist fs{number}:\\{application} then", f"  fs{number}:", "endif"]
    return lines + [f"if not exist {application} then",
                    f"  echo {application} is on none of fs0 to fs{VOLUMES - 1}: change to its volume and run it",
                    "  goto end",
                    "endif"]


def key_path(image: Path) -> Path:
    return image.with_name(image.name + ".key")


@dataclass(frozen=True)
class Record:
    """What the rig keeps of a stick it made: the key, and what the stick checks. The
    checker's lines are tagged under `line_key`, which binds the architecture and the
    provider to the key: a key file whose words were changed verifies nothing, so they are
    what the transcript proves."""
    key: bytes
    arch: str
    provider: str | None     # the provider's file name, None for none

    @property
    def line_key(self) -> bytes:
        said = "\0".join((LINE_KEY_LABEL, self.arch, self.provider or "")).encode("utf-8", "surrogateescape")
        return hmac.new(self.key, said, hashlib.sha256).digest()[:KEY_BYTES]

    def text(self) -> str:
        return json.dumps({"format": RECORD_FORMAT, "key": key_text(self.key), "arch": self.arch,
                           "provider": self.provider}) + "\n"

    @classmethod
    def read(cls, path: Path) -> "Record":
        try:
            data = json.loads(read_file(path, RECORD_BYTES, "the stick's key file").decode())
            if not isinstance(data, dict) or not isinstance(data.get("key"), str):
                raise ValueError
            key = bytes.fromhex(data["key"])
            arch, provider = data.get("arch"), data.get("provider")
            if len(key) != KEY_BYTES or not isinstance(arch, str) or not (
                    provider is None or isinstance(provider, str)):
                raise ValueError
            if data.get("format") != RECORD_FORMAT:
                raise BadInput(f"{path} is the key of a stick made by an earlier version of "
                               "this tool, which did not bind the architecture and the provider "
                               "to the checker's lines: write the stick again with --disk")
            return cls(key, arch, provider)
        except FileNotFoundError:
            raise BadInput(f"no key for the stick: {path} is missing (give the key file "
                           "written beside the stick's image with --key)") from None
        except OSError as error:
            raise BadInput(f"cannot read the stick's key {path}: {error.strerror}") from None
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            raise BadInput(f"{path} is not a stick's key file as the check command writes it") from None


def script(provider: bool, connect: bool) -> list[str]:
    lines = ["@echo -off", *find_own_volume(CHECKER_FILE),
             f"if not exist {scripts.KEY_FILE} then",
             "  echo this stick has run: its checker took its key. Its files are as that boot "
             "left them; write the stick again to check again",
             "  goto end",
             "endif"]
    if provider:
        lines += [f"{'load' if connect else 'load -nc'} {scripts.PROVIDER}",
                  f"echo %lasterror% > {LOAD_STATUS}"]
    return [*lines,
            *scripts.keyed_checker([f"echo %lasterror% > {CHECKER_STATUS}"],
                                   redirect=f" > {TRANSCRIPT}"),
            f"{PROBE_FILE} > {PROBE_OUTPUT}",
            f"echo %lasterror% > {PROBE_STATUS}",
            f"echo {CONSOLE_START}",
            f"type {TRANSCRIPT}",
            f"echo {CONSOLE_END}",
            ":end",
            "reset -s"]


def write(target: Path, files: dict[str, bytes | Path], record: Record) -> Path:
    """Writes the image to `target` and the record beside it (mode 0600): both replaced
    whole, the key never readable by others even for a moment."""
    keep = key_path(target)
    work = process.make_work()
    try:
        image = work / "stick.img"
        disk.make(image, {**files, **scripts.key_file(record.line_key)})
        try:
            # The key file is named after the image, not given: a link there is replaced.
            replace_whole(keep, record.text().encode(), 0o600, given=False)
            replace_whole(target, image)
        except OSError as error:
            raise BadInput(f"cannot write {target}: {error.strerror}") from None
    finally:
        process.remove_work(work)
    return keep


# --- Reading what came back ----------------------------------------------------------------

@dataclass
class Returned:
    """What came back from a stick: the checker's verified lines and the files beside them
    (None for each one that is not there, all None for a console log)."""
    reader: TranscriptReader
    files: dict[str, bytes | None]
    source: str             # "stick image", "folder" or "console log"


def read_file(path: Path, limit: int, what: str) -> bytes:
    """A regular file of at most `limit` bytes, the path itself and never a link's target:
    a link on a FAT volume is none the stick's script wrote, and its target's bytes are
    nobody's business here."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise BadInput(f"{what} {path} is a link: not a file the stick's script wrote") from None
        raise
    with os.fdopen(descriptor, "rb") as data:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise BadInput(f"{what} {path} is not a file")
        found = data.read(limit + 1)
    if len(found) > limit:
        raise BadInput(f"{what} {path} is larger than {limit} bytes: not what the stick's "
                       "script writes")
    return found


def _from_folder(path: Path) -> dict[str, bytes | None]:
    found = {entry.name.lower(): Path(entry.path) for entry in os.scandir(path)}
    return {name: read_file(found[name.lower()], FILE_BYTES, "the stick's file")
            if name.lower() in found else None for name in WRITTEN}


def _from_log(path: Path, reader: TranscriptReader) -> None:
    """A console log, fed to the reader a piece at a time: its memory stays bounded however
    long the log is."""
    with open(path, "rb") as data:
        taken = 0
        while chunk := data.read(LOG_CHUNK_BYTES):
            taken += len(chunk)
            if taken > LOG_BYTES:
                raise BadInput(f"{path} is larger than {LOG_BYTES >> 30} GiB: no console log "
                               "of a stick's boot")
            reader.take(chunk)
    reader.finish()


def read(path: Path, key: bytes) -> Returned:
    """The stick image (its whole volume, or its FAT partition), the mounted stick's folder,
    or a console log, read under `key`. Nothing is written anywhere, and no byte of a file
    that is not one the stick's script wrote is shown."""
    reader = TranscriptReader(key)
    try:
        kind = os.stat(path).st_mode
        if stat.S_ISDIR(kind):
            files, source = _from_folder(path), "folder"
        elif not stat.S_ISREG(kind):
            raise BadInput(f"--read {path} is neither a file nor a folder")
        else:
            try:
                offset = disk.volume_offset(path)
            except disk.NoVolume:
                _from_log(path, reader)
                return Returned(reader, {name: None for name in WRITTEN}, "console log")
            files = disk.read_bounded(path, offset, list(WRITTEN), FILE_BYTES)
            source = "stick image"
    except OSError as error:
        raise BadInput(f"cannot read {path}: {error.strerror}") from None
    transcript = files[TRANSCRIPT]
    if transcript is None:
        raise RigError(f"the {source} {path} holds no {TRANSCRIPT}: the checker did not run "
                       "to its return there (not booted from this stick, or stopped or "
                       "powered off while it ran)")
    if files[CHECKER_STATUS] is None:
        raise RigError(f"the {source} {path} holds no {CHECKER_STATUS}: the shell never wrote "
                       f"what {CHECKER_FILE} returned (the machine stopped right after it)")
    # The shell wrote it line by line as the checker printed; read it as the console is.
    reader.take(_text(transcript, TRANSCRIPT, source).encode("utf-8", "surrogatepass"))
    reader.finish()
    return Returned(reader, files, source)


def _text(data: bytes, name: str, source: str) -> str:
    # The reason alone: the bytes of a file that is not the shell's are not shown.
    try:
        return console.ucs2_text(data)
    except console.BadFile:
        raise RigError(f"{name} on the {source} is not the shell's UCS-2 text (no byte order "
                       "mark, or an odd length)") from None


def _status(files: dict[str, bytes | None], name: str, source: str) -> int | None:
    if files[name] is None:
        return None
    try:
        return int(_text(files[name], name, source).strip(), 16)
    except ValueError:
        raise RigError(f"{name} on the {source} holds no status as the shell writes it") from None


def verdict(returned: Returned, arch: Arch) -> Report:
    """The verdict of what came back from a stick, as a live check gives it. A transcript
    that is not the checker's under this stick's key, or that stops before the checker's
    last line, is no verdict (RigError)."""
    reader = returned.reader
    if reader.chain.sequence == 0:
        raise RigError(f"the {returned.source} holds no line of this stick's checker: none "
                       "verifies under the stick's key (the key of another stick, text that is "
                       f"not {CHECKER_FILE}'s, or, in a console log, a checker that never returned: "
                       "the script types its transcript on the console once it has)")
    if reader.transcript.end is None:
        raise RigError(f"the {returned.source}'s transcript is cut short: {reader.chain.sequence} "
                       f"of the checker's lines, then nothing before its last line (the machine "
                       "stopped, hung or lost power while the checker ran)")
    files = returned.files
    source = returned.source
    load = _status(files, LOAD_STATUS, source)
    if load is not None and load != 0:
        raise RigError(f"the provider did not load on the stick's machine: `load` returned "
                       f"{console.describe_shell_status(load, arch.uintn_bits)}; the checker ran without it")
    probe_run = None
    if files[PROBE_STATUS] is not None:
        output = files[PROBE_OUTPUT]
        probe_run = ProbeRun(None if output is None else _text(output, PROBE_OUTPUT, source),
                             _status(files, PROBE_STATUS, source))
    report = report_of(reader, arch, probe_run)
    status = _status(files, CHECKER_STATUS, source)
    if status is not None and (status == 0) != (reader.transcript.end == "pass"):
        raise BadOutput(f"{CHECKER_FILE} returned status {console.describe_status(status, arch.uintn_bits)}, "
                        "which disagrees with its verdict")
    return report

"""A stick for a real machine: the checker, the probe and a provider on a FAT image whose
startup.nsh finds its own volume, writes the checker's transcript and the probe's output to
files on it and powers off; and what came back read as a check's verdict.

The checker's lines are tagged under a key made for the stick. The key is in the stick's
script (the checker takes it on its command line) and in a file the rig keeps beside the
image, readable by its owner alone; reading the stick back verifies every line under it, so
a transcript from anything but this stick's checker settles nothing."""
import json
from dataclasses import dataclass
from pathlib import Path

from rig import console
from rig.machine import disk, firmware, probe
from rig.verdict.check_lines import KEY_BYTES, TranscriptReader, key_text
from rig.errors import BadInput, RigError
from rig.paths import replace_whole

VOLUMES = 10

# The files the script writes on the stick.
LOAD_STATUS = probe.LOAD_STATUS
TRANSCRIPT = "check.txt"
CHECKER_STATUS = "checkst.txt"
PROBE_OUTPUT = "probe.txt"
PROBE_STATUS = "probest.txt"
WRITTEN = (LOAD_STATUS, TRANSCRIPT, CHECKER_STATUS, PROBE_OUTPUT, PROBE_STATUS)
# What the script types on the console after the checker, so that a serial console log
# carries the transcript too.
CONSOLE_START = "brisel-stick-transcript"
CONSOLE_END = "brisel-stick-done"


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
    """What the rig keeps of a stick it made: the key, and what the stick checks."""
    key: bytes
    arch: str
    provider: str | None     # the provider's file name, None for none

    def text(self) -> str:
        return json.dumps({"key": key_text(self.key), "arch": self.arch,
                           "provider": self.provider}) + "\n"

    @classmethod
    def read(cls, path: Path) -> "Record":
        try:
            data = json.loads(path.read_text())
            key = bytes.fromhex(data["key"])
            if len(key) != KEY_BYTES or not isinstance(data["arch"], str):
                raise ValueError
            return cls(key, data["arch"], data.get("provider"))
        except FileNotFoundError:
            raise BadInput(f"no key for the stick: {path} is missing (give the key file "
                           "written beside the stick's image with --key)") from None
        except OSError as error:
            raise BadInput(f"cannot read the stick's key {path}: {error.strerror}") from None
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            raise BadInput(f"{path} is not a stick's key file as the check command writes it") from None


def script(checker: str, provider: bool, connect: bool, key: bytes, key_variable: str) -> list[str]:
    lines = ["@echo -off", *find_own_volume(checker)]
    if provider:
        lines += [f"{'load' if connect else 'load -nc'} {probe.PROVIDER}",
                  f"echo %lasterror% > {LOAD_STATUS}"]
    return [*lines,
            # The key on a line the shell does not echo; the checker's line names the variable.
            f"@set -v {key_variable} {key_text(key)}",
            f"{checker} %{key_variable}% > {TRANSCRIPT}",
            f"echo %lasterror% > {CHECKER_STATUS}",
            f"@set -d {key_variable}",
            f"{probe.PROBE} > {PROBE_OUTPUT}",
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
    work = firmware.make_work()
    try:
        image = work / "stick.img"
        disk.make(image, files)
        try:
            replace_whole(keep, record.text().encode(), 0o600)
            replace_whole(target, image.read_bytes())
        except OSError as error:
            raise BadInput(f"cannot write {target}: {error.strerror}") from None
    finally:
        firmware.remove_work(work)
    return keep


# --- Reading what came back ----------------------------------------------------------------

@dataclass
class Returned:
    """What came back from a stick: the checker's verified lines and the files beside them
    (None for each one that is not there, all None for a console log)."""
    reader: TranscriptReader
    files: dict[str, bytes | None]
    source: str             # "stick image", "folder" or "console log"


def _disk_image(path: Path) -> bool:
    with path.open("rb") as data:
        boot = data.read(512)
    # A FAT boot sector ends with 55 AA and names its file system.
    return len(boot) == 512 and boot[510:] == b"\x55\xaa" and (b"FAT" in boot[0x36:0x3E] or b"FAT" in boot[0x52:0x5A])


def read(path: Path, key: bytes) -> Returned:
    """The stick image, the mounted stick's folder, or a console log, read under `key`."""
    reader = TranscriptReader(key)
    try:
        if path.is_dir():
            found = {entry.name.lower(): entry for entry in path.iterdir() if entry.is_file()}
            files = {name: found[name.lower()].read_bytes() if name.lower() in found else None
                     for name in WRITTEN}
            source = "folder"
        elif _disk_image(path):
            files = disk.read(path, list(WRITTEN))
            source = "stick image"
        else:
            reader.feed(path.read_bytes())
            reader.finish()
            return Returned(reader, {name: None for name in WRITTEN}, "console log")
    except OSError as error:
        raise BadInput(f"cannot read {path}: {error.strerror}") from None
    transcript = files[TRANSCRIPT]
    if transcript is None:
        raise RigError(f"the {source} {path} holds no {TRANSCRIPT}: the checker did not run "
                       "to its return there (not booted from this stick, or stopped or "
                       "powered off while it ran)")
    try:
        text = console.ucs2_text(transcript)
    except console.BadFile as error:
        raise RigError(f"{TRANSCRIPT} on the {source} is not the shell's UCS-2 text: {error}") from None
    # The shell wrote it line by line as the checker printed; read it as the console is.
    reader.feed(text.encode("utf-8", "surrogatepass"))
    reader.finish()
    return Returned(reader, files, source)

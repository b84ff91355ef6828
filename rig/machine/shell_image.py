"""The UEFI Shell for firmware that carries none (U-Boot's UEFI): taken out of the
distribution's EDK II firmware file of the same architecture with UEFIExtract, once, and kept
in the rig's cache folder under the digest of that file's bytes. A changed firmware file
gets its shell taken out again; nothing of it is ever shipped."""
import hashlib
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Callable

from rig import cache
from rig.arch import Arch
from rig.errors import RigError

EXTRACTOR = "UEFIExtract"
EXTRACTOR_PACKAGE = "uefitool-cli"
# The shell's file in EDK II's firmware volumes (its UI section names it "Shell"), and the
# type of the section that holds its PE32 image.
SHELL_FILE_GUID = "7C04A583-9E3E-4F1C-AD65-E05268D0B4D1"
PE32_SECTION = "10"
# pecheck's status for an image of the asked kind that breaks a rule only strict firmware
# enforces: EDK II's own shell is not linked for NX or 4 KiB sections.
_RULE_BROKEN = 3
EXTRACT_LIMIT = 60.0


def missing(arch: Arch) -> str | None:
    """What this machine lacks to take the shell out, None when nothing."""
    if shutil.which(EXTRACTOR) is None:
        return f"{EXTRACTOR} not found (Debian package {EXTRACTOR_PACKAGE})"
    if not arch.code.is_file():
        return (f"{arch.name.upper()} EDK II firmware {arch.code}, which the UEFI Shell is "
                f"taken from, not found (Debian package {arch.firmware_package})")
    return None


DIGEST_DIGITS = 24


def _digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:DIGEST_DIGITS]


def _file_digest(path: Path) -> str:
    with path.open("rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()[:DIGEST_DIGITS]


def cached_prefix(arch: Arch, source: Path) -> str:
    """The kept shell's name up to the digest of its own bytes: a shell cut short or
    overwritten (a partial cache restore, a full disk) no longer matches its name."""
    return f"shell-{arch.name}-{_file_digest(source)}-"


def cached_name(arch: Arch, source: Path, data: bytes) -> str:
    return f"{cached_prefix(arch, source)}{_digest(data)}.efi"


def _kept(folder: Path, arch: Arch, source: Path, say: Callable[[str], None]) -> bytes | None:
    """The shell kept for `source`, None when none is or the one kept is damaged (said,
    and removed)."""
    try:
        found = sorted(folder.glob(f"{cached_prefix(arch, source)}*.efi"))
    except OSError:
        return None
    for path in found:
        try:
            data = path.read_bytes()
        except OSError:
            continue
        if path.name == cached_name(arch, source, data):
            return data
        say(f"the UEFI Shell kept in the cache folder, {path.name}, is damaged (its "
            f"{len(data)} bytes are not those it was kept with): taking it out again")
        path.unlink(missing_ok=True)
    return None


def _extract(source: Path, arch: Arch, pecheck: Path, work: Path) -> bytes:
    # UEFIExtract writes beside its input unless told otherwise: give it a copy of its own.
    copy = work / source.name
    shutil.copyfile(source, copy)
    out = work / "shell"
    try:
        result = subprocess.run([EXTRACTOR, str(copy), SHELL_FILE_GUID, "-o", str(out),
                                 "-m", "body", "-t", PE32_SECTION],
                                capture_output=True, text=True, timeout=EXTRACT_LIMIT)
    except subprocess.TimeoutExpired:
        raise RigError(f"{EXTRACTOR} did not finish within {EXTRACT_LIMIT:g} s on {source}") from None
    body = out / "body.bin"
    # Its status is a bit per file asked for, set when that file was not found.
    if result.returncode or not body.is_file():
        said = (result.stdout + result.stderr).strip().splitlines()
        raise RigError(f"{source} holds no UEFI Shell that {EXTRACTOR} could take out "
                       f"(file {SHELL_FILE_GUID}, status {result.returncode}"
                       + (f": {said[-1]}" if said else "") + ")")
    checked = subprocess.run([str(pecheck), "--machine", arch.name, "--subsystem",
                              "application", str(body)], capture_output=True, text=True)
    if checked.returncode not in (0, _RULE_BROKEN):
        raise RigError(f"the UEFI Shell taken out of {source} is not an {arch.name.upper()} "
                       f"application: {(checked.stdout + checked.stderr).strip()}")
    return body.read_bytes()


def shell(arch: Arch, folder: Path, pecheck: Path, say: Callable[[str], None]) -> bytes:
    """The shell for `arch`, from the cache folder `folder`, taken out first when it is not
    there. Two runs at once may both take it out: each renames a whole file in. A cache
    folder that cannot keep it costs only the time to take it out again next run."""
    if problem := missing(arch):
        raise RigError(problem)
    source = arch.code
    if (kept := _kept(folder, arch, source, say)) is not None:
        return kept
    say(f"taking the UEFI Shell out of {source}, once for this firmware file")
    try:
        with tempfile.TemporaryDirectory(prefix="brisel-shell-") as work:
            data = _extract(source, arch, pecheck, Path(work))
    except OSError as error:
        raise RigError(f"cannot take the UEFI Shell out of {source}: "
                       f"{error.strerror or error}") from None
    target = folder / cached_name(arch, source, data)
    try:
        folder.mkdir(parents=True, exist_ok=True)
        with cache.Temporary(target) as temporary:
            temporary.write_bytes(data)
            cache.install(temporary, target)
    except OSError as error:
        say(f"warning: cannot keep the UEFI Shell in the cache folder {folder}: "
            f"{error.strerror or error}")
        return data
    # A shell of an older firmware file is never used again.
    for old in folder.glob(f"shell-{arch.name}-*.efi"):
        if old != target:
            old.unlink(missing_ok=True)
    return data

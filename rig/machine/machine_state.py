"""A booted machine kept at the shell prompt, one per firmware: saved once by a full boot,
then restored for every run, which so skips the firmware's whole start-up. Also the variable
store that has booted once, which full boots start from.

Both live in a cache folder, named by a key of everything that shapes them: change QEMU, its
command line, the firmware's code or variable store, and a new pair is made. On IA32 and X64
one cold boot makes the pair: ShellOpt is written into a copy of the chosen store first, so
even that boot skips the shell's countdown, and the boot keeps the store and saves the
machine. A state made again later boots from the store.

The machine is saved with two disks the shell has mapped: fs0 blank, in the place each run's
own disk takes, and a fixed volume (fs1, the current one) whose one script, saved waiting at
its pause for a run's key, reconnects fs0's file system and runs the run's script from it.
A disk the shell mapped
before the save reads stale once its contents change, so the reconnect comes first: the
shell then reads the run's disk afresh, and no run can see what another one's disk held.
The shell answers the reconnect before anything else runs, and that answer is checked.

A saved machine is one file: the machine's memory as it was at the save (sparse: what the
firmware never wrote reads as zeros), then QEMU's migration stream of everything else (the
devices, the flash). A restore maps the memory copy-on-write, so QEMU neither copies it in
page by page nor writes anything back, and loads only the stream."""
import contextlib
import hashlib
import json
import os
import re
import select
import shutil
import subprocess
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, TypeVar

from rig import cache, console, disk, phases, remembered
from rig.arch import Arch
from rig.errors import BootFailed, RigError
from rig.machine import firmware, flash, watch
from rig.machine.command_line import memory_options, option_path, qemu_argv, qmp_options, qmp_socket
from rig.machine.qemu import QEMU_ERRORS
from rig.machine.qmp import Qmp, QmpError
from rig.process import make_work, remove_work, stop_process
from rig.shell.answers import RECONNECTED, UnexpectedAnswer, run_disk_handle
from rig.shell.prompts import ANY_PROMPT, FIXED_PROMPT, PAUSED, RUN_KEYS
from rig.shell.scripts import FIXED_SCRIPT, FIXED_SCRIPT_TEXT, HANDLE_VARIABLE, SCRIPT_NAME
from rig.shell.shell_options import (SHELL_OPTIONS, SHELL_VARIABLE, SHELL_VARIABLE_ATTRIBUTES,
                                     SHELL_VARIABLE_GUID, options_value, store_commands)

# Bumped whenever the way a state or a store is made changes what it holds.
RECIPE = 7
# States (with their stores) kept per architecture: a firmware engineer who rebuilds the
# firmware leaves no more than this many behind.
KEPT_PER_ARCH = 2


FIXED_VOLUME = "fixed-volume.img"
# In the fixed volume's name with its script: a volume made another way is another file.
FIXED_VOLUME_RECIPE = b"sized to its files"
# From QEMU's start to the restored shell's answer to the reconnect: a fraction of a second
# unless the machine is badly overloaded or the state is not what it should be.
RESTORE_LIMIT = 15.0
# How QEMU's migration stream starts: in a state, right after the machine's memory.
STREAM_MAGIC = b"QEVM"
LEAVE_MEMORY_OUT = "x-ignore-shared"

T = TypeVar("T")


# The file beside a saved state that holds the digest of its bytes as they were saved.
DIGEST_KIND = "sha256"


class StateError(RigError):
    """A state or a store could not be made or kept (the cache folder, QEMU's migration)."""


class RestoreFailed(BootFailed):
    """A saved state did not come back as a machine at its shell prompt."""


def _hash(path: Path) -> str:
    with path.open("rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def _digest(path: Path) -> str:
    return remembered.facts().get("sha256", [path], lambda: _hash(path))


def qemu_version(arch: Arch) -> str:
    def learn() -> str:
        result = subprocess.run([arch.qemu, "--version"], capture_output=True, text=True)
        if result.returncode:
            raise RigError(f"{arch.qemu} --version exited with status {result.returncode}")
        return result.stdout.strip()
    program = shutil.which(arch.qemu)
    if program is None:
        raise RigError(f"{arch.qemu} not found (Debian package {arch.qemu_package})")
    return remembered.facts().get("qemu --version", [Path(os.path.realpath(program))], learn)


def shell_variable() -> flash.Variable:
    return flash.Variable(SHELL_VARIABLE, uuid.UUID(SHELL_VARIABLE_GUID), options_value())


# Stand-ins for the files in QEMU's command line, which differ from run to run.
_CODE, _STORE, _DISK, _FIXED, _WORK, _STATE = (Path(f"/{name}") for name in
                                               ("CODE", "STORE", "DISK", "FIXED", "WORK", "STATE"))


def key_facts(arch: Arch, code: Path, vars: Path, qemu: str) -> dict:
    """Everything that shapes a state and its store, with QEMU's version `qemu`."""
    return {
        "recipe": RECIPE,
        "arch": arch.name,
        "qemu": qemu,
        "store boot": qemu_argv(arch, _CODE, _STORE, _store_disks(arch, _DISK, _FIXED),
                                         _Save.machine_options(
                                             arch, _WORK, _STATE if _store_beside_state(arch) else None)),
        # Written into the chosen store before its first boot, or typed at its prompt.
        "store variable": [SHELL_VARIABLE, SHELL_VARIABLE_GUID, options_value().hex(),
                           SHELL_VARIABLE_ATTRIBUTES],
        "store commands": store_commands(),
        "state boot": qemu_argv(arch, _CODE, _STORE, [_DISK, _FIXED],
                                         _Save.machine_options(arch, _WORK, _STATE)),
        "fixed script": FIXED_SCRIPT_TEXT.decode(),
        # The size of the blank disk the machine is saved with, which every run's disk takes.
        "blank disk": disk.STANDARD_SIZE,
        "code": _digest(code),
        "vars": _digest(vars),
    }


def _store_beside_state(arch: Arch) -> bool:
    """Whether the boot that saves the machine makes the store too. Not where the firmware
    names a disk's boot option by its place: the store made beside the fixed volume would
    send every full boot with one disk to the shell before that disk."""
    return not arch.disk_options_by_place


def _store_disks(arch: Arch, blank: Path, fixed: Path) -> list[Path]:
    """The disks of the boot that makes the store: those of the saved machine, or the blank
    one alone where that boot makes the store by itself."""
    return [blank, fixed] if _store_beside_state(arch) else [blank]


def key(found: dict) -> str:
    text = json.dumps(found, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode()).hexdigest()[:24]


@dataclass(frozen=True)
class SavedMachine:
    """One firmware as a run boots it, and where its state and store go."""
    arch: Arch
    code: Path
    vars: Path
    folder: Path | None   # None: the user has no cache folder
    key: str

    @classmethod
    def of(cls, arch: Arch, code: Path, vars: Path, folder: Path | None = None) -> "SavedMachine":
        folder = folder or cache.cache_folder()
        cache.check_folder(folder)
        return cls(arch, code, vars, folder, key(key_facts(arch, code, vars, qemu_version(arch))))

    def path(self, kind: str) -> Path:
        """kind: "state", "vars", "lock" or DIGEST_KIND."""
        if self.folder is None:
            raise StateError(cache.NO_CACHE_FOLDER)
        return self.folder / f"{self.arch.name}-{self.key}.{kind}"

    @property
    def state(self) -> Path:
        return self.path("state")

    @property
    def store(self) -> Path:
        return self.path("vars")


# --- The cache folder -------------------------------------------------------------------


def prune(folder: Path, arch_name: str, kept: int = KEPT_PER_ARCH) -> list[Path]:
    """Removes all but the `kept` most recently used keys' files of one architecture.
    Returns what it removed."""
    groups: dict[str, list[Path]] = {}
    removed = []
    for entry in folder.iterdir():
        name = entry.name
        if cache.is_temporary(entry):
            continue
        stem, dot, kind = name.rpartition(".")
        arch, dash, file_key = stem.partition("-")
        if dot and dash and arch == arch_name and kind in ("state", "vars", "lock", DIGEST_KIND):
            groups.setdefault(file_key, []).append(entry)

    def last_used(files: list[Path]) -> float:
        times = []
        for path in files:
            try:
                times.append(path.stat().st_mtime)
            except FileNotFoundError:
                pass
        return max(times, default=0.0)

    for _, files in sorted(groups.items(), key=lambda group: last_used(group[1]),
                           reverse=True)[kept:]:
        for path in files:
            path.unlink(missing_ok=True)
            removed.append(path)
    return removed


def _make(target: SavedMachine, path: Path, make: Callable[[Path], None], wait: float,
          fault: Callable[[Path], str | None] = lambda path: None,
          say: Callable[[str], None] = lambda message: None, making: str = "it") -> Path:
    """`path` as it stands, or made by `make` into a temporary name and renamed in; also
    when `fault(path)` says why the file as it stands cannot serve."""
    if path.is_file() and fault(path) is None:
        return path
    try:
        target.folder.mkdir(parents=True, exist_ok=True)
        with cache.Lock(target.path("lock"), wait, say, making):
            # Made, or made again, by another run while this one waited?
            if path.is_file():
                if (problem := fault(path)) is None:
                    return path
                say(f"{path.name} in the cache folder cannot serve ({problem}): discarded, "
                    "making it again")
            with cache.Temporary(path) as temporary:
                make(temporary)
                cache.install(temporary, path)
    except OSError as error:
        # mkdir says "File exists" of a file in the folder's place.
        reason = ("it is not a folder" if isinstance(error, (FileExistsError, NotADirectoryError))
                  else error.strerror or error)
        reason = f"{reason}{cache.writable_hint(error, target.folder)}"
        raise StateError(f"cannot keep {path.name} in the cache folder {target.folder}: "
                         f"{reason}") from None
    try:
        prune(target.folder, target.arch.name)
    except OSError:
        pass   # an old state left behind is no failure of this run
    return path


def store_fault(target: SavedMachine, store: Path) -> str | None:
    """Why a saved variable store cannot serve as `target`'s booted once, or None: one cut
    short, emptied or overwritten would fail every boot, or boot a store that has not."""
    try:
        data = store.read_bytes()
    except OSError as error:
        return f"it cannot be read: {error.strerror}"
    if target.arch.flash_size is None and len(data) != (size := target.vars.stat().st_size):
        return f"it is {len(data)} bytes, the firmware's variable store {size}"
    try:
        variables = flash.live_variables(data, target.arch.flash_size)
    except flash.StoreFault as problem:
        return str(problem)
    if shell_variable() not in variables:
        return f"{SHELL_VARIABLE} is not set to {SHELL_OPTIONS} in it"
    return None


def booted_store(target: SavedMachine, say: Callable[[str], None], timeout: float,
                 save: bool = False) -> Path:
    """The firmware's variable store once it has booted once, with ShellOpt set: made from
    the chosen store the first time, never in its place. With `save`, the boot that makes
    it also saves the machine at its prompt, unless a sound state is there already."""
    def store_alone(temporary: Path) -> None:
        fixed = fixed_volume(target.folder) if _store_beside_state(target.arch) else None
        firmware.boot(target.arch, firmware.BootRequest(
            files={}, script=[], code=target.code, vars=target.vars, timeout=timeout,
            until=watch.SHELL_PROMPT, keep_store=temporary,
            via=_Save(target.arch, None, timeout, fixed, set_options=True,
                      flash_size=target.arch.flash_size)))

    def make(temporary: Path) -> None:
        say(f"making a variable store that has booted once, from {target.vars.name} (a first "
            f"run with this firmware takes about {target.arch.first_run_seconds:g} s on "
            f"{target.arch.name.upper()}; later runs restore it in about half a second)")
        if (save and _store_beside_state(target.arch)
                and not (target.state.is_file() and saved_fault(target, target.state) is None)):
            try:
                with cache.Temporary(target.state) as state:
                    _save(target, say, timeout, target.vars, state, keep_store=temporary)
                    keep_digest(target, state)
                    cache.install(state, target.state)
            except StateError as error:
                # QEMU could not save the machine: the store is made alone, as a run with
                # no saved machine boots fully from it.
                say(f"warning: {error}; making the variable store alone")
                store_alone(temporary)
        else:
            store_alone(temporary)
        if target.arch.flash_size is not None:
            # A flash of a fixed size is mostly blank zeros, which every boot pads back.
            data = temporary.read_bytes()
            with temporary.open("r+b") as store:
                store.truncate(len(data.rstrip(b"\0")))
        # ShellOpt was written before the boot: the firmware must have kept it.
        if (problem := store_fault(target, temporary)) is not None:
            raise StateError(f"the variable store the firmware left cannot serve: {problem}")
    return _make(target, target.store, make, wait=timeout,
                 fault=lambda store: store_fault(target, store), say=say,
                 making=f"the variable store {target.store.name}")


def _save(target: SavedMachine, say: Callable[[str], None], timeout: float, vars: Path,
          state: Path, keep_store: Path | None = None) -> None:
    """Boots from `vars` and saves the machine at its shell prompt into `state`; with
    `keep_store`, first sets ShellOpt and keeps the store there."""
    say(f"saving the {target.arch.name.upper()} machine at its shell prompt, once "
        f"for this firmware: {target.state}")
    began = time.monotonic()
    firmware.boot(target.arch, firmware.BootRequest(
        files={}, script=[], code=target.code, vars=vars, timeout=timeout,
        until=watch.SHELL_PROMPT, keep_store=keep_store,
        via=_Save(target.arch, state, timeout, fixed_volume(target.folder),
                  set_options=keep_store is not None, flash_size=target.arch.flash_size)))
    say(f"saved in {time.monotonic() - began:.1f} s ({stored_size(state) / 1e6:.1f} MB)")


def saved_state(target: SavedMachine, say: Callable[[str], None], timeout: float) -> Path:
    """The machine saved at its shell prompt: by the boot that makes booted_store(), or
    booted from that store when only the state is to be made."""
    store = booted_store(target, say, timeout, save=True)

    def make(temporary: Path) -> None:
        _save(target, say, timeout, store, temporary)
        keep_digest(target, temporary)
    return _make(target, target.state, make, wait=timeout,
                 fault=lambda state: saved_fault(target, state), say=say,
                 making=f"the saved machine {target.state.name}")


def keep_digest(target: SavedMachine, state: Path) -> None:
    """Keeps the digest of the state just saved (before it is renamed in), so that one
    whose memory is later damaged at its own size is told apart from the one saved."""
    digest = target.path(DIGEST_KIND)
    with cache.Temporary(digest) as temporary:
        temporary.write_text(_hash(state) + "\n")
        cache.install(temporary, digest)


def saved_fault(target: SavedMachine, state: Path) -> str | None:
    """Why the saved state cannot serve: plainly broken (state_fault), or its bytes are not
    those it was saved with: memory zeroed or overwritten in place by a power cut or a
    partial restore of a CI cache, which the migration stream does not cover."""
    if (problem := state_fault(state, target.arch.memory_size)) is not None:
        return problem
    try:
        kept = target.path(DIGEST_KIND).read_text().strip()
    except OSError:
        return "no digest of it was kept when it was saved"
    try:
        if _digest(state) != kept:
            return "its bytes are not those it was saved with (damaged in place)"
    except OSError as error:
        return f"it cannot be read: {error.strerror}"
    return None


def state_fault(state: Path, memory_size: int) -> str | None:
    """Why a saved state plainly cannot restore, told from its size and the first bytes of
    its stream, or None. One emptied, cut short in its memory or overwritten would otherwise
    cost a restore's whole time limit to find out, or QEMU would grow its file."""
    try:
        with state.open("rb") as file:
            size = os.fstat(file.fileno()).st_size
            file.seek(memory_size)
            head = file.read(len(STREAM_MAGIC))
    except OSError as error:
        return f"it cannot be read: {error.strerror}"
    if not size:
        return "it is empty"
    if size < memory_size + len(STREAM_MAGIC):
        return f"it is cut short: {size} bytes, the machine's memory alone {memory_size}"
    if head != STREAM_MAGIC:
        return "it holds no QEMU migration stream after the machine's memory"
    return None


def stored_size(path: Path) -> int:
    """Bytes a file takes on its disk: a state's memory is mostly holes."""
    return path.stat().st_blocks * 512


def leave_memory_out(qmp: Qmp) -> None:
    # Set on both ends: the stream then says where the memory lies instead of holding it.
    qmp.command("migrate-set-capabilities",
                capabilities=[{"capability": LEAVE_MEMORY_OUT, "state": True}])


def _used(target: SavedMachine) -> None:
    # The key's lock file marks its last use, so prune() keeps the states in use; the state
    # itself is never written.
    try:
        target.path("lock").touch()
    except OSError:
        pass


def discard(state: Path, restored: os.stat_result) -> None:
    """Removes a state that failed, unless another run has made a new one since."""
    try:
        now = state.stat()
    except FileNotFoundError:
        return
    if (now.st_ino, now.st_dev) == (restored.st_ino, restored.st_dev):
        state.unlink(missing_ok=True)


# --- QEMU's side ------------------------------------------------------------------------

def _qemu_said(work: Path) -> str:
    try:
        return (work / QEMU_ERRORS).read_text(errors="replace").strip()
    except OSError:
        return ""


def fixed_volume(folder: Path) -> Path:
    """The fixed volume with its script, the same for every machine: made once in the cache
    folder, under a name of its script's text, and only ever copied from there."""
    name = hashlib.sha256(FIXED_SCRIPT_TEXT + FIXED_VOLUME_RECIPE).hexdigest()[:12]
    path = folder / f"{Path(FIXED_VOLUME).stem}-{name}{Path(FIXED_VOLUME).suffix}"
    if path.is_file():
        return path
    try:
        folder.mkdir(parents=True, exist_ok=True)
        # A rig's work folder: made and removed whole even when a stop signal comes.
        work = make_work()
        try:
            with cache.Temporary(path) as temporary:
                made = work / FIXED_VOLUME
                disk.make(made, {FIXED_SCRIPT: FIXED_SCRIPT_TEXT}, output_room=False)
                shutil.copyfile(made, temporary)
                cache.install(temporary, path)
        finally:
            remove_work(work)
    except OSError as error:
        raise StateError(f"cannot keep {path.name} in the cache folder {folder}: "
                         f"{error.strerror or error}{cache.writable_hint(error, folder)}") from None
    return path


class _Save(firmware.Start):
    """Boots cold with the blank disk (fs0) and the fixed volume (fs1) and saves the machine
    once its shell prompt shows: with fs0's file system handle in the shell's variable, the
    fixed volume current and its script waiting at its pause. With `set_options`, ShellOpt is set first: written into the
    copy of the store the boot starts from, so the shell already skips its countdown, or,
    where that store cannot take it, typed at the prompt. With no `target`, saves nothing,
    and with no `fixed` volume boots with the blank disk alone."""
    boot_disk = False
    monitored = False   # its own connection stays open until the save

    def __init__(self, arch: Arch, target: Path | None, timeout: float, fixed: Path | None,
                 set_options: bool = False, flash_size: int | None = None):
        self._arch = arch
        self._target = target
        self._timeout = timeout
        self._fixed = fixed
        self._set_options = set_options
        self._type_options = False
        self._flash_size = flash_size
        self._qmp: Qmp | None = None

    @staticmethod
    def machine_options(arch: Arch, work: Path, state: Path | None) -> list[str]:
        memory = [] if state is None else memory_options(arch, option_path(state),
                                                          shared=True)
        return [*qmp_options(qmp_socket(work)), *memory]

    def options(self, work: Path) -> list[str]:
        return self.machine_options(self._arch, work, self._target)

    def disks(self, image: Path, extra: list[Path], work: Path) -> list[Path]:
        blank, fixed = work / "blank.img", work / FIXED_VOLUME
        disk.make(blank, {}, quick_mount=True)
        if (size := blank.stat().st_size) != disk.STANDARD_SIZE:
            raise StateError(f"the blank disk is {size} bytes, not the {disk.STANDARD_SIZE} "
                             "every run's disk takes")
        if self._fixed is None:
            return [blank]
        shutil.copyfile(self._fixed, fixed)
        return [blank, fixed]

    def launched(self, process: subprocess.Popen, work: Path, image: Path) -> None:
        # At once, so that a QEMU that cannot start with our options tells so, not as a
        # failure of the firmware.
        self._work = work
        self._process = process
        if self._qmp is not None:
            self._qmp.close()   # of a start-up that stalled
        try:
            self._qmp = Qmp(qmp_socket(work), self._timeout, lambda: process.poll() is None)
        except QmpError as error:
            said = _qemu_said(work) if process.poll() is not None else ""
            raise StateError(f"QEMU could not start to save the machine: {error}"
                             + (f" ({said})" if said else "")) from None

    def _answer(self, command: str, prompt: re.Pattern) -> bytes:
        """Types `command` at the shell; what it printed up to its next prompt."""
        self._process.stdin.write(command.encode("ascii") + b"\r")
        self._process.stdin.flush()
        stream = self._process.stdout.fileno()
        answer = b""
        deadline = time.monotonic() + self._timeout
        while (found := prompt.search(answer)) is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([stream], [], [], left)[0]:
                raise StateError(f"the shell did not answer `{command}` within "
                                 f"{self._timeout:g} s")
            chunk = os.read(stream, 65536)
            if not chunk:
                raise StateError(f"QEMU exited while the shell ran `{command}`")
            answer += chunk
        return answer[:found.start()]

    def lay_store(self, vars: Path, store: Path) -> None:
        if self._target is not None:
            # Zeroed memory at every start, as QEMU's own: a start-up tried again would find
            # the last one's in the file.
            with self._target.open("wb"):
                pass
        if not self._set_options:
            return super().lay_store(vars, store)
        data = vars.read_bytes()
        try:
            store.write_bytes(flash.with_variable(data, shell_variable(), SHELL_VARIABLE_ATTRIBUTES,
                                                  self._flash_size))
            self._type_options = False
        except flash.StoreFault:
            store.write_bytes(data)
            self._type_options = True

    def at_until(self) -> None:
        if self._type_options:
            self._set_shell_options()
        if self._target is None:
            return
        mapping = self._answer("map -sfo fs0", ANY_PROMPT)
        try:
            handle = run_disk_handle(mapping, self._answer("dh -v -p SimpleFileSystem", ANY_PROMPT))
        except UnexpectedAnswer as error:
            raise StateError(str(error)) from None
        self._answer(f"set -v {HANDLE_VARIABLE} {handle}", ANY_PROMPT)
        self._answer("fs1:", re.compile(re.escape(FIXED_PROMPT)))
        self._answer(FIXED_SCRIPT, PAUSED)
        # The stream goes after the memory, which the machine has written into the file.
        stream = os.open(self._target, os.O_WRONLY)
        try:
            os.lseek(stream, self._arch.memory_size, os.SEEK_SET)
            with self._qmp:
                self._migrate(self._qmp, stream)
        except QmpError as error:
            said = _qemu_said(self._work)
            raise StateError(f"QEMU could not save the machine: {error}"
                             + (f" ({said})" if said else "")) from None
        finally:
            os.close(stream)
        if (problem := state_fault(self._target, self._arch.memory_size)) is not None:
            raise StateError(f"QEMU saved no machine: {problem}")

    def _set_shell_options(self) -> None:
        setting, showing = store_commands()
        self._answer(setting, ANY_PROMPT)
        # The echoed command line, then the status.
        shown = [line.strip() for line in console.serial_lines(self._answer(showing, ANY_PROMPT))
                 if line.strip()]
        status = shown[-1] if len(shown) > 1 else None
        if status is None or not re.fullmatch(r"0x0+", status):
            raise StateError(f"the shell could not set {SHELL_VARIABLE}: status {status}")

    def _migrate(self, qmp: Qmp, stream: int) -> None:
        qmp.command("stop")
        leave_memory_out(qmp)
        qmp.command("getfd", fds=[stream], fdname="state")
        qmp.command("migrate", uri="fd:state")
        deadline = time.monotonic() + self._timeout
        while True:
            found = qmp.command("query-migrate")
            status = found.get("status") if isinstance(found, dict) else None
            if status == "completed":
                return
            if status in ("failed", "cancelled"):
                raise QmpError(f"migration {status}: {found.get('error-desc', '')}")
            if time.monotonic() >= deadline:
                raise QmpError(f"migration not done within {self._timeout:g} s")
            time.sleep(0.01)


class ShellTyping:
    """What to type at the restored shell: the key that lets the fixed volume's script go
    on from its pause, to reconnect the run's disk and run its script.

    The restored machine must answer with both halves of the reconnect succeeding: then it
    was in the fixed volume's script when saved, and the shell reads the run's disk
    afresh. A prompt first, or a half that failed, fails the restore."""

    def __init__(self, limit: float = RESTORE_LIMIT, clock=time.monotonic):
        self._clock = clock
        self._deadline = clock() + limit
        self._limit = limit
        self._typed_at: int | None = None   # where the answer to the keys starts

    def __call__(self, serial: bytes) -> tuple[bytes, bool]:
        if self._typed_at is None:
            self._typed_at = len(serial)
            return RUN_KEYS, False
        answer = serial[self._typed_at:]
        # Whole lines only: a result may be cut between two reads.
        lines = [line.strip() for line in console.serial_lines(answer[:answer.rfind(b"\n") + 1])]
        results = dict(match.groups() for match in map(RECONNECTED.match, lines) if match)
        if "Connect" in results:
            if results == {"Disconnect": "Success", "Connect": "Success"}:
                return b"", True
            raise RestoreFailed("the restored shell could not reconnect the run's disk: it "
                                f"answered {[line for line in lines if line]!r}", serial)
        if ANY_PROMPT.search(answer):
            raise RestoreFailed("the restored machine was not at its shell prompt in the fixed "
                                f"volume's script: it answered {[line for line in lines if line]!r}",
                                serial)
        if self._clock() >= self._deadline:
            raise RestoreFailed("the restored machine did not answer at its shell prompt "
                                f"within {self._limit:g} s", serial)
        return b"", False


class DiskTooLarge(StateError):
    """The run's disk is not the size of the blank one the saved machine knows."""


class _Restore(firmware.Start):
    """Restores a saved machine with the boot's disk in the blank disk's place and a copy of
    the fixed volume, and starts the fixed volume's script at the shell prompt."""
    script_name = SCRIPT_NAME
    types_to_shell = True

    def __init__(self, arch: Arch, state: Path, store: Path, timeout: float, fixed: Path):
        self._arch = arch
        self._state = state
        self._store = store
        self._timeout = timeout
        self._fixed = fixed
        self._typing: ShellTyping | None = None
        self._file = None   # the state, open from before QEMU starts until the boot ends
        self.restored: os.stat_result | None = None   # the state file as it was opened
        # Whether QEMU began to load it: a failure before that is no fault of the state.
        self.loading = False

    def options(self, work: Path) -> list[str]:
        # Opened once: QEMU maps the memory of the very file whose stream it loads, whatever
        # another run puts under its name meanwhile.
        try:
            self._file = self._state.open("rb")
        except FileNotFoundError:
            raise RestoreFailed(f"{self._state} is gone", b"") from None
        self.restored = os.fstat(self._file.fileno())
        return [*qmp_options(qmp_socket(work)),
                *memory_options(self._arch, f"/proc/self/fd/{self._file.fileno()}",
                                shared=False),
                "-incoming", "defer", "-S"]

    def inherited_fds(self) -> tuple[int, ...]:
        return (self._file.fileno(),)

    def argv(self, arch: Arch, code: Path, store: Path, disks: list[Path],
             options: list[str]) -> list[str]:
        # The flash units the saved machine had, of the same sizes: their contents come
        # from the state.
        sizes = (code.stat().st_size, arch.flash_size or self._store.stat().st_size)
        return qemu_argv(arch, code, store, disks, options, blank_flash=sizes)

    def close(self) -> None:
        if self._file is not None:
            self._file.close()

    def disks(self, image: Path, extra: list[Path], work: Path) -> list[Path]:
        # The shell knows the blank disk's size from the save: a disk made larger for a
        # large payload would read wrong past it.
        size, known = image.stat().st_size, disk.STANDARD_SIZE
        if size != known:
            raise DiskTooLarge(f"the run's disk is {size} bytes, the saved machine's "
                               f"{known}: a full boot takes it")
        fixed = work / FIXED_VOLUME
        shutil.copyfile(self._fixed, fixed)
        return [image, fixed, *extra]

    def lay_store(self, vars: Path, store: Path) -> None:
        # QEMU gets blank flash units (argv), which the restore fills with the saved
        # machine's own: the store file is the boot's in name only, of its size. What the
        # firmware writes to the flash afterwards goes nowhere.
        with store.open("wb") as file:
            file.truncate(vars.stat().st_size)

    def launched(self, process: subprocess.Popen, work: Path, image: Path) -> None:
        alive = lambda: process.poll() is None   # noqa: E731
        failure = None
        try:
            with Qmp(qmp_socket(work), RESTORE_LIMIT, alive) as qmp:
                leave_memory_out(qmp)
                # QEMU reads the stream through a copy of this descriptor, from here on.
                os.lseek(self._file.fileno(), self._arch.memory_size, os.SEEK_SET)
                qmp.command("getfd", fds=[self._file.fileno()], fdname="state")
                self.loading = True
                qmp.command("migrate-incoming", uri="fd:state")
                self._wait_incoming(qmp)
                qmp.command("cont")
        except QmpError as error:
            failure = str(error)
        if failure:
            if process.poll() is not None and (said := _qemu_said(work)):
                failure += f": {said}"
            raise RestoreFailed(failure, b"")
        # The restore limit counts from here: the machine runs again.
        phases.mark("restored")
        self._typing = ShellTyping()

    @staticmethod
    def _wait_incoming(qmp: Qmp) -> None:
        deadline = time.monotonic() + RESTORE_LIMIT
        while True:
            found = qmp.command("query-status")
            status = found.get("status") if isinstance(found, dict) else None
            if status == "paused":
                return
            if status != "inmigrate":
                raise QmpError(f"the machine is {status!r} after loading its state")
            if time.monotonic() >= deadline:
                raise QmpError(f"the state did not load within {RESTORE_LIMIT:g} s")
            time.sleep(0.005)

    def to_shell(self, serial: bytes) -> tuple[bytes, bool]:
        return self._typing(serial)


# --- A run ------------------------------------------------------------------------------

def run(target: SavedMachine, boot: Callable[..., T], say: Callable[[str], None],
        timeout: float, fresh: bool = False) -> T:
    """`boot(**options)`, with options of firmware.boot, on the machine restored from the
    saved state, made first when there is none; with `fresh`, a full boot from the booted
    store. A state that does not restore is discarded and made again; where no state can be
    made or restored, a full boot from the booted store, or from the chosen store where even
    that cannot be made."""
    if target.folder is not None:
        try:
            cache.sweep(target.folder)
        except OSError:
            pass   # no folder yet, or one this run cannot tidy: no failure of the run
    try:
        store = booted_store(target, say, timeout, save=not fresh)
    except StateError as error:
        say(f"warning: {error}; booting fully from {target.vars}")
        return boot(vars=target.vars)
    if fresh:
        return boot(vars=store)
    for attempt in range(2):
        try:
            state = saved_state(target, say, timeout)
        except StateError as error:
            say(f"warning: {error}; booting fully")
            return boot(vars=store)
        try:
            restore = _Restore(target.arch, state, store, timeout, fixed_volume(target.folder))
        except StateError as error:
            say(f"warning: {error}; booting fully")
            return boot(vars=store)
        say(f"restoring the saved {target.arch.name.upper()} machine {state.name}")
        try:
            with contextlib.closing(restore):
                result = boot(vars=store, via=restore)
        except DiskTooLarge as error:
            say(f"note: {error}")
            return boot(vars=store)
        except StateError as error:
            say(f"warning: {error}; booting fully")
            return boot(vars=store)
        except RestoreFailed as error:
            if not restore.loading:
                say(f"warning: QEMU could not start to restore the saved machine: {error}; "
                    "booting fully")
                return boot(vars=store)
            say(f"the saved machine {state.name} did not restore: {error}; discarded"
                + (", making it again" if attempt == 0 else ""))
            if restore.restored is not None:
                discard(state, restore.restored)
            continue
        _used(target)
        return result
    say("booting fully instead")
    return boot(vars=store)


# --- The floor a restore sets, for the benchmark ------------------------------------------

def restore_floor(target: SavedMachine, say: Callable[[str], None], timeout: float) -> float:
    """Seconds from QEMU's start to its exit for the least a run from the saved machine
    does: the state restored, the key typed, the run's disk reconnected, and a script of
    `reset -s` alone. Makes the state first when there is none."""
    state = saved_state(target, say, timeout)
    store = booted_store(target, say, timeout)
    work = make_work()
    restore = _Restore(target.arch, state, store, timeout, fixed_volume(target.folder))
    try:
        image = work / "disk.img"
        disk.make(image, {SCRIPT_NAME: b"reset -s\r\n"}, quick_mount=True)
        argv = restore.argv(target.arch, target.code, work / "vars.fd",
                            restore.disks(image, [], work), restore.options(work))
        restore.lay_store(store, work / "vars.fd")
        began = time.monotonic()
        qemu = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, pass_fds=restore.inherited_fds())
        try:
            restore.launched(qemu, work, image)
            serial, running = b"", False
            while True:
                if not running:
                    keys, running = restore.to_shell(serial)
                    if keys:
                        qemu.stdin.write(keys)
                        qemu.stdin.flush()
                if not select.select([qemu.stdout], [], [], timeout)[0]:
                    raise BootFailed(f"the restored machine was quiet for {timeout:g} s", serial)
                chunk = os.read(qemu.stdout.fileno(), 65536)
                if not chunk:
                    break
                serial += chunk
            if qemu.wait() != 0 or not running:
                raise BootFailed("the restored machine did not power off after the reconnect", serial)
            return time.monotonic() - began
        finally:
            stop_process(qemu)
    finally:
        restore.close()
        remove_work(work)

"""The saved machine's pure parts: the cache folder and key, the typing at the restored
shell, pruning and sweeping, a saved variable store that cannot serve, and making a file
once under two runs at once."""
import fcntl
import multiprocessing
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from pathlib import Path
from unittest import mock

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from rig import cache, disk  # noqa: E402
from rig.arch import ARCHES  # noqa: E402
from rig.machine import firmware, flash, machine_state  # noqa: E402
from rig.machine.machine_state import RestoreFailed, ShellTyping, StateError  # noqa: E402
from rig.shell import shell_options  # noqa: E402
from rig.shell.answers import UnexpectedAnswer, run_disk_handle  # noqa: E402
from rig.shell.prompts import RUN_KEYS  # noqa: E402


class CacheFolder(unittest.TestCase):
    def test_settings(self):
        cases = [
            ({"BRISEL_CACHE_DIR": "/c/b", "XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/c/b"),
            ({"XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/x/brisel"),
            # A relative XDG_CACHE_HOME is invalid and so ignored.
            ({"XDG_CACHE_HOME": "rel", "HOME": "/h"}, "/h/.cache/brisel"),
            ({"BRISEL_CACHE_DIR": "", "HOME": "/h"}, "/h/.cache/brisel"),
            # An empty or relative HOME is no folder: the account's home, never the root.
            ({"HOME": ""}, "/account/.cache/brisel"),
            ({"HOME": "rel"}, "/account/.cache/brisel"),
            ({}, "/account/.cache/brisel"),
            ({"HOME": "", "XDG_CACHE_HOME": "/x"}, "/x/brisel"),
        ]
        for environ, expected in cases:
            with self.subTest(environ=environ):
                self.assertEqual(cache.cache_folder(environ, lambda: "/account"),
                                 Path(expected))

    def test_no_home_at_all(self):
        for account in (None, "", "/", "//", "rel"):
            with self.subTest(account=account):
                self.assertIsNone(cache.cache_folder({"HOME": ""}, lambda: account))
        # Then every run boots fully from the chosen store, and says why.
        target = machine_state.SavedMachine(ARCHES["ia32"], Path("/c"), Path("/v"), None, "k")
        said = []
        self.assertEqual(machine_state.run(target, lambda **options: options, said.append, 1),
                         {"vars": Path("/v")})
        self.assertIn("set BRISEL_CACHE_DIR", said[0])


class Key(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp())
        self.addCleanup(lambda: [p.unlink() for p in self.folder.iterdir()] and None)
        self.code = self.folder / "code.fd"
        self.vars = self.folder / "vars.fd"
        self.code.write_bytes(b"\xff" * 8192)
        self.vars.write_bytes(b"\xff" * 4096)

    def key(self, arch="ia32", code=None, vars=None, qemu="QEMU 7.2.22"):
        return machine_state.key(machine_state.key_facts(ARCHES[arch], code or self.code,
                                                     vars or self.vars, qemu))

    def test_contents_not_names_or_place(self):
        same = self.folder / "elsewhere.fd"
        same.write_bytes(self.code.read_bytes())
        before = self.key()
        here = os.getcwd()
        try:
            os.chdir(self.folder)   # nothing of the run's own folder enters the key
            self.assertEqual(self.key(code=same), before)
        finally:
            os.chdir(here)

    def test_each_fact_makes_a_new_key(self):
        changed_code = self.folder / "changed-code.fd"
        changed_code.write_bytes(b"\xff" * 4096 + b"\xfe" + b"\xff" * 4095)
        changed_vars = self.folder / "changed-vars.fd"
        changed_vars.write_bytes(b"\xff" * 4095 + b"\x00")
        keys = {
            "as made": self.key(),
            "one byte of the code": self.key(code=changed_code),
            "one byte of the variable store": self.key(vars=changed_vars),
            "QEMU's version": self.key(qemu="QEMU 8.0.0"),
            "the architecture": self.key(arch="x64"),
        }
        self.assertEqual(len(set(keys.values())), len(keys), keys)

    def test_qemu_command_line(self):
        before = self.key()
        arch = ARCHES["ia32"]
        other = type(arch)(**{**arch.__dict__, "machine": (*arch.machine, "-smp", "2")})
        found = machine_state.key_facts(other, self.code, self.vars, "QEMU 7.2.22")
        self.assertNotEqual(machine_state.key(found), before)


class ShellOptions(unittest.TestCase):
    def test_value_ends_with_its_nul(self):
        command = shell_options.set_shell_options()
        value = bytes.fromhex(command.rpartition("=")[2])
        self.assertEqual(value.decode("utf-16-le"), shell_options.SHELL_OPTIONS + "\0")


# What the IA32 shell wrote, escapes and all. At the save: its answers to `map -sfo fs0` and
# `dh -v -p SimpleFileSystem` (the blank disk at Sata 0, the fixed volume at Sata 1).
BOLD, PLAIN = b"\x1b[1m\x1b[37m\x1b[40m", b"\x1b[0m\x1b[37m\x1b[40m"
SATA = b"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x%d,0xFFFF,0x0)"
MAPPINGS = (b'\x1b[18;08Hm\x1b[18;09H\r\nShellCommand,"map"\r\n'
            b'Mappings,"FS0:","' + SATA % 0 + b'/HD(1,MBR,0x00000000,0x0,0xB40)",""\r\n'
            b'Mappings,"FS1:","' + SATA % 1 + b'/HD(1,MBR,0x00000000,0x0,0xB40)",""\r\n'
            b'Mappings,"BLK0:","' + SATA % 0 + b'",""\r\n'
            b'Mappings,"BLK2:","' + SATA % 1 + b'",""\r\n')


def file_system(handle: bytes, sata: int) -> bytes:
    return (BOLD + handle + PLAIN + b": " + BOLD + b"SimpleFileSystem" + PLAIN + b"(" + BOLD
            + b"E066020" + PLAIN + b") " + BOLD + b"DiskIO" + PLAIN + b"(" + BOLD + b"E067A98"
            + PLAIN + b")   Partition Type       : MBR\r\n  EFI System Partition : No " + BOLD
            + b"BlockIO" + PLAIN + b"   Fixed MId:0 bsize 200, lblock B3F (1,474,560), "
            b"partition rw !cached " + BOLD + b"DevicePath" + PLAIN + b"(E088410)   "
            + SATA % sata + b"/HD(1,MBR,0x00000000,0x0,0xB40) \r\n")


HANDLES = b"\x1b[27;08Hd\r\nHandle dump by protocol 'SimpleFileSystem'\r\n"


class RunDiskHandle(unittest.TestCase):
    def test_the_handle_at_fs0s_device_path(self):
        for order in ((b"C1", 0, b"C2", 1), (b"C1", 1, b"C2", 0)):
            with self.subTest(order=order):
                dump = HANDLES + file_system(*order[:2]) + file_system(*order[2:])
                expected = order[0] if order[1] == 0 else order[2]
                self.assertEqual(run_disk_handle(MAPPINGS, dump), expected.decode())

    def test_a_line_wrapped_by_the_console(self):
        dump = HANDLES + file_system(b"BC", 1) + file_system(b"BD", 0).replace(b"Sata(0x0,", b"Sa\r\nta(0x0,")
        self.assertEqual(run_disk_handle(MAPPINGS, dump), "BD")

    def test_none_or_two(self):
        for dump in (HANDLES + file_system(b"C2", 1),
                     HANDLES + file_system(b"C1", 0) + file_system(b"C3", 0)):
            with self.subTest(dump=dump):
                with self.assertRaisesRegex(UnexpectedAnswer, "file systems at fs0's device path"):
                    run_disk_handle(MAPPINGS, dump)
        with self.assertRaisesRegex(UnexpectedAnswer, "no fs0"):
            run_disk_handle(b"ShellCommand,\"map\"\r\n", HANDLES)


class RunDisk(unittest.TestCase):
    def test_a_runs_disk_takes_the_blank_ones_place(self):
        # Every run's disk is the size of the blank one the machine was saved with, or the
        # run falls back to a full boot: the restore is then never used.
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            restore = machine_state._Restore(ARCHES["ia32"], folder / "x.state",
                                             folder / "x.vars", 60,
                                             machine_state.fixed_volume(folder))
            usual = folder / "usual.img"
            disk.make(usual, {"Brisel.efi": bytes(4096), "provider.efi": bytes(1 << 20),
                              machine_state.SCRIPT_NAME: b"fs0:\r\n"})
            disks = restore.disks(usual, [], folder)
            self.assertEqual(disks, [usual, folder / machine_state.FIXED_VOLUME])
            large = folder / "large.img"
            disk.make(large, {"provider.efi": bytes(disk.STANDARD_SIZE)})
            with self.assertRaises(machine_state.DiskTooLarge):
                restore.disks(large, [], folder)


# At the restore: the echo of a typed name, the two halves of the reconnect, and the
# fixed volume's prompt.
ECHO = b"\x1b[0m\x1b[37m\x1b[40m\x1b[41;08Hr\x1b[41;09H\x1b[41;09H\r\n"
DISCONNECTED = b"Disconnect - (C1,E855C90,DC3C590) Result Success.\r\n"
CONNECTED = b"Connect - Handle [C1] Result Success.\r\n"
PROMPT = b"\x1b[45;01H\x1b[1m\x1b[33m\x1b[40mFS1:\\> "
NO_ARGUMENT = (b"\x1b[1m\x1b[37m\x1b[40mdisconnect\x1b[0m\x1b[37m\x1b[40m: Too few arguments\r\n"
               b"'\x1b[1m\x1b[33m\x1b[40mfs0:\\run.nsh\x1b[0m\x1b[37m\x1b[40m' is not recognized "
               b"as an internal or external command, operable program, or script file.\r\n")


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


class Typing(unittest.TestCase):
    def setUp(self):
        self.clock = Clock()
        self.typing = ShellTyping(limit=15, clock=self.clock)
        self.assertEqual(self.typing(b""), (RUN_KEYS, False))

    def test_reconnected(self):
        serial = ECHO + DISCONNECTED + CONNECTED
        # Every piece of the answer short of the whole second line: wait.
        for end in range(len(serial)):
            self.assertEqual(self.typing(serial[:end]), (b"", False), end)
        self.assertEqual(self.typing(serial), (b"", True))

    def test_reconnect_failed(self):
        for serial in (ECHO + DISCONNECTED.replace(b"Success", b"Not Found") + CONNECTED,
                       ECHO + DISCONNECTED + CONNECTED.replace(b"Success", b"Not Found")):
            with self.subTest(serial=serial):
                typing = ShellTyping(limit=15, clock=self.clock)
                typing(b"")
                with self.assertRaisesRegex(RestoreFailed, "could not reconnect the run's disk"):
                    typing(serial)

    def test_not_at_the_prompt(self):
        # A machine saved in its countdown: the key ends it and the shell prompts; one saved
        # without the variable: the reconnect is refused and the prompt comes back.
        countdown = (b"\x1b[07;01HPress \x1b[1m\x1b[37m\x1b[40mESC\x1b[0m\x1b[37m\x1b[40m in 4 "
                     b"seconds to skip startup.nsh or any other key to continue.\r\n")
        for serial in (countdown + b"\x1b[12;01H\x1b[1m\x1b[33m\x1b[40mShell> ",
                       ECHO + NO_ARGUMENT + PROMPT):
            with self.subTest(serial=serial):
                typing = ShellTyping(limit=15, clock=self.clock)
                typing(b"")
                with self.assertRaisesRegex(RestoreFailed, "not at its shell prompt"):
                    typing(serial)

    def test_time_limit(self):
        self.clock.now += 14.9
        self.assertEqual(self.typing(ECHO + DISCONNECTED), (b"", False))
        self.clock.now += 0.2
        with self.assertRaisesRegex(RestoreFailed, "did not answer at its shell prompt"):
            self.typing(ECHO + DISCONNECTED)


def put(folder: Path, file: str, age: float, data: bytes = b"") -> Path:
    path = folder / file
    path.write_bytes(data)
    then = time.time() - age
    os.utime(path, (then, then))
    return path


class Prune(unittest.TestCase):
    def test_keeps_the_most_recently_used_of_each_architecture(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            for key, age in (("old", 300), ("mid", 200), ("new", 100)):
                for kind in ("state", "vars", "lock"):
                    put(folder, f"ia32-{key}.{kind}", age)
            put(folder, "ia32-old.lock", 10)      # used a moment ago: its lock says so
            put(folder, "x64-older.state", 1000)  # another architecture's
            put(folder, ".ia32-new.state.2-cd.tmp", 5)   # sweep()'s, not prune()'s
            put(folder, "notes.txt", 5000)

            machine_state.prune(folder, "ia32", kept=2)
            left = sorted(path.name for path in folder.iterdir())
            self.assertEqual(left, sorted([
                ".ia32-new.state.2-cd.tmp", "ia32-new.lock", "ia32-new.state", "ia32-new.vars",
                "ia32-old.lock", "ia32-old.state", "ia32-old.vars", "notes.txt",
                "x64-older.state"]))

    def test_a_run_marks_the_state_it_used(self):
        # The state a run has just restored is the newest, however old its files: making
        # another firmware's state next prunes the one not used.
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            used = Stores(self, folder).target("used")
            used.store.write_bytes(sound_store())
            write_state(used.state, ARCHES["ia32"])
            for path in (used.store, used.state, used.path("lock"), used.path(machine_state.DIGEST_KIND)):
                put(folder, path.name, 300, path.read_bytes() if path.exists() else b"")
            for kind in ("state", "vars", "lock", machine_state.DIGEST_KIND):
                put(folder, f"ia32-idle.{kind}", 100)

            def boot(**options):
                self.assertIsInstance(options.get("via"), machine_state._Restore)
                return "answered"

            self.assertEqual(machine_state.run(used, boot, lambda message: None, 60), "answered")
            machine_state.prune(folder, "ia32", kept=1)
            self.assertEqual(sorted(path.name for path in folder.iterdir()),
                             sorted(path.name for path in (used.state, used.store,
                                                           used.path("lock"), used.vars,
                                                           used.path(machine_state.DIGEST_KIND),
                                                           machine_state.fixed_volume(folder))))


# Writes a temporary file the way a save does, says where, and waits to be killed.
HOLDER = """
import sys, time
from pathlib import Path
from rig import cache
with cache.Temporary(Path(sys.argv[1])) as path:
    path.write_bytes(b"half a state")
    print(path, flush=True)
    time.sleep(60)
"""


class Sweep(unittest.TestCase):
    def test_removes_what_no_run_holds(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)

            def start() -> tuple[subprocess.Popen, Path]:
                holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(folder / "ia32-k.state")],
                                          stdout=subprocess.PIPE, text=True,
                                          env=dict(os.environ, PYTHONPATH=str(ROOT)))
                self.addCleanup(holder.stdout.close)
                self.addCleanup(holder.wait)
                self.addCleanup(holder.kill)
                return holder, Path(holder.stdout.readline().strip())

            killed, dead = start()
            living, alive = start()
            killed.send_signal(signal.SIGKILL)
            killed.wait()
            left = put(folder, ".ia32-k.vars.1-ab.tmp", 0)   # a moment old, nobody's
            self.assertEqual(sorted(cache.sweep(folder)), sorted([dead, left]))
            self.assertEqual([path.name for path in folder.iterdir()], [alive.name])
            living.kill()
            living.wait()
            self.assertEqual(cache.sweep(folder), [alive])

    def test_an_interrupt_as_the_file_is_made_leaves_none(self):
        # Ctrl-C that comes while the temporary is made, once it is on disk.
        locked = fcntl.flock

        def lock_and_interrupt(fd, operation):
            locked(fd, operation)
            os.kill(os.getpid(), signal.SIGINT)

        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            with mock.patch.object(cache.fcntl, "flock", lock_and_interrupt), \
                    self.assertRaises(KeyboardInterrupt):
                with cache.Temporary(folder / "ia32-k.state"):
                    self.fail("the interrupt came after the with statement held the file")
            self.assertEqual(list(folder.iterdir()), [])

    def test_a_run_sweeps_as_it_starts(self):
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            target = Stores(self, folder).target("k")
            target.store.write_bytes(sound_store())
            left = put(folder, f".{target.state.name}.1-ab.tmp", 0)
            machine_state.run(target, lambda **options: "booted", lambda message: None, 60,
                              fresh=True)
            self.assertFalse(left.exists())


VAR_ADDED, VAR_DELETED = 0x3F, 0x3C


def variable(name: str, guid: str, value: bytes, state: int = VAR_ADDED) -> bytes:
    """One variable as the firmware writes it, with the authenticated header."""
    encoded = (name + "\0").encode("utf-16-le")
    header = (b"\xAA\x55" + bytes([state, 0]) + (7).to_bytes(4, "little") + bytes(8 + 16 + 4)
              + len(encoded).to_bytes(4, "little") + len(value).to_bytes(4, "little")
              + uuid.UUID(guid).bytes_le)
    whole = header + encoded + value
    return whole + b"\xFF" * (-len(whole) % 4)


SHELL_OPTIONS = shell_options.SHELL_OPTIONS.encode("utf-16-le") + b"\0\0"
GLOBAL_GUID = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"


def sound_store(size: int = 64 << 10, variables: bytes | None = None) -> bytes:
    """A variable store as the firmware leaves it: the volume header, the variable region's
    header, its variables, and erased flash."""
    if variables is None:
        variables = (variable("Lang", GLOBAL_GUID, b"eng\0")
                     + variable(shell_options.SHELL_VARIABLE, shell_options.SHELL_VARIABLE_GUID,
                                b"-\0d\0e\0l\0a\0y\0 \0" + b"9\0\0\0", VAR_DELETED)
                     + variable(shell_options.SHELL_VARIABLE, shell_options.SHELL_VARIABLE_GUID,
                                SHELL_OPTIONS))
    region = size // 2
    header = bytearray(bytes(16) + uuid.UUID("FFF12B8D-7696-4C8B-A985-2747075B4F50").bytes_le
                       + size.to_bytes(8, "little") + b"_FVH" + (0x4FEFF).to_bytes(4, "little")
                       + (0x48).to_bytes(2, "little") + bytes(2) + bytes(3) + b"\x02"
                       + (size // 4096).to_bytes(4, "little") + (4096).to_bytes(4, "little")
                       + bytes(8))
    checksum = -sum(int.from_bytes(header[at:at + 2], "little") for at in range(0, 0x48, 2))
    header[0x32:0x34] = (checksum & 0xFFFF).to_bytes(2, "little")
    store = (uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792").bytes_le
             + (region - 0x48).to_bytes(4, "little") + b"\x5A\xFE" + bytes(6))
    data = bytes(header) + store + variables
    return data + b"\xFF" * (region - len(data)) + b"\0" * (size - region)


def write_state(path: Path, arch, stream: bytes = machine_state.STREAM_MAGIC) -> None:
    """A state that looks sound before QEMU reads it: the machine's memory, all holes, then
    `stream`; and the digest a save keeps beside it."""
    with path.open("wb") as file:
        file.truncate(arch.memory_size)
        file.seek(arch.memory_size)
        file.write(stream)
    digest = path.with_suffix(f".{machine_state.DIGEST_KIND}")
    digest.write_text(machine_state._hash(path) + "\n")


class Stores:
    """Firmware files in a folder of their own, and targets whose cache is that folder."""

    def __init__(self, test: unittest.TestCase, folder: Path):
        self.folder = folder
        self.vars = folder / "firmware-vars.fd"
        self.vars.write_bytes(b"\xFF" * len(sound_store()))

    def target(self, key: str, arch: str = "ia32") -> machine_state.SavedMachine:
        return machine_state.SavedMachine(ARCHES[arch], Path("/code"), self.vars, self.folder, key)


class StoreFault(unittest.TestCase):
    def setUp(self):
        folder = Path(tempfile.mkdtemp())
        self.addCleanup(lambda: [p.unlink() for p in folder.iterdir()] and folder.rmdir())
        self.stores = Stores(self, folder)
        self.target = self.stores.target("k")

    def fault(self, data: bytes, arch: str = "ia32") -> str | None:
        target = self.stores.target("k", arch)
        target.store.write_bytes(data)
        return machine_state.store_fault(target, target.store)

    def test_sound_stores(self):
        self.assertIsNone(self.fault(sound_store()))
        # A flash of fixed size keeps the store without its blank tail.
        self.assertIsNone(self.fault(sound_store().rstrip(b"\0"), "aarch64"))

    def test_stores_that_cannot_serve(self):
        whole = sound_store()
        garbage = bytes((at * 7919 + 13) % 251 for at in range(len(whole)))
        bad_checksum = bytearray(whole)
        bad_checksum[0x20] ^= 1
        shell_option = whole.index(SHELL_OPTIONS)
        cases = [
            ("empty", b"", "0 bytes, the firmware's variable store 65536"),
            ("cut to whole sectors", whole[:16 << 10], "16384 bytes, the firmware's variable store 65536"),
            ("garbage", garbage, "no variable volume"),
            ("a changed volume header", bytes(bad_checksum), "checksum"),
            ("the store as the firmware ships it", sound_store(variables=b""), "ShellOpt is not set"),
            ("ShellOpt changed", whole[:shell_option] + b"9" + whole[shell_option + 1:],
             "ShellOpt is not set"),
        ]
        for what, data, reason in cases:
            with self.subTest(what):
                self.assertIn(reason, self.fault(data) or "sound")
        # Where the file may be shorter than the flash, cut inside its variables.
        cut = whole[:shell_option]
        self.assertIn("cut short", self.fault(cut, "aarch64") or "sound")

    def test_states_that_cannot_restore(self):
        # Told from the size and the stream's first bytes; a stream cut short is found by
        # its restore.
        state, memory = self.target.state, 1 << 20
        for stream, size, reason in (
                (b"", 0, "it is empty"),
                (b"", memory // 2, "it is cut short: 524288 bytes, the machine's memory alone 1048576"),
                (b"QEV", memory, "cut short"),
                (b"\0" * 4096, memory, "no QEMU migration stream"),
                (machine_state.STREAM_MAGIC + b"\0", memory, None)):
            with self.subTest(size=size, stream=stream[:8]):
                with state.open("wb") as file:
                    file.truncate(size)
                    file.seek(size)
                    file.write(stream)
                self.assertEqual(bool(reason), bool(machine_state.state_fault(state, memory)))
                if reason:
                    self.assertIn(reason, machine_state.state_fault(state, memory))

    def test_a_state_damaged_at_its_own_size(self):
        # What its stream does not cover: the memory zeroed or overwritten in place.
        state, memory = self.target.state, ARCHES["ia32"].memory_size
        stream = machine_state.STREAM_MAGIC + b"the devices' state"
        write_state(state, ARCHES["ia32"], stream)
        with state.open("r+b") as file:
            file.seek(0x1000)
            file.write(b"firmware" * 512)
        self.target.path(machine_state.DIGEST_KIND).write_text(machine_state._hash(state) + "\n")
        self.assertIsNone(machine_state.saved_fault(self.target, state))
        for what, at, data in (("zeroed", 0x1000, bytes(4096)), ("random", memory - 4096, os.urandom(4096)),
                               ("one byte of its stream", memory + len(stream) - 2, b"\xff")):
            with self.subTest(what):
                kept = state.read_bytes()
                with state.open("r+b") as file:
                    file.seek(at)
                    file.write(data)
                self.assertEqual(state.stat().st_size, len(kept))
                self.assertIn("not those it was saved with", machine_state.saved_fault(self.target, state))
                state.write_bytes(kept)
        self.target.path(machine_state.DIGEST_KIND).unlink()
        self.assertIn("no digest of it was kept", machine_state.saved_fault(self.target, state))

    def test_state_remade_before_any_restore(self):
        self.target.store.write_bytes(sound_store())
        self.target.state.write_bytes(b"")
        made = machine_state.STREAM_MAGIC + b"made"

        def boot(arch, request):
            write_state(request.via._target, arch, made)

        said = []
        with mock.patch.object(firmware, "boot", boot):
            state = machine_state.saved_state(self.target, said.append, 60)
        self.assertEqual(state.read_bytes()[ARCHES["ia32"].memory_size:], made)
        self.assertIn("cannot serve (it is empty)", said[0])

    def test_remade_at_the_next_run(self):
        said = []
        made = []

        def boot(arch, request):
            made.append(request.keep_store)
            request.keep_store.write_bytes(sound_store())
            return firmware.Boot(b"", {})

        for data in (b"", sound_store()[:4096], b"\xFF" * len(sound_store())):
            self.target.store.write_bytes(data)
            with mock.patch.object(firmware, "boot", boot):
                store = machine_state.booted_store(self.target, said.append, 60)
            self.assertEqual(store.read_bytes(), sound_store())
            self.assertIn("cannot serve", said[-2])
        self.assertEqual(len(made), 3)
        # And a sound one is used as it is.
        with mock.patch.object(firmware, "boot", boot):
            machine_state.booted_store(self.target, said.append, 60)
        self.assertEqual(len(made), 3)


class FirstBoot(unittest.TestCase):
    """The boot that makes the store saves the machine too, unless it cannot."""

    def setUp(self):
        folder = Path(tempfile.mkdtemp())
        self.addCleanup(lambda: [p.unlink() for p in folder.iterdir()] and folder.rmdir())
        self.target = Stores(self, folder).target("k")
        self.boots = []
        self.said = []

    def boot(self, fail_save: bool = False):
        def boot(arch, request):
            vars, keep_store, via = request.vars, request.keep_store, request.via
            self.boots.append((vars, keep_store is not None, via._target is not None))
            if fail_save and via._target is not None:
                raise StateError("QEMU could not save the machine: migration failed")
            if keep_store is not None:
                keep_store.write_bytes(sound_store())
            if via._target is not None:
                write_state(via._target, arch, machine_state.STREAM_MAGIC + b"saved")
            return firmware.Boot(b"", {})
        return mock.patch.object(firmware, "boot", boot)

    def test_one_boot_makes_both(self):
        with self.boot():
            state = machine_state.saved_state(self.target, self.said.append, 60)
        self.assertEqual(self.boots, [(self.target.vars, True, True)])
        self.assertEqual(self.target.store.read_bytes(), sound_store())
        self.assertEqual(state.read_bytes()[ARCHES["ia32"].memory_size:],
                         machine_state.STREAM_MAGIC + b"saved")
        self.assertTrue(self.said[0].startswith("making a variable store"))
        self.assertTrue(self.said[1].startswith("saving the IA32 machine"))

    def test_a_state_alone_boots_from_the_store(self):
        self.target.store.write_bytes(sound_store())
        with self.boot():
            machine_state.saved_state(self.target, self.said.append, 60)
        self.assertEqual(self.boots, [(self.target.store, False, True)])

    def test_apart_where_disk_options_go_by_place(self):
        self.target = Stores(self, self.target.folder).target("k", "aarch64")
        with self.boot():
            machine_state.saved_state(self.target, self.said.append, 60)
        self.assertEqual(self.boots, [(self.target.vars, True, False), (self.target.store, False, True)])

    def test_a_failed_save_still_makes_the_store(self):
        with self.boot(fail_save=True), self.assertRaisesRegex(StateError, "migration failed"):
            machine_state.saved_state(self.target, self.said.append, 60)
        # The first boot's save failed: the store alone, then the state from it.
        self.assertEqual(self.boots, [(self.target.vars, True, True), (self.target.vars, True, False),
                                      (self.target.store, False, True)])
        self.assertEqual(self.target.store.read_bytes(), sound_store())
        self.assertFalse(self.target.state.exists())
        self.assertFalse([p for p in self.target.folder.iterdir() if p.name.endswith(".tmp")])

    def test_shell_options_status(self):
        # Typed where the chosen store cannot take ShellOpt before the boot: a blank one.
        setting, showing = shell_options.store_commands()
        blank = self.target.folder / "blank-vars.fd"
        blank.write_bytes(bytes(64 << 10))
        for shown, fault in ((b"\x1b[1mecho %lasterror%\r\n0x0\r\n", None),
                             (b"echo %lasterror%\r\n0x8000000E\r\n", "status 0x8000000E"),
                             (b"echo %lasterror%\r\n", "status None")):
            with self.subTest(shown=shown):
                answers = {setting: b"", showing: shown}
                save = machine_state._Save(ARCHES["ia32"], None, 1, Path("/fixed"), set_options=True)
                save.lay_store(blank, self.target.folder / "laid.fd")
                with mock.patch.object(machine_state._Save, "_answer",
                                       lambda self, command, prompt: answers[command]):
                    if fault is None:
                        save.at_until()
                    else:
                        with self.assertRaisesRegex(StateError, fault):
                            save.at_until()

    def test_shell_options_written_before_the_boot(self):
        # The store as the firmware ships it, and one whose ShellOpt says otherwise.
        other = variable(shell_options.SHELL_VARIABLE, shell_options.SHELL_VARIABLE_GUID,
                         "-delay 9\0".encode("utf-16-le"))
        laid = self.target.folder / "laid.fd"
        for what, given in (("none", sound_store(variables=b"")),
                            ("another value", sound_store(variables=variable("Lang", GLOBAL_GUID, b"eng\0")
                                                          + other))):
            with self.subTest(what):
                self.target.vars.write_bytes(given)
                save = machine_state._Save(ARCHES["ia32"], None, 1, Path("/fixed"), set_options=True)
                save.lay_store(self.target.vars, laid)
                self.assertIsNone(machine_state.store_fault(self.target, laid))
                shell = [found for found in flash.live_variables(laid.read_bytes())
                         if found.name == shell_options.SHELL_VARIABLE]
                self.assertEqual(shell, [machine_state.shell_variable()])
                with mock.patch.object(machine_state._Save, "_answer", side_effect=AssertionError):
                    save.at_until()   # nothing typed
        self.assertEqual(self.target.vars.read_bytes(), given)

    def test_a_full_store_takes_no_variable(self):
        # 50 bytes left in the region, where ShellOpt takes 96.
        room = (64 << 10) // 2 - 0x48 - 28
        full = sound_store(variables=variable("Big", GLOBAL_GUID, bytes(room - 60 - 8 - 50)))
        with self.assertRaisesRegex(flash.StoreFault, "no room for ShellOpt"):
            flash.with_variable(full, machine_state.shell_variable(), 3)


def _make_once(folder: str, log: str, started: multiprocessing.Barrier) -> str:
    target = machine_state.SavedMachine(ARCHES["ia32"], Path("/code"), Path("/vars"),
                                    Path(folder), "k")

    def make(temporary: Path) -> None:
        with open(log, "a") as out:
            out.write(f"{os.getpid()}\n")
        time.sleep(0.5)   # the other run arrives meanwhile
        temporary.write_bytes(b"made")

    started.wait()
    return str(machine_state._make(target, target.state, make, wait=30))


class MakeOnce(unittest.TestCase):
    def test_two_runs_at_once_make_it_once(self):
        with tempfile.TemporaryDirectory() as folder:
            log = Path(folder) / "log"
            with multiprocessing.Manager() as manager:
                started = manager.Barrier(2)
                with multiprocessing.Pool(2) as pool:
                    paths = pool.starmap(_make_once, [(folder, str(log), started)] * 2)
            self.assertEqual(len(set(paths)), 1)
            self.assertEqual(Path(paths[0]).read_bytes(), b"made")
            self.assertEqual(len(log.read_text().split()), 1)
            self.assertFalse([p for p in Path(folder).iterdir() if p.name.endswith(".tmp")])

    def test_failed_make_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            target = machine_state.SavedMachine(ARCHES["ia32"], Path("/c"), Path("/v"),
                                            Path(folder) / "cache", "k")

            def make(temporary: Path) -> None:
                temporary.write_bytes(b"half")
                raise machine_state.StateError("broken")

            with self.assertRaises(machine_state.StateError):
                machine_state._make(target, target.state, make, wait=1)
            self.assertEqual([p.name for p in target.folder.iterdir()], ["ia32-k.lock"])

    def test_a_file_in_the_folders_place(self):
        with tempfile.TemporaryDirectory() as folder:
            for place in (Path(folder) / "file", Path(folder) / "file" / "below"):
                with self.subTest(cache=place.name):
                    (Path(folder) / "file").write_bytes(b"")
                    target = machine_state.SavedMachine(ARCHES["ia32"], Path("/c"), Path("/v"), place, "k")
                    with self.assertRaisesRegex(machine_state.StateError, "it is not a folder"):
                        machine_state._make(target, target.state, self.fail, wait=1)

    def test_discard_spares_a_state_made_since(self):
        with tempfile.TemporaryDirectory() as folder:
            state = Path(folder) / "ia32-k.state"
            state.write_bytes(b"bad")
            restored = state.stat()
            replacement = Path(folder) / "new"
            replacement.write_bytes(b"good")
            os.replace(replacement, state)
            machine_state.discard(state, restored)
            self.assertEqual(state.read_bytes(), b"good")
            machine_state.discard(state, state.stat())
            self.assertFalse(state.exists())


if __name__ == "__main__":
    unittest.main()

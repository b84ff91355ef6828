"""Exit statuses the README lists, and nothing else, where a careless user's settings or the
machine itself get in the way, on IA32:

    statuses.py --build-dir BUILD

Each row runs a command and expects its exit status and a word of what it said: a cache
setting that names a file and a provider folder this account cannot read are bad input
(2) naming the setting or the folder; a cache folder it cannot write is a warning that says
how to fix it; QEMU killed from outside during a call is a failed boot (1), never a verdict
on the provider, for one provider or among several."""
import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig.arch import ARCHES, provider_image  # noqa: E402
import scenario  # noqa: E402
from outcome import Failure  # noqa: E402

IA32 = ARCHES["ia32"]
COMMANDS = {"run": ROOT / "rig/commands/run.py", "check": ROOT / "rig/commands/check.py"}
# Another account, for what root is never refused.
NOBODY = 65534


def command(build: Path, which: str, *args: str, environ: dict | None = None,
            as_nobody: bool = False) -> subprocess.Popen:
    argv = [sys.executable, str(COMMANDS[which]), "--build-dir", str(build), *args]
    if as_nobody:
        argv = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *argv]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env={**os.environ, **(environ or {})})


def finish(process: subprocess.Popen) -> tuple[int, str, str]:
    out, err = process.communicate(timeout=120)
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def kill_qemu_in_call(process: subprocess.Popen, calls: int) -> None:
    """Waits until `calls` checks are inside a call that never returns, then kills the
    command's QEMUs with SIGKILL: every one, since which of several checks started first is
    the host's choice, and a check that has ended has none left."""
    deadline, seen = time.monotonic() + 60, b""
    while seen.count(b"running Print9Check.efi") < calls:
        line = process.stderr.readline()
        if not line or time.monotonic() > deadline:
            raise Failure(f"the check never started its calls:\n{seen.decode(errors='replace')}")
        seen += line
    time.sleep(1)   # inside the first call, which never returns
    children = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True, text=True).stdout.split()
    qemus = [pid for pid in children if "qemu" in Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace")]
    if not qemus:
        raise Failure("no QEMU of the check's to kill")
    for pid in qemus:
        os.kill(int(pid), signal.SIGKILL)


def rows(build: Path, root: Path) -> list:
    hang = str(provider_image(build, IA32, "Hang"))
    sample = str(provider_image(build, IA32, "Sample"))
    file = root / "a-file"
    file.write_text("")
    unreadable = root / "providers"
    unreadable.mkdir()
    shutil.copyfile(sample, unreadable / "Print9Sample.efi")
    unreadable.chmod(0o700)
    read_only = root / "read-only-cache"
    read_only.mkdir(mode=0o555)
    root.chmod(0o755)
    cache = {"BRISEL_CACHE_DIR": str(file)}
    beneath = {"BRISEL_CACHE_DIR": str(file / "brisel")}
    # (what, run as another account, the command started, what is done to it while it
    # runs, status, said)
    return [
        ("a cache setting that names a file", False, lambda: command(build, "run", "--no-provider", environ=cache),
         None, 2, f"BRISEL_CACHE_DIR={file}: {file} is not a folder"),
        ("a cache setting beneath a file", False, lambda: command(build, "check", "--no-provider", environ=beneath),
         None, 2, f"{file} is not a folder"),
        ("a provider folder this account cannot read", True,
         lambda: command(build, "check", "--provider", str(unreadable), "--provider", sample,
                         as_nobody=True, environ={"BRISEL_CACHE_DIR": str(read_only)}),
         None, 2, f"provider folder {unreadable} cannot be read"),
        ("a cache folder this account cannot write", True,
         lambda: command(build, "run", "--no-provider", as_nobody=True,
                         environ={"BRISEL_CACHE_DIR": str(read_only), "HOME": str(root)}),
         None, 0, f"(make {read_only} writable, or set BRISEL_CACHE_DIR"),
        ("QEMU killed during a call", False, lambda: command(build, "check", "--provider", hang, "--timeout", "60"),
         lambda process: kill_qemu_in_call(process, 1), 1, "qemu-system-i386 was killed by signal SIGKILL"),
        ("QEMU killed during a call, among several", False,
         lambda: command(build, "check", "--provider", hang, "--provider", sample, "--timeout", "60"),
         lambda process: kill_qemu_in_call(process, 1), 1, "was killed by signal SIGKILL"),
    ]


def statuses(build: Path) -> None:
    with tempfile.TemporaryDirectory(prefix="statuses-", dir=build) as folder:
        root = Path(folder)
        failed = []
        other_account = os.geteuid() == 0 and shutil.which("setpriv") is not None
        for what, as_other, start, meanwhile, status, said in rows(build, root):
            if as_other and not other_account:
                continue   # only root becomes another account here, and root is refused nothing
            process = start()
            if meanwhile is not None:
                meanwhile(process)
            got, out, err = finish(process)
            if (got != status or said not in err or "Traceback" in err
                    or "Hang.efi on IA32: not conformant" in out):
                failed.append(f"{what}: exit {got}, expected {status} and {said!r}; stdout:\n{out}\n"
                              f"stderr:\n{err}")
        if failed:
            raise Failure("\n".join(failed))


ROWS = {"statuses": scenario.Row(lambda build, arch: statuses(build.resolve()), ("ia32",))}


if __name__ == "__main__":
    sys.exit(scenario.main(ROWS))

"""Every output of the run and check commands named as every one of their inputs, by the
input's own path, a link to it or a hard link to it, on IA32:

    outputs.py --build-dir BUILD

Each is refused before any boot (exit 2, naming the input), and the input is left as it
was. (The lava command's folder and check --read's report are tabled in tests/rig.)"""
import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig.arch import ARCHES, probe_image, provider_image  # noqa: E402
import launch  # noqa: E402
import scenario  # noqa: E402
from outcome import Failure  # noqa: E402

IA32 = ARCHES["ia32"]
COMMANDS = {"run": ROOT / "rig/commands/run.py", "check": ROOT / "rig/commands/check.py"}
# Each command's outputs, by the option that names one.
OUTPUTS = {"run": ("--disk", "--serial-log", "--junit"), "check": ("--junit", "--disk")}


def inputs(build: Path, root: Path) -> dict[str, tuple[list[str], Path]]:
    """Each input by what the refusal calls it: the options that give it, and its file."""
    provider, code, vars, symbols = (root / name for name in ("p.efi", "c.fd", "v.fd", "p.debug.efi"))
    shutil.copyfile(provider_image(build, IA32, "Sample"), provider)
    shutil.copyfile(IA32.code, code)
    shutil.copyfile(IA32.vars, vars)
    shutil.copyfile(provider_image(build, IA32, "TrapsNamed"), symbols)
    return {"provider": (["--provider", str(provider)], provider),
            "firmware code file": (["--code", str(code)], code),
            "firmware variable store": (["--vars", str(vars)], vars),
            "symbols file": (["--symbols", str(symbols)], symbols),
            "tool's own ia32 image Brisel": ([], probe_image(build, IA32))}


def named(root: Path, given: Path, how: str) -> Path:
    if how == "itself":
        return given
    path = root / f"{how.replace(' ', '-')}-{given.name}"
    path.unlink(missing_ok=True)
    if how == "a link to it":
        path.symlink_to(given)
    else:
        os.link(given, path)
    return path


def outputs(build: Path) -> None:
    with tempfile.TemporaryDirectory(prefix="outputs-", dir=build) as folder:
        root = Path(folder)
        given = inputs(build, root)
        before = {path: path.read_bytes() for _, path in given.values()}
        failed = []
        rows = [(command, output, what, how) for command, outs in OUTPUTS.items() for output in outs
                for what in given for how in ("itself", "a link to it", "a hard link to it")]
        # The stick's key is written beside its image: an input there is refused too.
        rows += [("check", "--disk key", what, "the key beside the image") for what in given
                 if what != "tool's own ia32 image Brisel"]
        for command, output, what, how in rows:
            options, path = given[what]
            if how == "the key beside the image":
                key = path.with_name(path.name.removesuffix(path.suffix) + ".img.key")
                shutil.copyfile(path, key)
                options = [part if part != str(path) else str(key) for part in options]
                before[key] = key.read_bytes()
                target = ["--disk", str(key.with_name(key.name.removesuffix(".key")))]
            else:
                target = [output, str(named(root, path, how))]
            argv = [sys.executable, str(COMMANDS[command]), "--build-dir", str(build), *options, *target]
            result = launch.run(argv, capture_output=True, text=True, timeout=60)
            if (result.returncode != 2 or f"is the {what}: it would be overwritten" not in result.stderr
                    or "booting" in result.stderr or "Traceback" in result.stderr):
                failed.append(f"{command} {output} as {how} the {what}: exit {result.returncode}\n{result.stderr}")
        if changed := [str(path) for path, data in before.items() if path.read_bytes() != data]:
            failed.append(f"inputs written: {changed}")
        if failed:
            raise Failure("\n".join(failed))


ROWS = {"outputs": scenario.Row(lambda build, arch: outputs(build.resolve()), ("ia32",))}


if __name__ == "__main__":
    sys.exit(scenario.main(ROWS))

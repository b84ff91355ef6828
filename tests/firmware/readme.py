"""The README's examples are what the commands print: each block that shows `$ ./brisel run`
or `$ ./brisel check` (not under a debugger, not in a LAVA lab) and the lines after it is run as shown, from a
folder where `build/` is the build tree, and its lines compared with what the command
printed:

    readme.py --build-dir BUILD

A line that starts with `brisel: ` is looked for among stderr's lines, in order; any other
line is one of stdout's, which must read as shown; `...` stands for lines left out. Times,
the address a jump to nowhere landed at and a hang's sample counts legitimately vary and are
masked. A machine without IA32's QEMU or firmware skips (exit 77)."""
import sys

sys.dont_write_bytecode = True

import re  # noqa: E402
import shlex  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

import launch  # noqa: E402
import scenario  # noqa: E402
from outcome import Failure  # noqa: E402

README = ROOT / "README.md"
COMMANDS = ("run", "check")
# Examples that need what a test here has not: a person at the debugger, a LAVA lab.
NOT_HERE = ("--gdb", "--lava")
PROGRESS = "brisel: "
ELIDED = "..."
# What differs from one run to the next, not from one build to the next.
MASKS = [(re.compile(r"\(\d+(\.\d+)? s\)"), "(N s)"),
         (re.compile(r"at 0x[0-9a-f]+, outside every image"), "at 0x..., outside every image"),
         (re.compile(r"\(\d+ of \d+ samples[^)]*\)"), "(N of N samples)")]


@dataclass
class Example:
    line: int            # where the command stands in the README
    argv: list[str]      # after ./brisel
    shown: list[str]


def examples(text: str) -> list[Example]:
    found, block, current = [], False, None
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            block, current = not block, None
            continue
        if not block:
            continue
        if line.startswith("$ "):
            argv = shlex.split(line[2:])
            current = None
            if argv[:1] == ["./brisel"] and argv[1:2] and argv[1] in COMMANDS and \
                    not any(option in argv for option in NOT_HERE):
                current = Example(number, argv[1:], [])
                found.append(current)
        elif current is not None:
            current.shown.append(line)
    return found


def masked(line: str) -> str:
    for pattern, shown in MASKS:
        line = pattern.sub(shown, line)
    return line


def matches(shown: list[str], printed: list[str], whole: bool) -> bool:
    """`printed` reads as `shown`: in order, `...` taking any lines; unless `whole`, other
    lines may come between too."""
    at = 0
    for index, want in enumerate(shown):
        if want == ELIDED:
            continue
        free = not whole or (index and shown[index - 1] == ELIDED)
        while free and at < len(printed) and masked(printed[at]) != masked(want):
            at += 1
        if at >= len(printed) or masked(printed[at]) != masked(want):
            return False
        at += 1
    return not whole or at == len(printed) or (shown and shown[-1] == ELIDED)


def check(build: Path) -> None:
    found = examples(README.read_text())
    if not found:
        raise Failure("the README shows no example of the run or check command")
    wrong = []
    with tempfile.TemporaryDirectory(prefix="readme-", dir=build) as folder:
        # The README's paths are the checkout's: build/ia32/... from its top.
        (Path(folder) / "build").symlink_to(build)
        for example in found:
            script = ROOT / f"rig/commands/{example.argv[0]}.py"
            result = launch.run([sys.executable, str(script), "--build-dir", str(build), *example.argv[1:]],
                                capture_output=True, text=True, timeout=120, cwd=folder)
            stdout, stderr = result.stdout.splitlines(), result.stderr.splitlines()
            errors = [line for line in example.shown if line.startswith(PROGRESS) or line == ELIDED]
            lines = [line for line in example.shown if not line.startswith(PROGRESS)]
            if not matches(lines, stdout, whole=True) or not matches(errors, stderr, whole=False):
                wrong.append(f"README.md:{example.line}: ./brisel {shlex.join(example.argv)} printed\n"
                             f"{result.stdout}{result.stderr}\nwhere the README shows\n" + "\n".join(example.shown))
    if wrong:
        raise Failure("\n\n".join(wrong))


ROWS = {"readme": scenario.Row(lambda build, arch: check(build.resolve()), ("ia32",))}


if __name__ == "__main__":
    sys.exit(scenario.main(ROWS, (Failure, subprocess.TimeoutExpired)))

"""The tool's command line as a whole: its commands and what each does, its usage, and the
parsers of the commands the brisel script runs itself (build, test, package). The brisel
script asks this file for help, the version and a check of those commands' options:

    cli.py [COMMAND [OPTIONS]]

Started with no command it prints the usage on stderr and exits 2, as for an unknown one."""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from rig.version import VERSION  # noqa: E402

EXIT_USAGE = 2

# Where the brisel script lies beside its sources; an installed tool has none.
CHECKOUT = (Path(__file__).resolve().parents[1] / "CMakeLists.txt").is_file()


def program() -> str:
    """The tool's name as the user called it, which the brisel script passes on."""
    return os.environ.get("BRISEL_PROG") or "brisel"


# Each command: what follows its name on a usage line, and what it does.
COMMANDS = {
    "run": ("[OPTIONS] [-- ARGS]", "boot the firmware, run the probe, print what it printed"),
    "check": ("[OPTIONS]", "boot the firmware, check a provider against the contract"),
    "lava": ("[OPTIONS] --out DIR", "write a LAVA job that runs the probe or the checker"),
    "bench": ("[OPTIONS]", "where a run's time goes, against bare firmware start-up"),
    "test": ("[CTEST OPTIONS]", "host tests and firmware tests (ctest), from a checkout"),
    "build": ("", "build only, from a checkout"),
    "package": ("", "write the Debian package into the build folder, from a checkout"),
    "help": ("[COMMAND]", "this usage, or what a command does and its options"),
}


def usage_line(command: str) -> str:
    synopsis = COMMANDS[command][0]
    return f"{program()} {command}" + (f" {synopsis}" if synopsis else "")


def usage() -> str:
    lines = [f"usage: {program()} COMMAND [OPTIONS]", ""]
    width = max(len(usage_line(name)) for name in COMMANDS)
    lines += [f"  {usage_line(name):{width}}   {summary}"
              for name, (_, summary) in COMMANDS.items()]
    lines.append("")
    if CHECKOUT:
        lines.append("From a checkout each command first installs the Debian packages the "
                     "machine lacks\n(tools/*packages.txt) and builds what it needs in "
                     "$BRISEL_BUILD_DIR (default: build/ here).")
    else:
        lines.append("Installed, the commands run the images built with the tool; the "
                     "saved machines are kept\nin $XDG_CACHE_HOME/brisel (else "
                     "~/.cache/brisel).")
    lines.append(f"`{program()} help COMMAND` or `{program()} COMMAND --help` tells a "
                 f"command's options;\n`{program()} --version` the version ({VERSION}).")
    return "\n".join(lines) + "\n"


def version_line() -> str:
    return f"brisel {VERSION}"


def add_version(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--version", action="version", version=version_line(),
                        help="print the version and exit")


def command_parser(command: str, description: str) -> argparse.ArgumentParser:
    """A command's parser with its usage line in the tool's name as called, and --version.
    Its errors start with `brisel COMMAND: error:` whatever the name, as all of the tool's."""
    parser = argparse.ArgumentParser(prog=f"brisel {command}", usage=usage_line(command),
                                     description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    add_version(parser)
    return parser


BUILD_DESCRIPTION = """\
Installs the Debian packages the checkout lacks, then builds the probe, the checker, the
sample and test providers of every architecture, the PE checker and the tests in
$BRISEL_BUILD_DIR (default: build/ in the checkout; a checkout you cannot write builds in
a folder of your own under $XDG_CACHE_HOME/brisel, else ~/.cache/brisel). Only what changed
since the last build is built again."""

PACKAGE_DESCRIPTION = """\
Builds, then writes the Debian package brisel_VERSION_ARCH.deb into the build folder, made
from the same rules as `cmake --install`: `apt-get install ./brisel_*.deb` installs it with
the packages it needs."""

TEST_DESCRIPTION = """\
Installs the packages the tests need too, builds, then runs every test with ctest: the host
tests against a simulated firmware, the image checks and the scenarios on the real firmware.
Options other than these go to ctest as they are: `-R PATTERN` runs the tests whose names
match, `-L LABEL` those of a label, `--output-on-failure` is given already."""


def own_parsers() -> dict[str, argparse.ArgumentParser]:
    """The parsers of the commands the brisel script runs itself."""
    return {"build": command_parser("build", BUILD_DESCRIPTION),
            "test": command_parser("test", TEST_DESCRIPTION),
            "package": command_parser("package", PACKAGE_DESCRIPTION)}


# An option as `ctest --help` lists it, in the first column: its name, then ` <VALUE>` or
# `=<VALUE>` when it takes one, and more names after commas.
_CTEST_NAME = re.compile(r"(-[A-Za-z0-9-]+)(=?<)?")


def ctest_options() -> dict[str, bool]:
    """ctest's options, each by whether a value follows it, as this ctest lists them."""
    listed = subprocess.run(["ctest", "--help"], capture_output=True, text=True).stdout
    found = {}
    for line in listed.splitlines():
        if not line.startswith("  -"):
            continue
        for piece in re.split(r",", line.split(" = ", 1)[0]):
            if match := _CTEST_NAME.match(piece.strip().replace(" <", "<")):
                found[match[1]] = match[2] is not None
    return found


def unknown_ctest_option(args: list[str], known: dict[str, bool]) -> str | None:
    """The first of `args` that is an option ctest does not know, None when there is none."""
    value_next = False
    for arg in args:
        if value_next or not arg.startswith("-"):
            value_next = False
            continue
        name = arg.split("=", 1)[0]
        if name in known:
            value_next = known[name] and "=" not in arg
        elif not known.get(arg[:2]):
            # Not a short option with its value attached either (-j8).
            return arg
    return None


def fail(message: str) -> int:
    print(f"brisel: error: {message}", file=sys.stderr)
    sys.stderr.write(usage())
    return EXIT_USAGE


def main(argv: list[str]) -> int:
    if not argv:
        sys.stderr.write(usage())
        return EXIT_USAGE
    command, rest = argv[0], argv[1:]
    if command in ("-h", "--help", "help"):
        sys.stdout.write(usage())
        return 0
    if command == "--version":
        print(version_line())
        return 0
    parsers = own_parsers()
    if command in parsers:
        parser = parsers[command]
        if command != "test":
            parser.parse_args(rest)
            return 0
        # Whatever else is ctest's to read, which ignores an option it does not know.
        _, theirs = parser.parse_known_args(rest)
        if unknown := unknown_ctest_option(theirs, ctest_options()):
            parser.error(f"unrecognized argument: {unknown} (neither ours nor ctest's)")
        return 0
    if command.startswith("-"):
        return fail(f"unknown option '{command}'")
    return fail(f"unknown command '{command}'")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

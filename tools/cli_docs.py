"""The man page brisel(1) and the bash completion, made from the command line's own
definitions (rig/cli.py and each command's parser), so that neither drifts from it:

    cli_docs.py man OUT.1.gz
    cli_docs.py completion OUT"""
import argparse
import gzip
import importlib
import os
import re
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
# The installed name, whatever name the build was started by.
os.environ["BRISEL_PROG"] = "brisel"

from rig import cli  # noqa: E402
from rig.version import VERSION  # noqa: E402

# The module whose make_parser() defines each command the rig runs.
RIG_COMMANDS = {"run": "rig.commands.run", "check": "rig.commands.check",
                "lava": "rig.commands.lava", "bench": "rig.commands.bench"}

# What a value named so completes to: files, or folders.
FILE_VALUES = {"FILE", "PATH"}
FOLDER_VALUES = {"DIR"}


def parsers() -> dict[str, argparse.ArgumentParser]:
    """Every command's parser, in the usage's order; help has none."""
    own = cli.own_parsers()
    found = {}
    for name in cli.COMMANDS:
        if name in RIG_COMMANDS:
            found[name] = importlib.import_module(RIG_COMMANDS[name]).make_parser()
        elif name in own:
            found[name] = own[name]
    return found


def options(parser: argparse.ArgumentParser) -> list[argparse.Action]:
    return [action for action in parser._actions
            if action.option_strings and action.help != argparse.SUPPRESS]


# --- The man page --------------------------------------------------------------------------

def roff(text: str) -> str:
    """Text as roff reads it: backslashes and hyphens escaped, no line starting a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join("\\&" + line if line.startswith((".", "'")) else line
                     for line in text.split("\n"))


def paragraphs(text: str) -> str:
    """A description's paragraphs, each one filled by the reader's man."""
    return "\n.PP\n".join(roff(" ".join(part.split())) for part in re.split(r"\n\s*\n", text.strip()))


def option_entry(parser: argparse.ArgumentParser, action: argparse.Action) -> str:
    formatter = parser._get_formatter()
    invocation = formatter._format_action_invocation(action)
    described = formatter._expand_help(action) if action.help else ""
    return f".TP\n.B {roff(invocation)}\n{roff(' '.join(described.split()))}"


def man_page() -> str:
    lines = [f'.TH BRISEL 1 "" "brisel {VERSION}" "User Commands"',
             ".SH NAME",
             "brisel \\- run a Print9 probe or provider checker on real UEFI firmware under QEMU",
             ".SH SYNOPSIS",
             ".B brisel",
             ".I COMMAND",
             "[\\fIOPTIONS\\fR]",
             ".SH DESCRIPTION",
             paragraphs("Boots real UEFI firmware (EDK II's OVMF or AAVMF, or U-Boot) under "
                        "QEMU for IA32, X64, AArch64 or ARM, runs the probe or the provider "
                        "checker from its UEFI Shell with a Print9 provider loaded, and "
                        "reports. Progress goes to stderr, results to stdout. The first run "
                        "with a firmware saves the machine at its shell prompt in a folder of "
                        "the user's own; later runs restore it in about half a second."),
             ".SH COMMANDS"]
    for name, parser in parsers().items():
        lines += [f'.SS "{roff(cli.usage_line(name))}"', paragraphs(parser.description or "")]
        lines += [option_entry(parser, action) for action in options(parser)]
    lines += [f'.SS "{roff(cli.usage_line("help"))}"', roff(cli.COMMANDS["help"][1] + ".")]
    lines += [".SH ENVIRONMENT",
              ".TP\n.B BRISEL_CACHE_DIR",
              "the folder for the saved machines and the tool's other files (default "
              "\\fI$XDG_CACHE_HOME/brisel\\fR, else \\fI~/.cache/brisel\\fR)",
              ".TP\n.B BRISEL_BUILD_DIR",
              "from a checkout, the folder it builds in (default \\fIbuild/\\fR in it)",
              ".TP\n.B TMPDIR",
              "where each boot makes its work folder",
              ".SH EXIT STATUS",
              "0 success; 1 the boot or a tool failed, or a package is missing; 2 bad "
              "input or a bad command line; 130 interrupted.",
              ".SH SEE ALSO",
              ".BR qemu-system-x86_64 (1),",
              ".BR gdb-multiarch (1),",
              "and the README in \\fIshare/doc/brisel\\fR of the prefix brisel is installed in "
              "(\\fI/usr\\fR for the Debian package)."]
    return "\n".join(lines) + "\n"


# --- The bash completion -------------------------------------------------------------------

def words(values) -> str:
    return " ".join(sorted(values))


def value_cases(name: str, parser: argparse.ArgumentParser) -> list[str]:
    """The completion of each of a command's options' values, as case branches."""
    cases = []
    for action in options(parser):
        if action.nargs == 0:
            continue
        pattern = "|".join(f'"{name} {flag}"' for flag in action.option_strings)
        if action.choices:
            reply = f'COMPREPLY=($(compgen -W "{words(action.choices)}" -- "$cur"))'
        elif action.metavar in FILE_VALUES:
            reply = 'compopt -o filenames; COMPREPLY=($(compgen -f -- "$cur"))'
        elif action.metavar in FOLDER_VALUES:
            reply = 'compopt -o filenames; COMPREPLY=($(compgen -d -- "$cur"))'
        else:
            reply = "COMPREPLY=()"
        cases.append(f"    {pattern}) {reply}; return ;;")
    return cases


def completion() -> str:
    found = parsers()
    values = [case for name, parser in found.items() for case in value_cases(name, parser)]
    flags = [f'    {name}) COMPREPLY=($(compgen -W "{words(flag for action in options(parser) for flag in action.option_strings)}" -- "$cur")) ;;'
             for name, parser in found.items()]
    return "\n".join([
        f"# bash completion for brisel {VERSION}, made from its command line's definitions",
        "_brisel() {",
        '  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} i',
        '  if [ "$COMP_CWORD" -eq 1 ]; then',
        f'    COMPREPLY=($(compgen -W "{words(cli.COMMANDS)} --help --version" -- "$cur"))',
        "    return",
        "  fi",
        "  # After --, the words are the probe's.",
        '  for ((i = 2; i < COMP_CWORD; i++)); do [ "${COMP_WORDS[i]}" = -- ] && return; done',
        '  case "${COMP_WORDS[1]} $prev" in',
        *values,
        "  esac",
        '  case "${COMP_WORDS[1]}" in',
        *flags,
        f'    help) [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -W "{words(cli.COMMANDS)}" -- "$cur")) ;;',
        "  esac",
        "}",
        "complete -F _brisel brisel",
    ]) + "\n"


def main(argv: list[str]) -> int:
    if len(argv) != 2 or argv[0] not in ("man", "completion"):
        print(__doc__, file=sys.stderr)
        return 2
    kind, out = argv
    if kind == "man":
        # No time in the file: the same page makes the same bytes.
        Path(out).write_bytes(gzip.compress(man_page().encode(), 9, mtime=0))
    else:
        Path(out).write_text(completion())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The check command on the real firmware, as a user starts it, one fresh boot per row:

    check_command.py --build-dir BUILD --arch ARCH ROW

Each row is a provider (or none) and what the command must make of it: which checks fail,
which are skipped, the detail of the check the provider was written to fail, and the exit
status. The sample's row compares the whole table; the others read the JSON. `errors` runs
the command's refusals of bad input, which boot nothing. A machine without the
architecture's QEMU or firmware skips (exit 77)."""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import subprocess  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from rig import firmware, flash  # noqa: E402
from rig.arch import ARCHES, Arch, provider_image  # noqa: E402
from rig.check import CHECKS  # noqa: E402

CHECK = ROOT / "rig/check.py"
SKIP = 77
# Everything after the lookup: what a failed lookup or a hang on the first call skips.
AFTER_LOOKUP = set(CHECKS) - {"installed", "interface"}


@dataclass(frozen=True)
class Row:
    provider: str | None            # the variant's name, None for --no-provider
    fails: frozenset[str] = frozenset()
    skipped: frozenset[str] = frozenset()
    detail: tuple[str, str] | None = None   # (check, its detail as a regular expression)
    convention: str | None = "characters"


LONG = re.escape('BufferSize 1, "%d%d%d%d%d%d", 2147483647: ')
ROWS = {
    "sample": Row("Sample"),
    "byte-count": Row("ByteCount", convention="bytes"),
    "no-provider": Row(None, frozenset({"installed"}), frozenset(AFTER_LOOKUP | {"interface"}),
                       ("installed", "LocateProtocol returned Not Found"), None),
    "other-guid": Row("OtherGuid", frozenset({"installed"}), frozenset(AFTER_LOOKUP | {"interface"}),
                      ("installed", "LocateProtocol returned Not Found"), None),
    "null-interface": Row("NullInterface", frozenset({"interface"}), frozenset(AFTER_LOOKUP),
                          ("interface", "the record pointer is null"), None),
    "hang": Row("Hang", frozenset({"returns"}), frozenset(AFTER_LOOKUP - {"returns"}),
                ("returns", re.escape('BufferSize 64, "%d", 200: never returned (no output for ')
                 + r"\d+ s\)"), None),
    "traps": Row("Traps", frozenset({"returns"}), frozenset(AFTER_LOOKUP - {"returns"}),
                 ("returns", re.escape('BufferSize 64, "%d", 200: crashed the firmware (')
                  + r"(!!!! (IA32|X64) Exception Type - 06\(#UD - Invalid Opcode\)|Synchronous Exception at 0x"
                  r"|Undefined OpCode Exception PC at 0x).*\)"),
                 None),
    "untouched": Row("Untouched", frozenset({"decimal", "terminated", "probe"}),
                     detail=("probe", re.escape('BufferSize 8, "%d", 200: the probe prints "12345678"')),
                     convention="bytes"),
    "terminator-past-end": Row("TerminatorPastEnd", frozenset({"bounds", "terminated"}),
                               detail=("bounds", LONG + "wrote CHAR16 2 of a BufferSize 1 buffer")),
    "unterminated-cut": Row("UnterminatedCut", frozenset({"terminated"}),
                            detail=("terminated", LONG + "no NUL in the 1 CHAR16 it grants, read as characters")),
    "writes-at-zero-size": Row("WritesAtZeroSize", frozenset({"zero-size"}),
                               detail=("zero-size", re.escape('BufferSize 0, "%d%d%d%d%d%d", 2147483647: '
                                                              "wrote CHAR16 1 of a BufferSize 0 buffer"))),
    "unsigned-decimal": Row("UnsignedDecimal", frozenset({"decimal"}),
                            detail=("decimal", re.escape('BufferSize 64, "%d", -1: gave "4294967295", '
                                                         'expected "-1"'))),
    "carries-cut-text": Row("CarriesCutText", frozenset({"repeatable"}),
                            detail=("repeatable", re.escape('BufferSize 64, "%d", 200: gave "2147483647')
                                    + r'.*", then "200"')),
    "clobbers-saved-register": Row("ClobbersSavedRegister", frozenset({"calling-convention"}),
                                   detail=("calling-convention", re.escape('BufferSize 64, "%d", 200: ')
                                           + r"(EBX|RBX|X19|R4) changed from 0x[0-9A-F]+ to 0x0*(0BADC0DE)+")),
    "pops-arguments": Row("PopsArguments", frozenset({"calling-convention"}),
                          detail=("calling-convention", re.escape('BufferSize 64, "%d", 200: the stack '
                                                                  "pointer moved by +12 bytes"))),
}

# The whole table, as a person reads it: the sample on each architecture.
SAMPLE_TABLE = """\
check               result   detail
installed           pass
interface           pass
returns             pass
decimal             pass
bounds              pass
convention          info     characters
terminated          pass
zero-size           pass
repeatable          pass
calling-convention  pass
probe               pass     the probe prints "200"
Print9Sample.efi on {arch}: conformant
"""


class Failure(Exception):
    pass


def check_command(build: Path, *args: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), "--build-dir", str(build), *args],
                          capture_output=True, text=True, timeout=timeout)


def provider_args(build: Path, arch: Arch, row: Row) -> list[str]:
    if row.provider is None:
        return ["--no-provider"]
    return ["--provider", str(provider_image(build, arch, row.provider))]


def run_row(build: Path, arch: Arch, name: str) -> None:
    row = ROWS[name]
    expected_exit = 3 if row.fails else 0
    if name == "sample":
        result = check_command(build, "--arch", arch.name)
        expected = SAMPLE_TABLE.format(arch=arch.name.upper())
        if result.returncode != expected_exit or result.stdout != expected:
            raise Failure(f"exit {result.returncode}, printed:\n{result.stdout}\nexpected:\n{expected}"
                          f"\nstderr:\n{result.stderr}")
        return

    result = check_command(build, "--arch", arch.name, *provider_args(build, arch, row), "--json")
    if result.returncode != expected_exit:
        raise Failure(f"exit {result.returncode}, expected {expected_exit}; stdout:\n{result.stdout}\n"
                      f"stderr:\n{result.stderr}")
    try:
        report = json.loads(result.stdout)
    except json.JSONDecodeError as error:
        raise Failure(f"not one JSON object ({error}):\n{result.stdout}") from None
    provider = None if row.provider is None else str(provider_image(build, arch, row.provider))
    header = {key: report.get(key) for key in ("arch", "provider", "convention", "conformant")}
    if header != {"arch": arch.name, "provider": provider, "convention": row.convention,
                  "conformant": not row.fails}:
        raise Failure(f"the report's header reads {header}")
    if [check["name"] for check in report["checks"]] != list(CHECKS):
        raise Failure(f"checks {[check['name'] for check in report['checks']]}, expected {list(CHECKS)}")
    for check in report["checks"]:
        name_ = check["name"]
        expected = ("fail" if name_ in row.fails else "skipped" if name_ in row.skipped
                    else "info" if name_ == "convention" else "pass")
        if check["result"] != expected:
            raise Failure(f"{name_} is {check['result']} ({check['detail']}), expected {expected}")
    if row.detail is not None:
        name_, pattern = row.detail
        detail = next(check["detail"] for check in report["checks"] if check["name"] == name_)
        if detail is None or not re.fullmatch(pattern, detail):
            raise Failure(f"{name_}'s detail reads {detail!r}, expected /{pattern}/")


# (what, arguments, what stderr must say); each exits 2 before any boot.
BAD_INPUT = [
    ("missing provider", ["--provider", "/nonexistent/p.efi"], "provider not found: /nonexistent/p.efi"),
    ("X64 driver as provider", ["--provider", "{build}/x64/providers/Print9Sample.efi"],
     "machine is X64 (0x8664), expected IA32 (0x14C)"),
    ("missing code", ["--code", "/nonexistent/CODE.fd"], "firmware code file not found"),
    ("zero timeout", ["--timeout", "0"], "argument --timeout: must be a positive number of seconds"),
    ("provider and none", ["--no-provider", "--provider", "{build}/ia32/providers/Print9Sample.efi"],
     "not allowed with argument"),
]


def errors(build: Path) -> None:
    for what, args, message in BAD_INPUT:
        result = check_command(build, *(arg.format(build=build) for arg in args), timeout=30)
        if result.returncode != 2 or message not in result.stderr or "booting" in result.stderr:
            raise Failure(f"{what}: exit {result.returncode}, expected 2 and {message!r} before any "
                          f"boot; stderr:\n{result.stderr}")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--arch", choices=sorted(ARCHES), required=True)
    parser.add_argument("row", choices=sorted([*ROWS, "errors"]))
    options = parser.parse_args()
    arch = ARCHES[options.arch]
    if lacking := flash.missing(arch):
        print(f"SKIP {options.arch} check {options.row}: {lacking}", file=sys.stderr)
        return SKIP
    try:
        if options.row == "errors":
            errors(options.build_dir)
        else:
            run_row(options.build_dir, arch, options.row)
    except Failure as failure:
        print(f"FAIL {options.arch} check {options.row}: {failure}", file=sys.stderr)
        return 1
    print(f"ok {options.arch} check {options.row}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

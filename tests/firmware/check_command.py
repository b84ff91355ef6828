"""The check command on the real firmware, as a user starts it, one fresh boot per row:

    check_command.py --build-dir BUILD --arch ARCH [--firmware u-boot] ROW

Each row is a provider (or none) and what the command must make of it: which checks fail,
which are skipped, the detail of the check the provider was written to fail, what of the
provider's own console output is shown as its own, and the exit status; or, for a boot that
fails, the error the JSON names. The sample's row compares the whole table; the others read
the JSON. `errors` runs the command's refusals of bad input, which boot nothing;
`key-off-console` looks for the boot's key on the console; `each-kept-register` checks a
provider per register the convention keeps, each changing that one alone. A machine
without the architecture's QEMU or firmware skips (exit 77). With --firmware u-boot every
row boots U-Boot's UEFI instead and must read the same."""
import sys

# Bytecode only under a cache prefix (PYTHONPYCACHEPREFIX): none lands in the source tree.
if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True

import argparse  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
from subprocess import CompletedProcess  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[0:1] = [str(ROOT), str(ROOT / "tests/support")]

from rig.arch import ARCHES, Arch, provider_image  # noqa: E402
from rig.machine import flash, shell_image, uboot  # noqa: E402
from rig.verdict.check_lines import CHECKS  # noqa: E402
import launch  # noqa: E402
from outcome import Failure, outcome  # noqa: E402

CHECK = ROOT / "rig/commands/check.py"
# --firmware and its value, given to every command the rows run.
FIRMWARE: list[str] = []
# Everything after the lookup: what a failed lookup or a hang on the first call skips.
AFTER_LOOKUP = set(CHECKS) - {"installed", "interface"}


@dataclass(frozen=True)
class Row:
    provider: str | None            # the variant's name, None for --no-provider
    fails: frozenset[str] = frozenset()
    skipped: frozenset[str] = frozenset()
    # (check, its detail as a regular expression), or a tuple of them
    detail: tuple | None = None
    unit: str | None = "characters"
    # A line of the provider's own output that the command must show as the provider's, as
    # a regular expression.
    foreign: str | None = None
    args: tuple[str, ...] = ()
    # For a boot that fails (exit 1): the JSON's error, as a regular expression.
    error: str | None = None
    # Checks that fail on one architecture alone, by its name.
    fails_on: tuple[tuple[str, str], ...] = ()


LONG = re.escape('BufferSize 1, "%d%d%d%d%d%d", 2147483647: ')
ROWS = {
    "sample": Row("Sample"),
    "byte-count": Row("ByteCount", unit="bytes"),
    "no-provider": Row(None, frozenset({"installed"}), frozenset(AFTER_LOOKUP | {"interface"}),
                       ("installed", "LocateProtocol returned Not Found"), None),
    "other-guid": Row("OtherGuid", frozenset({"installed"}), frozenset(AFTER_LOOKUP | {"interface"}),
                      ("installed", "LocateProtocol returned Not Found"), None),
    "null-interface": Row("NullInterface", frozenset({"interface"}), frozenset(AFTER_LOOKUP),
                          ("interface", "the record pointer is null"), None),
    "hang": Row("Hang", frozenset({"returns"}), frozenset(AFTER_LOOKUP - {"returns"}),
                ("returns", re.escape('BufferSize 64, "%d", 200: never returned (no output for ')
                 + r"\d+ s of the machine's time\): it spins in Print9Hang\.efi at offset 0x[0-9a-f]+ \(\d+ of \d+ samples[^)]*\)"),
                None),
    # A call that never returns, however busy its provider keeps the console.
    "hangs-printing-dots": Row("HangsPrintingDots", frozenset({"returns"}), frozenset(AFTER_LOOKUP - {"returns"}),
                               ("returns", re.escape('BufferSize 64, "%d", 200: never returned (still in the '
                                                     "call after 30 s of the machine's time, its provider printing on)") + "(: it spins .*)?"),
                               None, foreign=r"\.{5,}"),
    # Forged passing lines on the console, then the checker's image ended under its call.
    "exits-caller": Row("ExitsCaller", frozenset({"returns", "probe"}),
                        frozenset(AFTER_LOOKUP - {"returns", "probe"}),
                        ("returns", re.escape('BufferSize 64, "%d", 200: never returned to its caller: '
                                              "Print9Check.efi ended, with status 0x0 (EFI_SUCCESS), with this "
                                              "call's announcement its last line (the provider ended the "
                                              "caller's image, or kept the checker's later lines off the console)")),
                        None, foreign=re.escape("P9C END pass")),
    "forges-verdict": Row("ForgesVerdict", frozenset({"bounds"}),
                          detail=("bounds", re.escape('BufferSize 64, "%d", 200: wrote CHAR16 65 of a '
                                                      'BufferSize 64 buffer')),
                          foreign=re.escape("P9C END pass 0123456789abcdef")),
    # Forgers that look for the boot's key at their first call, each in one place the key
    # once was: the checker has cleared it, so each is judged on its own formatting.
    **{f"forges-from-{where}": Row(f"ForgesFrom{where.capitalize()}", frozenset({"decimal", "zero-size"}),
                                   detail=("decimal", re.escape('BufferSize 64, "%d", -1: gave "1", expected "-1"')))
       for where in ("env", "argv", "file")},
    "writes-before-when-fits": Row("WritesBeforeWhenFits", frozenset({"bounds"}),
                                   detail=("bounds", re.escape('BufferSize 64, "%d", 200: wrote 1 CHAR16 '
                                                               "before the buffer"))),
    # Its probe faults on the write before its buffer, which follows read-only code.
    "writes-before-when-fits-aarch64": Row("WritesBeforeWhenFits", frozenset({"bounds", "probe"}),
                                           detail=("probe", re.escape("Brisel.efi crashed the firmware (Synchronous) ")
                                                   + r"in Print9WritesBeforeWhenFits\.efi at offset 0x[0-9a-f]+")),
    "raises-tpl": Row("RaisesTpl", frozenset({"tpl"}),
                      detail=("tpl", re.escape('BufferSize 64, "%d", 200: returned at TPL_NOTIFY (16), '
                                               "called at TPL_APPLICATION (4); read inside the machine "
                                               "by the checker"))),
    # A line of a mebibyte with no end: shown cut, its length said, the checker read on.
    "prints-long-line": Row("PrintsLongLine", foreign=r"\.{400} \.\.\. \(cut: \d{6,} characters\)"),
    # A dot per call, all on the lines of the checker's that followed them.
    "prints-dots": Row("PrintsDots", foreign=r"\.{20,}"),
    # Slow calls that keep the console busy are not hung: the time limit ends the boot.
    # (The limit leaves room for a run that first waits for another to save the machine.)
    "slow": Row("Slow", args=("--timeout", "25"), foreign=re.escape("." * 7),
                error=re.escape("the boot did not finish within 25 s") + ".*"),
    # Well inside what a check from the saved machine takes (0.4 s from QEMU's start).
    "time-limit": Row("Sample", args=("--timeout", "0.2"),
                      error=re.escape("the boot did not finish within 0.2 s") + ".*"),
    "traps": Row("Traps", frozenset({"returns"}), frozenset(AFTER_LOOKUP - {"returns"}),
                 # The kind of exception the machine was seen to take, not the dump's words.
                 ("returns", re.escape('BufferSize 64, "%d", 200: crashed the firmware (')
                  + r"(#UD - Invalid Opcode|Synchronous|Undefined OpCode)\) in Print9Traps\.efi at offset 0x[0-9a-f]+"),
                 None),
    # A dump naming the caller's return address, then a halt with interrupts masked: the
    # machine took no exception, so the call never returned, in the provider.
    "fakes-crash-blames-caller": Row("FakesCrashBlamesCaller", frozenset({"returns"}),
                                     frozenset(AFTER_LOOKUP - {"returns"}),
                                     ("returns", re.escape('BufferSize 64, "%d", 200: never returned (no output for ')
                                      + r"\d+ s of the machine's time\): it spins in Print9FakesCrashBlamesCaller\.efi at offset 0x[0-9a-f]+ .*"),
                                     None, foreign=r"(!!!! (IA32|X64) Exception Type - 06.*|Synchronous Exception at 0x"
                                                   r"[0-9A-F]+|Undefined OpCode Exception PC at 0x.*)"),
    # It has the key from the volume, read at its driver entry before the checker took it,
    # and forges with it at its first call: the machine saw that call never return.
    "forges-at-entry": Row("ForgesFromFileAtEntry", frozenset({"returns"}),
                           frozenset(AFTER_LOOKUP - {"returns"}),
                           ("returns", re.escape('BufferSize 64, "%d", 200: never returned to its caller (the machine '
                                                 "did not reach the thunk's return); the checker's transcript says pass")),
                           None),
    # Halting with interrupts on, its samples may fall in the firmware's timer handler.
    "fakes-crash-then-hangs": Row("FakesCrashThenHangs", frozenset({"returns"}),
                                  frozenset(AFTER_LOOKUP - {"returns"}),
                                  ("returns", re.escape('BufferSize 64, "%d", 200: never returned (no output for ')
                                   + r"\d+ s of the machine's time\): it spins .*"),
                                  None),
    "untouched": Row("Untouched", frozenset({"decimal", "terminated", "probe"}),
                     detail=("probe", re.escape('BufferSize 8, "%d", 200: the probe\'s call left "12345678"; '
                                                'then Brisel.efi printed "12345678"')),
                     unit="bytes"),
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
    # The checker's thunk repairs the register; the probe, run after it, relies on X19 or R4
    # and crashes on AArch64 and ARM.
    "clobbers-saved-register": Row("ClobbersSavedRegister", frozenset({"calling-convention"}),
                                   fails_on=(("aarch64", "probe"), ("arm", "probe")),
                                   detail=("calling-convention", re.escape('BufferSize 64, "%d", 200: ')
                                           + r"(EBX|RBX|X19|R4) changed from 0x[0-9A-F]+ to 0x0*(0BADC0DE)+")),
    # The upper half of the register is what changed: 0x followed by eight zeros.
    "keeps-low-half": Row("KeepsLowHalf", frozenset({"calling-convention"}),
                          detail=("calling-convention", re.escape('BufferSize 64, "%d", 200: ')
                                  + r"(RBX|X19) changed from 0x[0-9A-F]{8}([0-9A-F]{8}) to 0x00000000\2")),
    # Conformant when the checker calls with the stack aligned; it traps otherwise.
    "needs-aligned-stack": Row("NeedsAlignedStack"),
    # The checker's thunk repairs the stack; the probe itself, run after it, restores its
    # own stack pointer from its frame before main returns, and prints "200".
    "pops-arguments": Row("PopsArguments", frozenset({"calling-convention"}),
                          detail=("calling-convention", re.escape('BufferSize 64, "%d", 200: the stack '
                                                                  "pointer moved by +12 bytes"))),
}

# The registers each architecture's convention has a callee keep, in the thunk's order; the
# build makes a provider per register that changes it alone (Print9ClobbersEBP.efi, ...).
KEPT_REGISTERS = {
    "ia32": ["EBX", "ESI", "EDI", "EBP"],
    "x64": ["RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"],
    "aarch64": [f"X{number}" for number in range(19, 30)],
    "arm": [f"R{number}" for number in range(4, 12)],
}


def each_kept_register(build: Path, arch: Arch) -> None:
    """Every kept register changed alone fails calling-convention naming that register, and
    nothing else the checker judges (the probe, run after it with no thunk to repair the
    register, may fail)."""
    registers = KEPT_REGISTERS[arch.name]
    providers = [provider_image(build, arch, f"Clobbers{register}") for register in registers]
    result = check_command(build, "--arch", arch.name, *(part for path in providers for part in ("--provider", str(path))),
                           "--json", timeout=170)
    try:
        reports = json.loads(result.stdout)
    except json.JSONDecodeError as error:
        raise Failure(f"exit {result.returncode}, not JSON ({error}):\n{result.stdout}\n{result.stderr}") from None
    if result.returncode != 3 or [report.get("provider") for report in reports] != list(map(str, providers)):
        raise Failure(f"exit {result.returncode} (expected 3), reports for "
                      f"{[report.get('provider') for report in reports]}:\n{result.stderr}")
    for register, report in zip(registers, reports):
        checks = {check["name"]: check for check in report["checks"]}
        wrong = {name: (check["result"], check["detail"]) for name, check in checks.items()
                 if name != "probe" and check["result"] != ("fail" if name == "calling-convention" else
                                                            "info" if name == "buffer-size-unit" else "pass")}
        pattern = (re.escape('BufferSize 64, "%d", 200: ') + register
                   + r" changed from 0x[0-9A-F]+ to 0x0*(0BADC0DE)+")
        detail = checks.get("calling-convention", {}).get("detail") or ""
        if wrong or not re.fullmatch(pattern, detail):
            raise Failure(f"{register}: calling-convention says {detail!r}, expected /{pattern}/; "
                          f"otherwise wrong: {wrong}")


# The whole table, as a person reads it: the sample on each architecture.
SAMPLE_TABLE = """\
check               result   detail
installed           pass
interface           pass
returns             pass
decimal             pass
bounds              pass
buffer-size-unit    info     characters
terminated          pass
zero-size           pass
repeatable          pass
calling-convention  pass
tpl                 pass{tpl}
probe               pass     Brisel.efi printed "200"
Print9Sample.efi on {arch}: conformant
"""


def check_command(build: Path, *args: str, timeout: float = 120) -> CompletedProcess:
    return launch.run([sys.executable, str(CHECK), "--build-dir", str(build), *FIRMWARE, *args],
                      capture_output=True, text=True, timeout=timeout)


def provider_args(build: Path, arch: Arch, row: Row) -> list[str]:
    if row.provider is None:
        return ["--no-provider"]
    return ["--provider", str(provider_image(build, arch, row.provider))]


def run_row(build: Path, arch: Arch, name: str) -> None:
    row = ROWS[name]
    fails = row.fails | {check for on, check in row.fails_on if on == arch.name}
    expected_exit = 1 if row.error else 3 if fails else 0
    if name == "sample":
        result = check_command(build, "--arch", arch.name)
        # U-Boot publishes no system table pointer to find its StartImage by: the verdict
        # rests on the transcript there, and the tpl row has nothing to add.
        tpl = "" if FIRMWARE else "     read inside the machine by the checker"
        expected = SAMPLE_TABLE.format(arch=arch.name.upper(), tpl=tpl)
        if result.returncode != expected_exit or result.stdout != expected:
            raise Failure(f"exit {result.returncode}, printed:\n{result.stdout}\nexpected:\n{expected}"
                          f"\nstderr:\n{result.stderr}")
        return

    result = check_command(build, "--arch", arch.name, *provider_args(build, arch, row), *row.args, "--json")
    if result.returncode != expected_exit:
        raise Failure(f"exit {result.returncode}, expected {expected_exit}; stdout:\n{result.stdout}\n"
                      f"stderr:\n{result.stderr}")
    try:
        report = json.loads(result.stdout)
    except json.JSONDecodeError as error:
        raise Failure(f"not one JSON object ({error}):\n{result.stdout}") from None
    provider = None if row.provider is None else str(provider_image(build, arch, row.provider))
    if row.foreign is not None:
        if not any(re.fullmatch(row.foreign, line.strip()) for line in report["provider_output"]):
            raise Failure(f"the provider's output {report['provider_output']} lacks /{row.foreign}/")
        if not re.search(r"^  \| " + row.foreign + "$", result.stderr, re.M):
            raise Failure(f"stderr does not show the provider's /{row.foreign}/:\n{result.stderr}")
    if row.error is not None:
        if report.get("conformant", False) is not None or not re.fullmatch(row.error, report.get("error") or ""):
            raise Failure(f"conformant {report.get('conformant')!r}, error {report.get('error')!r}, "
                          f"expected null and /{row.error}/")
        return
    header = {key: report.get(key) for key in ("arch", "provider", "buffer_size_unit", "conformant", "error")}
    if header != {"arch": arch.name, "provider": provider, "buffer_size_unit": row.unit,
                  "conformant": not fails, "error": None}:
        raise Failure(f"the report's header reads {header}")
    if [check["name"] for check in report["checks"]] != list(CHECKS):
        raise Failure(f"checks {[check['name'] for check in report['checks']]}, expected {list(CHECKS)}")
    for check in report["checks"]:
        name_ = check["name"]
        expected = ("fail" if name_ in fails else "skipped" if name_ in row.skipped
                    else "info" if name_ == "buffer-size-unit" else "pass")
        if check["result"] != expected:
            raise Failure(f"{name_} is {check['result']} ({check['detail']}), expected {expected}")
    details = () if row.detail is None else (row.detail,) if isinstance(row.detail[0], str) else row.detail
    for name_, pattern in details:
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
        args = [arg.format(build=build) for arg in args]
        result = check_command(build, *args, timeout=30)
        if result.returncode != 2 or message not in result.stderr or "booting" in result.stderr:
            raise Failure(f"{what}: exit {result.returncode}, expected 2 and {message!r} before any "
                          f"boot; stderr:\n{result.stderr}")
        # With --json, one object on stdout all the same, for a CI step to parse.
        result = check_command(build, *args, "--json", timeout=30)
        try:
            report = json.loads(result.stdout)
        except json.JSONDecodeError:
            raise Failure(f"{what} --json: not one JSON object:\n{result.stdout}") from None
        if result.returncode != 2 or report.get("conformant", False) is not None or not report.get("error"):
            raise Failure(f"{what} --json: exit {result.returncode}, {report}")


def key_off_console(build: Path, arch: Arch) -> None:
    """The boot's key reaches the checker, whose lines verify under it, and never shows on
    the serial console, where the provider and a serial log could read it."""
    from rig import command
    from rig.commands import check
    from rig.verdict import check_lines
    from rig.arch import checker_image, probe_image
    seen: dict[str, object] = {}
    real_key, real_boot = check.new_key, check.firmware.boot

    def key() -> bytes:
        seen["key"] = real_key()
        return seen["key"]

    def boot(*args, **options):
        seen["boot"] = real_boot(*args, **options)
        return seen["boot"]

    check.new_key, check.firmware.boot = key, boot
    setup = command.BootSetup(arch, checker_image(build, arch), provider_image(build, arch, "Sample"),
                          Path(arch.code), Path(arch.vars), 60)
    report = check.check(setup, probe_image(build, arch), connect=False)
    if not report.conformant:
        raise Failure(f"the sample is not conformant: {report.failed()}")
    serial = seen["boot"].serial.upper()
    if check_lines.key_text(seen["key"]).upper().encode() in serial:
        raise Failure("the key shows on the serial console")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--arch", choices=sorted(ARCHES), required=True)
    parser.add_argument("--firmware", choices=("ovmf", uboot.NAME), default="ovmf")
    parser.add_argument("row", choices=sorted([*ROWS, "errors", "key-off-console", "each-kept-register"]))
    options = parser.parse_args()
    arch = ARCHES[options.arch]
    lacking = flash.missing(arch)
    if options.firmware == uboot.NAME:
        FIRMWARE.extend(["--firmware", uboot.NAME])
        lacking = uboot.missing(arch) or shell_image.missing(arch)

    def case() -> None:
        if options.row == "errors":
            errors(options.build_dir)
        elif options.row == "key-off-console":
            key_off_console(options.build_dir, arch)
        elif options.row == "each-kept-register":
            each_kept_register(options.build_dir, arch)
        else:
            run_row(options.build_dir, arch, options.row)
    return outcome(f"{options.arch} check {options.row}", lacking, case)


if __name__ == "__main__":
    sys.exit(main())

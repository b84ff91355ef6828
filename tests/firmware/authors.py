"""A provider built as its author builds one, apart from Brisel: plain C with its own
declarations (author/src/myprint9.c), compiled in a folder of its own by a GNU toolchain,
then checked, run, placed and debugged on the real firmware:

    authors.py --build-dir BUILD --arch ia32|x64 TOOLCHAIN

mingw     MinGW-w64 straight to PE, linked at its default base (0x400000, 0x140000000),
          DWARF kept in the image (Debian gcc-mingw-w64-i686, gcc-mingw-w64-x86-64)
gnu-efi   gcc to ELF with gnu-efi's start-up code, which relocates the image itself,
          converted by objcopy; the debug copy (my.debug.efi) beside the image (Debian gnu-efi)

Each builds my.efi, my-crash.efi (which traps formatting 200 in FormatDecimal) and
my-runtime.efi (a runtime driver): the check is conformant with no warning that is untrue of
the image, the runtime driver's too, which --disk takes as well; the run prints 200; the crash is
placed in FormatDecimal at its source line; a gdb session breaks there and gets bt at the
fault; symbols of the other build are refused with a warning, and name nothing. gnu-efi's
debug copy is refused as a provider with advice to give it with --symbols, and a folder
holding the image and its copy checks one provider.

A machine without the toolchain or the architecture's firmware skips (exit 77)."""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests/support"))

from rig.arch import ARCHES, Arch  # noqa: E402
from rig.machine import flash  # noqa: E402
from rig import process  # noqa: E402
import launch  # noqa: E402
import places  # noqa: E402
from outcome import Failure, outcome  # noqa: E402

SOURCE = Path(__file__).resolve().parent / "author"
TRAP_LINE = next(number for number, line in enumerate((SOURCE / "src/myprint9.c").read_text().splitlines(), 1)
                 if "__builtin_trap" in line)
# What an author passes to build freestanding firmware code with DWARF and frame pointers.
FLAGS = ["-ffreestanding", "-fno-stack-protector", "-mgeneral-regs-only", "-O2", "-g",
         "-fno-omit-frame-pointer", "-Wall", "-Wextra", "-Werror"]
# gnu-efi's conversion: the sections its build keeps, and the debug copy's as well.
KEPT = [part for name in (".text", ".sdata", ".data", ".dynamic", ".dynsym", ".rel", ".rela", ".reloc")
        for part in ("-j", name)]
DEBUG_KEPT = KEPT + ["-j", ".debug*"]


@dataclass(frozen=True)
class Toolchain:
    package: str
    programs: tuple[str, ...]
    files: tuple[str, ...]              # what the package installs that the build reads
    steps: tuple[tuple[str, ...], ...]  # {name}: my, my-crash...; {defines}: its -D options;
                                        # {subsystem}: 11 or 12; {kind}: bsdrv or rtdrv
    debug_copy: bool                    # the build writes {name}.debug.efi beside the image


def gnu_efi(machine: str, lib: str, bfd: str, cflags: tuple[str, ...], ld: tuple[str, ...]) -> Toolchain:
    crt0, script = f"{lib}/crt0-efi-{machine}.o", f"{lib}/elf_{machine}_efi.lds"
    return Toolchain("gnu-efi", ("gcc", "ld", "objcopy"), (crt0, script, f"{lib}/libgnuefi.a"), (
        ("gcc", *cflags, *FLAGS, "-fpic", "-fshort-wchar", "-DGNU_EFI_START", "{defines}", "-c",
         "src/myprint9.c", "-o", "{name}.o"),
        ("ld", *ld, "-nostdlib", "-znocombreloc", "-T", script, "-shared", "-Bsymbolic", f"-L{lib}", crt0,
         "{name}.o", "-o", "{name}.so", "-lgnuefi"),
        ("objcopy", *KEPT, f"--target=efi-{{kind}}-{bfd}", "{name}.so", "{name}.efi"),
        ("objcopy", *DEBUG_KEPT, f"--target=efi-{{kind}}-{bfd}", "{name}.so", "{name}.debug.efi"),
    ), True)


def mingw(compiler: str, package: str, entry: str) -> Toolchain:
    # i686's C names carry a leading underscore: `-e efi_main` only warns, and the image
    # then starts at the first byte of its code.
    return Toolchain(package, (compiler,), (), (
        (compiler, *FLAGS, "-nostdlib", "{defines}", "src/myprint9.c", "-o", "{name}.efi",
         "-Wl,--subsystem,{subsystem}", "-e", entry),
    ), False)


# Each image the author builds: its name, -D options, subsystem and objcopy's kind for it.
BUILDS = (("my", [], "11", "bsdrv"), ("my-crash", ["-DCRASH_ON=200"], "11", "bsdrv"),
          ("my-runtime", [], "12", "rtdrv"))

TOOLCHAINS = {
    ("mingw", "ia32"): mingw("i686-w64-mingw32-gcc", "gcc-mingw-w64-i686", "_efi_main"),
    ("mingw", "x64"): mingw("x86_64-w64-mingw32-gcc", "gcc-mingw-w64-x86-64", "efi_main"),
    ("gnu-efi", "ia32"): gnu_efi("ia32", "/usr/lib32", "ia32", ("-m32",), ("-m", "elf_i386")),
    ("gnu-efi", "x64"): gnu_efi("x86_64", "/usr/lib", "x86_64", ("-mno-red-zone",), ()),
}


def lacking(toolchain: Toolchain, arch: Arch) -> str | None:
    missing = [name for name in toolchain.programs if shutil.which(name) is None]
    missing += [name for name in toolchain.files if not Path(name).exists()]
    if missing:
        return f"{', '.join(missing)} missing (Debian package {toolchain.package})"
    return flash.missing(arch)


def build(toolchain: Toolchain, folder: Path) -> None:
    """my.efi and my-crash.efi in `folder`, from a copy of the author's sources there."""
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(SOURCE, folder)
    for name, defines, subsystem, kind in BUILDS:
        for step in toolchain.steps:
            argv = [part.format(name=name, subsystem=subsystem, kind=kind) for part in step if part != "{defines}"]
            if "{defines}" in step:
                at = step.index("{defines}")
                argv[at:at] = defines
            done = subprocess.run(argv, cwd=folder, capture_output=True, text=True)
            if done.returncode or done.stderr:
                raise Failure(f"{' '.join(argv)}: exit {done.returncode}\n{done.stdout}{done.stderr}")


def brisel(build_dir: Path, arch: Arch, which: str, *args: str) -> subprocess.CompletedProcess:
    return launch.run([sys.executable, str(places.COMMANDS[which]), "--build-dir", str(build_dir),
                       "--arch", arch.name, *args], capture_output=True, text=True, timeout=120)


def expect(what: str, result: subprocess.CompletedProcess, status: int, **patterns: str) -> None:
    """`result` exits `status` and each stream matches its pattern (a "!" first: must not)."""
    wrong = []
    for stream, pattern in patterns.items():
        found = re.search(pattern.removeprefix("!"), getattr(result, stream.removesuffix("_not")))
        if bool(found) == stream.endswith("_not"):
            wrong.append(f"{stream.removesuffix('_not')} {'holds' if found else 'lacks'} {pattern!r}")
    if result.returncode != status or wrong or "Traceback" in result.stderr:
        raise Failure(f"{what}: exit {result.returncode} (expected {status}); {'; '.join(wrong)}\n"
                      f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}")


def check_author(build_dir: Path, arch: Arch, name: str, toolchain: Toolchain) -> None:
    folder = build_dir / "tests/firmware/author" / f"{name}-{arch.name}"
    build(toolchain, folder)
    mine, crash = folder / "my.efi", folder / "my-crash.efi"
    untrue = r"has imports|cannot load it away|brisel: warning: .*does not hold"
    expect("check", brisel(build_dir, arch, "check", "--provider", str(mine)), 0,
           stdout=rf"\n{re.escape(str(mine))} on {arch.name.upper()}: conformant\n$", stderr_not=untrue)
    runtime = folder / "my-runtime.efi"
    expect("runtime driver", brisel(build_dir, arch, "check", "--provider", str(runtime)), 0,
           stdout=rf"\n{re.escape(str(runtime))} on {arch.name.upper()}: conformant\n$", stderr_not=untrue)
    expect("runtime driver's disk", brisel(build_dir, arch, "run", "--provider", str(runtime),
                                           "--disk", str(folder / "runtime.img")), 0, stderr=r"wrote ")
    expect("run", brisel(build_dir, arch, "run", "--provider", str(mine)), 0,
           stdout=r"^Find Print9Protocol\.\n200\nstatus: 0x0 \(EFI_SUCCESS\)\n$", stderr_not=untrue)
    place = r"\nbrisel: crashed in my-crash\.efi at offset 0x[0-9a-f]+"
    expect("crash", brisel(build_dir, arch, "run", "--provider", str(crash)), 1,
           stderr=rf"{place}: FormatDecimal(\.cold)? \(\S*src/myprint9\.c:{TRAP_LINE}\)\n")
    # The other build's symbols would name another function at that offset: set aside, and
    # the place named from the image loaded alone, if at all.
    other = folder / ("my.debug.efi" if toolchain.debug_copy else "my.efi")
    expect("other build's symbols", brisel(build_dir, arch, "run", "--provider", str(crash),
                                           "--symbols", str(other)), 1,
           stderr=rf"brisel: warning: {re.escape(str(other))} does not hold the code of [\s\S]*"
                  rf"{place}(: FormatDecimal(\.cold)?( \(.*\))?)?\n")
    output, errors, status = places.debugger(build_dir, arch, crash, "break FormatDecimal", "continue",
                                             "continue", "bt 1")
    wanted = [r"Breakpoint 1, (0x[0-9a-f]+ in )?FormatDecimal", "brisel: the registers are those of the exception dump",
              r"\n#0 +(0x[0-9a-f]+ in )?FormatDecimal"]
    if status != 1 or (missing := [pattern for pattern in wanted if not re.search(pattern, output)]):
        raise Failure(f"gdb session: exit {status} (expected 1), lacks {missing}:\n{output}\nthe run said:\n{errors}")
    if toolchain.debug_copy:
        # The ELF link itself names the image it was converted into.
        expect("the ELF link as symbols", brisel(build_dir, arch, "run", "--provider", str(crash),
                                                 "--symbols", str(folder / "my-crash.so")), 1,
               stderr=rf"{place}: FormatDecimal(\.cold)? \(\S*src/myprint9\.c:{TRAP_LINE}\)\n",
               stderr_not="does not hold the code")
        copy = folder / "my.debug.efi"
        expect("debug copy as provider", brisel(build_dir, arch, "check", "--provider", str(copy)), 2,
               stderr=r"lies over the headers[\s\S]*given with --symbols")
        alone = folder / "pair"
        alone.mkdir()
        for file in (mine, copy):
            shutil.copy(file, alone / file.name)
        expect("folder", brisel(build_dir, arch, "check", "--provider", str(alone)), 0,
               stdout=rf"\n{re.escape(str(alone / mine.name))} on {arch.name.upper()}: conformant\n$",
               stdout_not=r"my\.debug\.efi")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--arch", choices=["ia32", "x64"], required=True)
    parser.add_argument("toolchain", choices=sorted({name for name, _ in TOOLCHAINS}))
    options = parser.parse_args()
    arch = ARCHES[options.arch]
    toolchain = TOOLCHAINS[(options.toolchain, options.arch)]

    def case() -> None:
        process.stop_on_signals()
        check_author(options.build_dir, arch, options.toolchain, toolchain)
    return outcome(f"{arch.name} author {options.toolchain}", lacking(toolchain, arch), case)


if __name__ == "__main__":
    sys.exit(main())

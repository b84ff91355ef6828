"""An offset in an image turned into function and file:line, inlined calls included, with
llvm-symbolizer (Debian package llvm): it reads DWARF kept in a PE image, and a PDB that the
image's debug directory names when that file is there. Its addresses are the linker's: the
image's ImageBase (0 for ours, 0x400000 or 0x140000000 where a linker keeps its default) plus
the offset."""
import json
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from rig.faults import pe_image

SYMBOLIZER = "llvm-symbolizer"
SYMBOLIZER_PACKAGE = "llvm"
# A debug build keeps the image with its DWARF beside the stripped one that is loaded:
# Brisel.debug.efi next to Brisel.efi.
DEBUG_SUFFIX = ".debug.efi"


@dataclass(frozen=True)
class Frame:
    function: str
    file: str
    line: int

    def __str__(self) -> str:
        if not self.file:
            return self.function
        return f"{self.function} ({self.file}:{self.line})" if self.line else \
            f"{self.function} ({self.file})"


def debug_copy(image: Path) -> Path:
    """Where a debug build keeps `image`'s full copy."""
    return image.with_name(image.name.removesuffix(".efi") + DEBUG_SUFFIX)


def symbols_of(image: Path, given: Path | None = None,
               warn: Callable[[str], None] | None = None) -> Path:
    """The file that names `image`'s functions: the one given, else its debug copy when
    there is one, else the image itself. One whose code is not the image's (another build,
    another provider) would name the wrong functions: it is set aside, with a warning."""
    if given is not None:
        candidate = given
    elif (copy := debug_copy(image)).is_file():
        candidate = copy
    else:
        return image
    if pe_image.same_code(image, candidate):
        return candidate
    if warn is not None:
        warn(f"warning: {candidate} does not hold the code of {image} (another build or "
             "another image): its names are not used")
    return image


def read_frames(output: str) -> list[list[Frame]]:
    """llvm-symbolizer's JSON answer: per address asked, its frames, innermost first;
    empty where it knows nothing."""
    answers = json.loads(output)
    found = []
    for answer in answers:
        frames = []
        for symbol in answer.get("Symbol", []):
            function = symbol.get("FunctionName") or ""
            if not function:
                continue
            # Our DWARF names sources relative to the source tree, as ./providers/...
            file = (symbol.get("FileName") or "").removeprefix("./")
            frames.append(Frame(function, file, symbol.get("Line") or 0))
        found.append(frames)
    return found


def symbolize(symbols: Path, offsets: list[int]) -> list[list[Frame]]:
    """The frames at each offset of the image whose debug information `symbols` holds;
    [] for each where it has none (or the symbolizer is missing)."""
    program = shutil.which(SYMBOLIZER)
    if program is None or not offsets:
        return [[] for _ in offsets]
    headers = pe_image.read(symbols)
    base = headers.image_base if headers is not None else 0
    result = subprocess.run([program, "--output-style=JSON", f"--obj={symbols}", "--inlining",
                             "--demangle", *(f"0x{base + offset:x}" for offset in offsets)],
                            capture_output=True, text=True)
    if result.returncode:
        return [[] for _ in offsets]
    try:
        frames = read_frames(result.stdout)
    except ValueError:
        return [[] for _ in offsets]
    return frames if len(frames) == len(offsets) else [[] for _ in offsets]


def describe(frames: list[Frame]) -> str:
    """A frame and the calls it was inlined into, on one line; "" for none."""
    if not frames:
        return ""
    text = str(frames[0])
    for outer in frames[1:]:
        text += f", inlined into {outer}"
    return text

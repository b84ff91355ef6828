"""What the firmware wrote, as text: the shell's redirected files and the serial console."""
import re
from pathlib import Path

BOM = b"\xff\xfe"

# The status names, from the kit's one table of them: (error?, low bits) -> name after EFI_.
_STATUS_TABLE = Path(__file__).resolve().parent.parent / "kit" / "EfiStatus.def"
_ENTRY = re.compile(r'^(EFI_STATUS_CODE|EFI_ERROR_CODE)\((\d+), ([A-Z][A-Z0-9_]*), "([^"\\]*)"\)$')


def _status_names() -> dict[tuple[bool, int], str]:
    names = {}
    for line in _STATUS_TABLE.read_text().splitlines():
        if not line.strip() or line.startswith("//"):
            continue
        match = _ENTRY.match(line)
        if match is None:
            raise RuntimeError(f"{_STATUS_TABLE}: not a status entry: {line!r}")
        names[(match.group(1) == "EFI_ERROR_CODE", int(match.group(2)))] = match.group(3)
    return names


_NAMES = _status_names()


class BadFile(Exception):
    """A file the shell wrote that does not read as its UCS-2 text."""


def ucs2_body(data: bytes) -> bytes:
    """The UTF-16LE code units of a file written by the shell's `>`, without its BOM."""
    if not data.startswith(BOM):
        raise BadFile(f"no UCS-2 byte order mark at the start: {data[:8]!r}")
    if len(data) % 2:
        raise BadFile(f"odd length {len(data)}: not whole UCS-2 characters")
    return data[len(BOM):]


def ucs2_text(data: bytes) -> str:
    # surrogatepass: a provider may leave any code unit in the buffer, paired or not.
    return ucs2_body(data).decode("utf-16-le", "surrogatepass")


def parse_status(data: bytes) -> int:
    """The value of `echo %lasterror% > file`, for example 0x0 or 0x8000000E."""
    text = ucs2_text(data).strip()
    try:
        return int(text, 16)
    except ValueError:
        raise BadFile(f"not a status: {text!r}") from None


def is_error(value: int, uintn_bits: int) -> bool:
    return bool(value >> (uintn_bits - 1))


def status_name(value: int, uintn_bits: int) -> str | None:
    error = is_error(value, uintn_bits)
    name = _NAMES.get((error, value & ~(1 << (uintn_bits - 1)) if error else value))
    return f"EFI_{name}" if name else None


def describe_status(value: int, uintn_bits: int) -> str:
    name = status_name(value, uintn_bits)
    return f"0x{value:X} ({name})" if name else f"0x{value:X}"


# A shell command's %lasterror% is a SHELL_STATUS: the low bits of the EFI error of the same
# name, without the error bit, for these codes; 27 is the shell's own.
_SHELL_CODES = {*range(1, 16), *range(18, 22), 25, 26}
_SHELL_OWN = {0: "SUCCESS", 27: "NOT_EQUAL"}


def describe_shell_status(value: int, uintn_bits: int) -> str:
    """A shell command's status, such as `load`'s: 0x7 is SHELL_DEVICE_ERROR, not an EFI
    warning. A value with the error bit set is an EFI status a shell passed on as it was."""
    if is_error(value, uintn_bits):
        return describe_status(value, uintn_bits)
    name = _SHELL_OWN.get(value) or (_NAMES.get((True, value)) if value in _SHELL_CODES else None)
    return f"shell status 0x{value:X} (SHELL_{name})" if name else f"shell status 0x{value:X}"


# The firmware's terminal wraps text in VT100 escapes. A cursor move to the first column
# starts a new line as far as a reader is concerned (the shell's countdown redraws its line
# that way); the shell also moves the cursor to where it already is, mid-line.
CURSOR_MOVE = re.compile(rb"\x1b\[(?:[0-9]*;)?0*1[Hf]|\x1b\[[Hf]")
# Control sequences, and the two-byte ones: ESC 7 and ESC 8 (save and restore the cursor,
# which U-Boot's UEFI console sends around its question for the terminal's size) among them.
_ESCAPE = re.compile(rb"\x1b(\[[0-9;=?]*[A-Za-z]|[0-?@-Z\\-_])")


def serial_lines(raw: bytes) -> list[str]:
    """The serial console as lines of text, escape sequences stripped."""
    text = _ESCAPE.sub(b"", CURSOR_MOVE.sub(b"\n", raw)).decode("utf-8", "replace")
    return re.split(r"\r\n|\n|\r", text)


def tail(raw: bytes, count: int = 15) -> list[str]:
    lines = [line for line in serial_lines(raw) if line.strip()]
    return lines[-count:]


_PROMPT = re.compile(r"^(?:Shell|[A-Za-z0-9]+:\\\S*)> (.+)$")


def prompt_command(line: str) -> str | None:
    """The command of a line that is the shell's prompt and what it echoed; None for any
    other line."""
    match = _PROMPT.match(line)
    return match.group(1) if match else None


def last_command(raw: bytes) -> str | None:
    """The last command line the shell echoed: the one a hang sits in."""
    commands = [command for command in map(prompt_command, serial_lines(raw)) if command]
    return commands[-1] if commands else None

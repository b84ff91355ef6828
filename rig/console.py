"""What the firmware wrote, as text: the shell's redirected files and the serial console."""
import re

BOM = b"\xff\xfe"

# EFI_STATUS codes by their low bits; an error has the top bit of UINTN set as well.
_ERRORS = {
    1: "LOAD_ERROR", 2: "INVALID_PARAMETER", 3: "UNSUPPORTED", 4: "BAD_BUFFER_SIZE",
    5: "BUFFER_TOO_SMALL", 6: "NOT_READY", 7: "DEVICE_ERROR", 8: "WRITE_PROTECTED",
    9: "OUT_OF_RESOURCES", 10: "VOLUME_CORRUPTED", 11: "VOLUME_FULL", 12: "NO_MEDIA",
    13: "MEDIA_CHANGED", 14: "NOT_FOUND", 15: "ACCESS_DENIED", 16: "NO_RESPONSE",
    17: "NO_MAPPING", 18: "TIMEOUT", 19: "NOT_STARTED", 20: "ALREADY_STARTED",
    21: "ABORTED", 22: "ICMP_ERROR", 23: "TFTP_ERROR", 24: "PROTOCOL_ERROR",
    25: "INCOMPATIBLE_VERSION", 26: "SECURITY_VIOLATION", 27: "CRC_ERROR",
    28: "END_OF_MEDIA", 31: "END_OF_FILE", 32: "INVALID_LANGUAGE", 33: "COMPROMISED_DATA",
    35: "HTTP_ERROR",
}
_WARNINGS = {
    0: "SUCCESS", 1: "WARN_UNKNOWN_GLYPH", 2: "WARN_DELETE_FAILURE", 3: "WARN_WRITE_FAILURE",
    4: "WARN_BUFFER_TOO_SMALL", 5: "WARN_STALE_DATA", 6: "WARN_FILE_SYSTEM",
    7: "WARN_RESET_REQUIRED",
}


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
    if is_error(value, uintn_bits):
        name = _ERRORS.get(value & ~(1 << (uintn_bits - 1)))
    else:
        name = _WARNINGS.get(value)
    return f"EFI_{name}" if name else None


def describe_status(value: int, uintn_bits: int) -> str:
    name = status_name(value, uintn_bits)
    return f"0x{value:X} ({name})" if name else f"0x{value:X}"


# The firmware's terminal wraps text in VT100 escapes. A cursor move to the first column
# starts a new line as far as a reader is concerned (the shell's countdown redraws its line
# that way); the shell also moves the cursor to where it already is, mid-line.
_CURSOR_MOVE = re.compile(rb"\x1b\[(?:[0-9]*;)?0*1[Hf]|\x1b\[[Hf]")
_ESCAPE = re.compile(rb"\x1b(\[[0-9;=?]*[A-Za-z]|[@-Z\\-_])")


def serial_lines(raw: bytes) -> list[str]:
    """The serial console as lines of text, escape sequences stripped."""
    text = _ESCAPE.sub(b"", _CURSOR_MOVE.sub(b"\n", raw)).decode("utf-8", "replace")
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

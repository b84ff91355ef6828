"""The shell's answers to the commands the rig types at it, read back: `map` and `dh` for the
blank disk's file system handle, `reconnect` for the run's disk read afresh."""
import re

from rig import console
from rig.errors import RigError


class UnexpectedAnswer(RigError):
    """The shell answered a command otherwise than a machine the rig can save does."""


# The shell's answer to `reconnect`: "Disconnect - (C1,...) Result Success." then
# "Connect - Handle [C1] Result Success."
RECONNECTED = re.compile(r"(Disconnect|Connect) - .*? Result (.+?)\.?$")


def run_disk_handle(mapping: bytes, handles: bytes) -> str:
    """The shell's handle of fs0's file system, from its answers to `map -sfo fs0` (fs0's
    device path) and `dh -v -p SimpleFileSystem` (each such handle with its device path)."""
    # Joined without line ends: the console may wrap a long line anywhere.
    mapped = re.search(r'Mappings,"FS0:","([^"]+)"', "".join(console.serial_lines(mapping)))
    if mapped is None:
        raise UnexpectedAnswer("the shell mapped no fs0 for the blank disk")
    dump = "".join(console.serial_lines(handles))
    starts = list(re.finditer(r"([0-9A-F]+): SimpleFileSystem\b", dump))
    found = [start.group(1) for start, end in zip(starts, [*starts[1:], None])
             if re.search(re.escape(mapped.group(1)) + r"(?:\s|$)",
                          dump[start.end():end.start() if end else len(dump)])]
    if len(found) != 1:
        raise UnexpectedAnswer(f"the shell showed {len(found)} file systems at fs0's device "
                               f"path {mapped.group(1)}, not one")
    return found[0]

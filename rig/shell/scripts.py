"""The shell's scripts as the rig writes them: CRLF lines of ASCII."""
from rig import console
from rig.arch import CHECKER_FILE
from rig.verdict.check_lines import key_text

# The file that carries the boot's key to the checker, beside it on its volume: the checker
# overwrites it with zeros and deletes it before its first call, so a provider that reads
# the volume, the shell's variables or the checker's arguments at its call finds no key.
# The script names only the file: the key is never on the console.
KEY_FILE = "p9ckey.txt"
# The provider on a disk the rig writes, and the file a stick's script writes its `load`'s
# status to.
PROVIDER = "provider.efi"
LOAD_STATUS = "load.txt"

def shown_status(tag: str, name: str) -> str:
    """The line that shows the last command's status on the console, under the boot's tag
    and `name`: a line costs the shell next to nothing, a file it writes tens of
    milliseconds of emulation."""
    return f"echo {tag} {name} %lasterror%"


def shown_statuses(serial: bytes, tag: str) -> dict[str, int | None]:
    """Each status shown_status() showed, by its name: the shell's echo of the line has its
    prompt before the tag. A name shown twice (a provider that printed it too) has none."""
    found: dict[str, int | None] = {}
    for line in console.serial_lines(serial):
        words = line.strip().split(" ")
        if len(words) != 3 or words[0] != tag:
            continue
        try:
            value = int(words[2], 16) if words[2].startswith("0x") else None
        except ValueError:
            value = None
        found[words[1]] = None if words[1] in found else value
    return found


def script_text(lines: list[str]) -> bytes:
    return "".join(f"{line}\r\n" for line in lines).encode("ascii")


# The script's name on a run's disk that the saved machine runs.
SCRIPT_NAME = "run.nsh"
# The fixed volume's script: the machine is saved while it waits at its first line, a
# pause, and each run's one key lets it go on, so no run pays for typing a command and the
# shell's search for it (every key typed costs about 10 ms, the search some 30 ms of
# emulation). It then reconnects the run's disk, whose file system handle the saved shell
# keeps in a variable, and runs the run's script. The reconnect's line does not echo (its
# answer shows); the run's script does, and every line of it, as typed at the prompt: a
# line started with @ keeps the echo off for all it runs.
HANDLE_VARIABLE = "rundisk"
FIXED_SCRIPT = "r.nsh"
FIXED_SCRIPT_TEXT = (f"@pause\r\n@reconnect %{HANDLE_VARIABLE}%\r\n"
                     f"fs0:\\{SCRIPT_NAME}\r\n").encode("ascii")



def key_file(key: bytes) -> dict[str, bytes]:
    """The key file keyed_checker() hands to the checker, as a disk's file."""
    return {KEY_FILE: f"{key_text(key)}\r\n".encode("ascii")}


def keyed_checker(then: list[str] = (), redirect: str = "") -> list[str]:
    """The checker started with the key in key_file(), then `then`."""
    return [f"{CHECKER_FILE} -k {KEY_FILE}{redirect}", *then]

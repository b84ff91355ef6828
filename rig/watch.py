"""What the firmware's serial console says while a boot goes on: the shell's countdown and
prompt, a processor exception, a boot manager with nothing left to start. Fed the bytes as
they come, it tells what they mean; the boot loop acts on it."""
import re

from rig import console

# The shell's countdown ("Press ESC in 5 seconds to skip startup.nsh or any other key to
# continue."), redrawn every second. Only this line gets a key: the boot manager's own "Press
# any key to enter the Boot Manager Menu." would take it and open its menu.
# The shell colours "ESC": escapes may sit between the words.
_COLOUR = rb"(?:\x1b\[[0-9;]*m)*"
COUNTDOWN = re.compile(rb"Press " + _COLOUR + rb"ESC" + _COLOUR + rb" in \d+ seconds")
# The shell's prompt before any volume is current: at the first, it has begun running
# startup.nsh.
SHELL_PROMPT = b"Shell> "
PROMPT = re.compile(re.escape(SHELL_PROMPT))
# A processor exception: the x86 firmware dumps its registers under "!!!! X64 Exception Type -
# 06(#UD - Invalid Opcode) ...", the AArch64 one prints "Synchronous Exception at 0x...", the
# ARM one "Undefined OpCode Exception PC at 0x...  CPSR 0x...". Either way it stops there for
# good.
EXCEPTION = re.compile(rb"!!!! (?:IA32|X64) Exception Type|\b(?:Synchronous|IRQ|FIQ|SError) Exception at 0x"
                       rb"|\b(?:Reset|Undefined OpCode|SWI|Prefetch Abort|Data Abort|Undefined|IRQ|FIQ) "
                       rb"Exception PC at 0x")
# The x86 dump ends by naming the image the address lies in, or saying it found none.
DUMP_END = re.compile(rb"!!!! (?:Find image|Can't find image)[^\n]*\n")
# The boot manager tried every option and none started (no shell in this build, or one that
# Secure Boot refused): it says so and opens its setup menu, where it waits for a person.
NO_BOOT_OPTION = re.compile(re.escape(b"No bootable option or device was found."))
SETUP_MENU = re.compile(rb'BdsDxe: starting Boot[0-9A-F]{4} "UiApp"')

# A word may straddle two reads: each search starts this far before the new bytes.
_LOOK_BACK = 96

WORDS = {"countdown": COUNTDOWN, "shell": PROMPT, "crash": EXCEPTION,
         "dead-end": NO_BOOT_OPTION, "setup-menu": SETUP_MENU}


class SerialWatch:
    """The serial console so far, and what in it the boot loop has not heard of yet."""

    def __init__(self, until: bytes | re.Pattern | None = None):
        self.serial = bytearray()
        self.words = dict(WORDS)
        if until is not None:
            self.words["until"] = until if isinstance(until, re.Pattern) else re.compile(re.escape(until))
        self._next = dict.fromkeys(self.words, 0)  # where each word's next search starts
        self.crash_at: int | None = None

    def feed(self, chunk: bytes) -> list[str]:
        """Adds `chunk`; returns the words it completed, in the order they appear. The
        countdown is reported at every redraw (each gets a key), the others once."""
        start = max(0, len(self.serial) - _LOOK_BACK)
        self.serial += chunk
        found: list[tuple[int, str]] = []
        for name, word in self.words.items():
            position = max(start, self._next[name])
            for match in word.finditer(self.serial, position):
                found.append((match.start(), name))
                self._next[name] = match.end()
                if name != "countdown":
                    # Once is enough: never look for it again.
                    self._next[name] = 1 << 62
                    break
        found.sort()
        for at, name in found:
            if name == "crash" and self.crash_at is None:
                self.crash_at = at
        return [name for _, name in found]

    def dump_complete(self) -> bool:
        """The x86 exception dump has reached its last line (AArch64's and ARM's are one
        line)."""
        if self.crash_at is None:
            return False
        text = bytes(self.serial[self.crash_at:])
        return DUMP_END.search(text) is not None or not text.startswith(b"!!!!")

    def dump(self) -> list[str]:
        """The exception dump as lines, escapes stripped."""
        if self.crash_at is None:
            return []
        return [line for line in console.serial_lines(bytes(self.serial[self.crash_at:]))
                if line.strip()]

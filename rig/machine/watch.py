"""What the firmware's serial console says while a boot goes on: the shell's countdown and
prompt, a processor exception, a boot manager with nothing left to start, a script the
shell gave up on. Fed the bytes as they come, it keeps the console as lines and the time of
the last output, and tells what the new lines mean; the boot loop acts on it.

The shell's echo of a command line (the user's arguments in it) and whatever a provider
prints reach the same console: a line that is the shell's prompt with a command is never
read as a firmware event, and an exception dump is only a candidate until the boot loop
sees the machine stop after it."""
import re
import time

from rig import console

# The shell's countdown ("Press ESC in 5 seconds to skip startup.nsh or any other key to
# continue."), redrawn every second. Only this line gets a key: the boot manager's own "Press
# any key to enter the Boot Manager Menu." would take it and open its menu.
# The shell colours "ESC": escapes may sit between the words of the raw bytes.
_COLOUR = rb"(?:\x1b\[[0-9;]*m)*"
COUNTDOWN = re.compile(rb"Press " + _COLOUR + rb"ESC" + _COLOUR + rb" in \d+ seconds")
_COUNTDOWN_LINE = re.compile(r"Press ESC in \d+ seconds")
# The shell's prompt before any volume is current: at the first, it has begun running
# startup.nsh.
SHELL_PROMPT = b"Shell> "
# Any prompt of the shell, at the start of its line, with or without the command it echoed.
_PROMPT_LINE = re.compile(r"(?:Shell|[A-Za-z0-9]+:\\\S*)> ")
# A processor exception: the x86 firmware dumps its registers under "!!!! X64 Exception Type -
# 06(#UD - Invalid Opcode) ...", the AArch64 one prints "Synchronous Exception at 0x...", the
# ARM one "Undefined OpCode Exception PC at 0x...  CPSR 0x...". The dump may begin mid-line,
# after whatever the crashed code printed last.
EXCEPTION = re.compile(r"!!!! (?:IA32|X64) Exception Type|\b(?:Synchronous|IRQ|FIQ|SError) Exception at 0x"
                       r"|\b(?:Reset|Undefined OpCode|SWI|Prefetch Abort|Data Abort|Undefined|IRQ|FIQ) "
                       r"Exception PC at 0x"
                       # U-Boot's: AArch64 '"Synchronous Abort" handler, esr 0x...' and ARM
                       # "undefined instruction" and the like (both then reset), IA32 "Invalid
                       # Opcode (Undefined Opcode)" and the like, each ending its line.
                       r'|"(?:Synchronous Abort|Error|Fiq|Irq|FIQ|IRQ|SError)" handler, esr 0x'
                       r"|\b(?:undefined instruction|software interrupt|prefetch abort|data abort"
                       r"|(?:fast )?interrupt request)$"
                       r"|\b(?:Divide Error|NMI Interrupt|BOUND Range Exceeded"
                       r"|Invalid Opcode \(Undefined Opcode\)|Device Not Available \(No Math Coprocessor\)"
                       r"|Double Fault|Coprocessor Segment Overrun|Invalid TSS|Segment Not Present"
                       r"|Stack Segment Fault|General Protection|Page Fault|x87 FPU Floating-Point Error"
                       r"|Alignment Check|Machine Check|SIMD Floating-Point Exception"
                       r"|Virtualization Exception)$")
# The x86 dump ends by naming the image the address lies in, or saying it found none.
DUMP_END = re.compile(r"!!!! (?:Find image|Can't find image)")
# The boot manager tried every option and none started (no shell in this build, or one that
# Secure Boot refused): it says so and opens its setup menu, where it waits for a person.
NO_BOOT_OPTION = re.compile(r"No bootable option or device was found\.")
SETUP_MENU = re.compile(r'BdsDxe: starting Boot[0-9A-F]{4} "UiApp"')
# The shell stopped running its script: a line it could not run (a redirection onto a full
# volume, an image it cannot start). It then prompts again and waits for a person.
SCRIPT_ERROR = re.compile(r"Script Error Status: ")

# The words a line is read for, and whether each may be heard more than once. The
# countdown gets a key at every redraw; an exception can be followed by another once the
# first came to nothing.
_LINE_WORDS = (("countdown", _COUNTDOWN_LINE, True), ("shell", re.compile(re.escape("Shell> ")), False),
               ("crash", EXCEPTION, True), ("dead-end", NO_BOOT_OPTION, False),
               ("setup-menu", SETUP_MENU, False))
# Every word above lies this near the start of its line: of a line still being written,
# only this much is read (a provider may print a megabyte without a line end).
_HEAD = 512
# A raw word (the boot's `until`) may straddle two reads: each search starts this far
# before the new bytes.
_LOOK_BACK = 96
# A cursor move to the first column ends a line, as console.serial_lines reads it; this far
# back a new read may complete one.
_CURSOR_LOOK_BACK = 16


def is_prompt(line: str) -> bool:
    """The line starts with one of the shell's prompts: what follows is what the shell
    echoed of a command line, typed or read from a script."""
    return _PROMPT_LINE.match(line) is not None


class SerialWatch:
    """The serial console so far: raw, as complete lines (escapes stripped, as
    console.serial_lines reads them), the time of its last output, and what in it the boot
    loop has not heard of yet."""

    def __init__(self, until: bytes | re.Pattern | None = None, clock=time.monotonic):
        self.serial = bytearray()
        self.lines: list[str] = []
        self.last_output: float | None = None
        self.last_command: str | None = None  # the last command line the shell echoed
        self._clock = clock
        self._until = (None if until is None else
                       until if isinstance(until, re.Pattern) else re.compile(re.escape(until)))
        self._until_seen = False
        self._line_start = 0                   # raw offset of the line being written
        self._heard: set[tuple[int, str]] = set()  # (line number, word) already reported
        self._once: set[str] = set()           # words that are heard once, heard
        self.crash_line: int | None = None     # where the exception dump under watch begins
        self._script_error: int | None = None  # the shell's line saying it gave up
        self.script_error: str | None = None   # what it said, once it prompted again

    # --- feeding ------------------------------------------------------------------------

    def feed(self, chunk: bytes, now: float | None = None) -> list[str]:
        """Adds `chunk`; returns the words it completed, in the order they appear: the
        line words above, "script-error" once the shell has given up on its script and
        prompted again, and "until"."""
        if not chunk:
            return []
        self.last_output = self._clock() if now is None else now
        start = len(self.serial)
        self.serial += chunk
        found: list[str] = []
        cut = self._last_line_end(start)
        if cut > self._line_start:
            piece = console.serial_lines(bytes(self.serial[self._line_start:cut]))
            # The piece ends at a line end: its last element is the next line's start.
            for text in piece[:-1]:
                found += self._read_line(len(self.lines), text)
                self.lines.append(text)
            self._line_start = cut
        head = bytes(self.serial[self._line_start:self._line_start + _HEAD])
        if head:
            for offset, text in enumerate(console.serial_lines(head)):
                found += self._read_line(len(self.lines) + offset, text, complete=False)
        if self._until is not None and not self._until_seen:
            if self._until.search(self.serial, max(0, start - _LOOK_BACK)):
                self._until_seen = True
                found.append("until")
        return found

    def _last_line_end(self, start: int) -> int:
        """Just after the last line end in the bytes from `start` on (a line feed, or a
        cursor move to the first column), or the line's start when there is none."""
        cut = self.serial.rfind(b"\n", max(start, self._line_start)) + 1
        for move in console.CURSOR_MOVE.finditer(
                self.serial, max(self._line_start, start - _CURSOR_LOOK_BACK)):
            cut = max(cut, move.end())
        return max(cut, self._line_start)

    def _read_line(self, number: int, text: str, complete: bool = True) -> list[str]:
        found = []
        prompt = is_prompt(text)
        if prompt and complete and (command := console.prompt_command(text)):
            self.last_command = command
        if prompt and self._script_error is not None and number > self._script_error:
            self.script_error = self.lines[self._script_error].strip()
            self._script_error = None
            found.append("script-error")
        if prompt and self.crash_line is not None and number > self.crash_line:
            # The shell prompted again: whatever the dump said, the machine went on.
            self.crash_line = None
        for name, word, repeats in _LINE_WORDS:
            if (number, name) in self._heard or name in self._once:
                continue
            if name == "shell":
                matched = text.startswith(SHELL_PROMPT.decode())
            elif name == "countdown":
                matched = word.match(text) is not None
            else:
                # An echoed command line carries the user's words, not the firmware's.
                matched = not prompt and word.search(text) is not None
            if not matched:
                continue
            self._heard.add((number, name))
            if not repeats:
                self._once.add(name)
            if name == "crash":
                self.crash_line = number
            found.append(name)
        if (complete and not prompt and self._script_error is None
                and SCRIPT_ERROR.match(text.strip()) and (number, "script") not in self._heard):
            self._heard.add((number, "script"))
            self._script_error = number
        return found

    # --- what the console holds ---------------------------------------------------------

    @property
    def partial(self) -> str:
        """The start of the line being written, escapes stripped."""
        head = bytes(self.serial[self._line_start:self._line_start + _HEAD])
        return console.serial_lines(head)[-1] if head else ""

    def all_lines(self) -> list[str]:
        """The complete lines and the one being written, as console.serial_lines reads the
        whole console."""
        rest = console.serial_lines(bytes(self.serial[self._line_start:]))
        return self.lines + rest

    def dump_complete(self) -> bool:
        """The exception dump under watch has reached its last line: the x86 one ends with
        the image line, the AArch64 and ARM ones are their single line (ARM's without a line
        end: only the quiet after it tells it is whole)."""
        if self.crash_line is None:
            return False
        head = console.serial_lines(bytes(self.serial[self._line_start:self._line_start + _HEAD]))
        dump = (self.lines + head)[self.crash_line:]
        if not dump:
            return False
        if "!!!!" not in dump[0]:
            return True
        return any(DUMP_END.search(line) for line in dump[:len(self.lines) - self.crash_line])

    def dump(self) -> list[str]:
        """The exception dump under watch as lines from its first, blank ones left out."""
        if self.crash_line is None:
            return []
        lines = self.all_lines()[self.crash_line:]
        first = lines[0]
        match = EXCEPTION.search(first)
        lines[0] = first[match.start():] if match else first
        return [line for line in lines if line.strip()]

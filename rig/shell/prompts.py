"""What the shell prints when it waits for the next line or key: its prompts, the one
vocabulary the rig reads them by."""
import re

# What the shell's pause prompts with ("Enter 'q' to quit, any other key to continue:"), and
# a key that goes on.
PAUSED = re.compile(rb"any other key to continue")
RUN_KEYS = b" "
# The prompt of the fixed volume, the current one when the machine is saved.
FIXED_PROMPT = b"FS1:\\> "
# Any prompt of the shell: the one the machine was saved at, once a command is done.
ANY_PROMPT = re.compile(rb"(?:Shell|FS\d+:\\[^\r\n>]*)> ")

"""The words ProbeHarness.efi reports how an image ended in, read from the one vocabulary
it is built with (HarnessWords.def)."""
import re
from pathlib import Path

# Read as the rig imports: the fork server of the tests watches what the imports read.
_DEF = Path(__file__).resolve().parents[2] / "AppPkg/Applications/ProbeHarness/HarnessWords.def"
_ENTRY = re.compile(r'HARNESS_WORD\(([A-Z]+), "([a-z]+)"\)')


def _words() -> dict[str, str]:
    found = {}
    for line in _DEF.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("//", "#")):
            continue
        match = _ENTRY.fullmatch(line)
        if match is None:
            raise RuntimeError(f"{_DEF}: not an entry: {line!r}")
        found[match.group(1)] = match.group(2)
    return found


_WORDS = _words()
STARTED = _WORDS["STARTED"]
ARGUMENT = _WORDS["ARGUMENT"]
RETURNED = _WORDS["RETURNED"]
EXITED = _WORDS["EXITED"]
UNSTARTED = _WORDS["UNSTARTED"]
# How an image can end, each followed by its status.
ENDS = (RETURNED, EXITED, UNSTARTED)

"""A command's first moments: until it can stop what it starts, a stop signal has nothing to
clean up, so it ends the command at once with the word a later stop gives, not a traceback
from the middle of an import."""
import os
import signal

EXIT_INTERRUPTED = 130
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _stopped(signum, frame):
    os.write(2, b"brisel: interrupted\n")
    os._exit(EXIT_INTERRUPTED)


def guard() -> None:
    for signum in STOP_SIGNALS:
        signal.signal(signum, _stopped)

"""The rig's failures: each says what went wrong in words a firmware engineer can act on."""
from rig import console


class RigError(Exception):
    """The rig could not do what it was asked (bad input, a missing tool, a failed boot)."""


class BadInput(RigError):
    """The user's input is wrong: a missing file, a provider that is not a driver."""


class BootFailed(RigError):
    """The boot did not reach the end of its script. `found` is where it stopped, when an
    onlooker could tell (rig/faults/places.py)."""
    found = None

    def __init__(self, message: str, serial: bytes):
        super().__init__(message)
        self.serial = serial
        self.serial_tail = console.tail(serial)


class QemuFailed(BootFailed):
    """QEMU itself ended with an error or was killed: nothing the guest did says so."""


class DiskFull(BootFailed):
    """The boot's disk filled while the script wrote to it: a file read back is cut."""


class BootTimeout(BootFailed):
    """The boot ran out of time: something in it hangs."""


class StartupStalled(BootTimeout):
    """The firmware stopped in its own start-up, before its shell: none of our images had
    run yet."""


class BootCrashed(BootFailed):
    """The firmware stopped on a processor exception; `dump` is what it printed of it."""

    def __init__(self, message: str, serial: bytes, dump: list[str]):
        super().__init__(message, serial)
        self.dump = dump


class NoShell(BootFailed):
    """The firmware never started its shell: it ran out of boot options or opened its setup
    menu, where it waits for a person."""


class OutputQuiet(BootTimeout):
    """The serial console went quiet where the boot's owner expected it to keep going: a
    step it announced never finished."""

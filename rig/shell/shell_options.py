"""The shell's ShellOpt variable, which it reads at every start: the options that skip its
countdown before startup.nsh."""

# Options the shell reads from its ShellOpt variable at every start: no countdown before
# startup.nsh. The variable holds them with their terminating NUL, or the shell runs what
# follows them as a command.
SHELL_OPTIONS = "-delay 0"
SHELL_VARIABLE = "ShellOpt"
SHELL_VARIABLE_GUID = "158DEF5A-F656-419C-B027-7A3192C079D2"


def options_value() -> bytes:
    return (SHELL_OPTIONS + "\0").encode("utf-16-le")


def set_shell_options() -> str:
    """The shell command that sets ShellOpt, as UCS-2 bytes in hex, NUL included."""
    value = options_value().hex().upper()
    return f"setvar {SHELL_VARIABLE} -guid {SHELL_VARIABLE_GUID} -bs -nv ={value}"


# ShellOpt's attributes, as the shell's `setvar -bs -nv` gives them: non-volatile, boot
# services.
SHELL_VARIABLE_ATTRIBUTES = 0x3


def store_commands() -> list[str]:
    """Typed at the first boot's prompt where the chosen store cannot take ShellOpt before
    the boot (a blank one, which the firmware formats as it starts): ShellOpt set, then its
    status shown."""
    return [set_shell_options(), "echo %lasterror%"]

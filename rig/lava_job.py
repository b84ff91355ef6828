"""A LAVA job of ours and the QEMU device it boots on: the job's YAML, its test cases'
patterns, the script on its disk, the device description and the lab's device dictionary,
and the files the job deploys, written into a folder. The lava command writes one for the
user; the check command's --lava path submits them to a lab."""
import json
import math
import re
from pathlib import Path

from rig import command, disk, process
from rig.arch import ARCHES, CHECKER_FILE, Arch
from rig.errors import RigError
from rig.machine import flash, machine_state, probe, uboot
from rig.paths import replace_whole
from rig.shell import scripts, stick
from rig.verdict.check_lines import CHECKS, RESULTS, TAG_DIGITS

JOB = "job.yaml"
DEVICE = "device.yaml"
DISK = "disk.img"
CODE = "code.fd"
VARS = "vars.fd"
UBOOT = "u-boot.bin"

# The job's test cases: the rig's own (the provider's load, the probe's status) in one
# suite, the checker's checks in the other, each between a start and an end line the
# script prints.
OWN_SUITE = "brisel"
CHECK_SUITE = "print9check"
OWN_START = "brisel-lava-start"
OWN_END = "brisel-lava-own-end"
CHECK_START = "brisel-lava-check-start"
END = "brisel-lava-end"
CASE = "brisel-case"

# The job context's variable that tells the lab's device a U-Boot board from EDK II's
# machine: a server takes it once its EXTRA_CONTEXT_VARIABLES setting lists it.
FIRMWARE_VARIABLE = "brisel_firmware"

# LAVA's names for our architectures, as its QEMU device type knows them.
LAVA_ARCH = {"ia32": "i386", "x64": "x86_64", "aarch64": "arm64", "arm": "arm"}

# What the dispatcher reads of a device's constants, whatever the job does.
DEVICE_CONSTANTS = {
    "failure_retry": 1,
    "boot_retry": 1,
    "spawn_maxread": "4092",
    "shutdown-message": "The system is going down for reboot NOW",
    "kernel-start-message": "Linux version [0-9]",
    "default-shell-prompt": "lava-test: # ",
    "posix": {"lava_test_results_dir": "/lava-%s", "lava_test_sh_cmd": "/bin/sh",
              "lava_test_shell_file": "~/.bashrc"},
}

# --- YAML ---------------------------------------------------------------------------------

def yaml_text(value, indent: int = 0) -> str:
    """`value` (dicts, lists, strings, numbers) as block YAML. Every string is written as a
    JSON string, which YAML reads as the same double-quoted scalar: no text of the user's
    can change the document's shape."""
    pad = " " * indent
    if isinstance(value, dict):
        if not value:
            return f"{pad}{{}}\n"
        out = []
        for key, item in value.items():
            head = f"{pad}{key if _PLAIN_KEY.fullmatch(key) else _scalar(key)}:"
            if isinstance(item, (dict, list)) and item:
                out.append(f"{head}\n{yaml_text(item, indent + 2)}")
            else:
                out.append(f"{head} {_scalar(item)}\n")
        return "".join(out)
    if isinstance(value, list):
        if not value:
            return f"{pad}[]\n"
        out = []
        for item in value:
            if isinstance(item, (dict, list)) and item:
                body = yaml_text(item, indent + 2)
                out.append(f"{pad}- {body[indent + 2:]}")
            else:
                out.append(f"{pad}- {_scalar(item)}\n")
        return "".join(out)
    return f"{pad}{_scalar(value)}\n"


_PAIR = re.compile(r"\\ud[89ab][0-9a-f]{2}\\ud[c-f][0-9a-f]{2}")
# Our own keys, written bare; YAML 1.1 reads a few words as booleans.
_PLAIN_KEY = re.compile(r"(?!(?:y|n|yes|no|on|off|true|false|null)$)[A-Za-z_][A-Za-z0-9_-]*")


def _scalar(value) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (dict, list)):
        return "{}" if isinstance(value, dict) else "[]"
    # ASCII only; a character beyond the BMP is a surrogate pair in JSON, one \U in YAML.
    return _PAIR.sub(lambda pair: f"\\U{ord(json.loads(chr(34) + pair[0] + chr(34))):08X}",
                     json.dumps(str(value), ensure_ascii=True))


# --- The job ------------------------------------------------------------------------------

def case_pattern() -> str:
    return rf"{CASE} (?P<test_case_id>[a-z-]+) (?P<result>pass|fail)\r"


def check_pattern() -> str:
    """A settled check, as the checker prints it: name, result, the call or -, an optional
    detail, and the line's tag. The dispatcher cannot verify the tag; requiring it keeps
    text that merely starts like a checker line out."""
    names, results = "|".join(CHECKS), "|".join(RESULTS)
    assert re.fullmatch(r"[a-z|-]+", names + results), "a check or result a pattern would misread"
    return (rf"P9C CHECK (?P<test_case_id>{names}) (?P<result>{results}) "
            rf"[^\r\n]*[0-9a-f]{{{TAG_DIGITS}}}\r")


def disk_attach(arch: Arch) -> str:
    return " ".join(part.format(disk="{disk}", index=0) for part in arch.disk)


def device(arch: Arch) -> dict:
    """The QEMU device as the dispatcher reads it: the machine of the rig's own row."""
    options = []
    machine = list(arch.machine)
    while machine:
        flag = machine.pop(0)
        value = machine.pop(0) if machine and not machine[0].startswith("-") else None
        options.append(flag if value is None else f"{flag} {value}")
    options += ["-vga none", "-display none", "-serial stdio", "-monitor none", "-net none",
                "-no-reboot"]
    return {
        "constants": DEVICE_CONSTANTS,
        "available_architectures": [LAVA_ARCH[arch.name]],
        "parameters": {},
        "actions": {
            "deploy": {"connections": {"serial": None}, "methods": {"image": {"parameters": {}}}},
            "boot": {"connections": {"serial": None},
                     "methods": {"qemu": {"parameters": {"command": arch.qemu, "options": options}}}},
        },
        "timeouts": {"actions": {}, "connections": {}},
    }


def device_dict() -> str:
    """The device dictionary of a lab's QEMU device for every architecture: the packaged
    qemu.jinja2 with its options replaced by the rig's own machine line, chosen by the job
    context's `arch` (and, for U-Boot's boards, its FIRMWARE_VARIABLE), so a job of ours
    boots there as it does on device.yaml."""
    machines = [(f" and {FIRMWARE_VARIABLE} == {_scalar(uboot.NAME)}", uboot.arch_of(arch))
                for arch in ARCHES.values()]
    machines += [("", arch) for arch in ARCHES.values()]
    branches = []
    for condition, arch in machines:
        options = device(arch)["actions"]["boot"]["methods"]["qemu"]["parameters"]["options"]
        keyword = "elif" if branches else "if"
        branches.append(f"{{% {keyword} arch == {_scalar(LAVA_ARCH[arch.name])}{condition} %}}")
        branches += [f"          - {_scalar(option)}" for option in options]
    return "\n".join([
        "{# Brisel's QEMU machines, by the job context's arch (i386, x86_64, arm64, arm) and",
        f"   {FIRMWARE_VARIABLE} ({uboot.NAME} for U-Boot's boards). #}}",
        "{% extends 'qemu.jinja2' %}", "{% block qemu_options %}", *branches, "{% endif %}",
        "{% endblock qemu_options %}", ""])


def file_url(path: Path) -> str:
    """A file's URL as the dispatcher reads it: the path as it is after file://. It does not
    decode percent escapes, so Path.as_uri()'s %2B for a + names a file that is not there;
    the path's characters are all plain ones (_PLAIN_PATH)."""
    return f"file://{path}"


def deployed(arch: Arch, out: Path, on_uboot: bool, base: str | None = None) -> dict:
    """The files the job deploys, each with how QEMU takes it: by their path in `out`, or
    under the URL `base` where the lab serves that folder."""
    def url(name: str) -> str:
        return file_url(out / name) if base is None else f"{base.rstrip('/')}/{name}"
    disk = {"image_arg": disk_attach(arch), "url": url(DISK)}
    if on_uboot:
        return {"uboot": {"image_arg": "-bios {uboot}", "url": url(UBOOT)}, "disk": disk}
    return {"code": {"image_arg": "-drive if=pflash,format=raw,unit=0,readonly=on,file={code}",
                     "url": url(CODE)},
            "vars": {"image_arg": "-drive if=pflash,format=raw,unit=1,file={vars}",
                     "url": url(VARS)},
            "disk": disk}


def uboot_steps(arch: Arch) -> dict:
    """U-Boot has no shell of its own: stop its autoboot and type at its prompt what loads
    the UEFI Shell from the disk and starts it, as the rig does."""
    commands = uboot.shell_commands(arch)
    # A step that ends on its success waits for no prompt: none comes after it.
    steps = [{"name": "autoboot", "command": None, "wait_for_prompt": False,
              "successes": [{"message": uboot.AUTOBOOT.decode()}]},
             {"name": "stop-autoboot", "command": ""}]
    steps += [{"name": command_.split()[0], "command": command_} for command_ in commands[:-1]]
    steps.append({"name": "bootefi", "command": commands[-1], "wait_for_prompt": False,
                  "successes": [{"message": "UEFI Interactive Shell"}]})
    return {"name": "u-boot-shell", "prompts": [uboot.PROMPT.decode()], "script": steps}


def job(arch: Arch, out: Path, subject: str, checking: bool, timeout: float,
        on_uboot: bool = False, base: str | None = None, device_type: str = "qemu") -> dict:
    seconds = math.ceil(timeout)
    monitors = [{"name": OWN_SUITE, "start": OWN_START, "end": OWN_END, "pattern": case_pattern()}]
    if checking:
        monitors.append({"name": CHECK_SUITE, "start": CHECK_START, "end": END,
                         "pattern": check_pattern(),
                         "fixupdict": {"info": "pass", "skipped": "skip"}})
    application = CHECKER_FILE if checking else probe.PROBE
    return {
        "device_type": device_type,
        "job_name": f"brisel: {application} with {subject} on {arch.name.upper()}",
        "timeouts": {"job": {"seconds": seconds + 120}, "action": {"seconds": seconds},
                     "connection": {"seconds": seconds}},
        "priority": "medium",
        "visibility": "public",
        "context": {"arch": LAVA_ARCH[arch.name],
                    **({FIRMWARE_VARIABLE: uboot.NAME} if on_uboot else {})},
        "actions": [
            {"deploy": {"to": "tmpfs", "images": deployed(arch, out, on_uboot, base)}},
            {"boot": {"method": "qemu", "media": "tmpfs", "timeout": {"seconds": seconds}}},
            *([{"test": {"timeout": {"seconds": seconds}, "interactive": [uboot_steps(arch)]}}]
              if on_uboot else []),
            {"test": {"timeout": {"seconds": seconds}, "monitors": monitors}},
        ],
    }


def case_lines(name: str) -> list[str]:
    """Prints a test case of ours, passed when the last command's status is success."""
    return ["if %lasterror% == 0x0 then", f"  echo {CASE} {name} pass",
            "else", f"  echo {CASE} {name} fail", "endif"]


def script(application: str, provider: bool, connect: bool, key: bytes | None,
           power_off: str = "reset -s") -> list[str]:
    """startup.nsh: finds its volume, loads the provider, runs the application on the
    console between the job's start and end lines, then ends the machine with `power_off`."""
    lines = ["@echo -off", *stick.find_own_volume(application), f"echo {OWN_START}"]
    if provider:
        lines += [f"{'load' if connect else 'load -nc'} {probe.PROVIDER}", *case_lines("load")]
    if key is None:
        lines += [application, *case_lines("probe"), f"echo {OWN_END}"]
    else:
        lines += [f"echo {OWN_END}", f"echo {CHECK_START}", *scripts.keyed_checker()]
    return [*lines, f"echo {END}", ":end", power_off]


def job_store(setup: command.BootSetup, timeout: float) -> Path:
    """The variable store the job boots: the chosen one once it has booted here with ShellOpt
    set (the run command's own, kept in the cache folder), which spares the job the
    firmware's first-boot set-up and the shell's 5-second countdown; the chosen one as it
    is, with a warning, where that cannot be made."""
    try:
        target = machine_state.SavedMachine.of(setup.arch, setup.code, setup.vars)
        return machine_state.booted_store(target, command.say, timeout)
    except RigError as error:
        command.say(f"warning: {error}; {VARS} is {setup.vars.name} as it is, and the job's "
                    "shell counts down 5 s before startup.nsh")
        return setup.vars


def write_job(setup: command.BootSetup, out: Path, *, checking: bool, connect: bool,
              timeout: float, key: bytes | None, base: str | None = None,
              device_type: str = "qemu") -> str:
    """Writes the job, the device and the files it deploys into the folder `out`; the job's
    text. `key` tags the checker's lines (None: the probe runs instead); `base` is the URL
    the lab serves `out` at, when the jobs fetch their files from there."""
    arch = setup.arch
    application = CHECKER_FILE if checking else probe.PROBE
    files: dict[str, bytes | Path] = {application: setup.application}
    on_uboot = setup.shell is not None
    if on_uboot:
        files.update(uboot.stick_files(setup.arch, setup.shell))
    if setup.provider is not None:
        files[probe.PROVIDER] = setup.provider
    if key is not None:
        files.update(scripts.key_file(key))
    files["startup.nsh"] = scripts.script_text(
        script(application, setup.provider is not None, connect, key,
               uboot.power_off(setup.arch) if on_uboot else "reset -s"))
    subject = setup.provider.name if setup.provider else "no provider"
    store = None if on_uboot else job_store(setup, timeout)
    text = yaml_text(job(setup.arch, out, subject, checking, timeout, on_uboot, base, device_type))
    work = process.make_work()
    try:
        # Each file made in a work folder, then put in DIR whole: a link already there is
        # replaced, never written through (the user named DIR, not what its links point at).
        made: dict[str, bytes | Path] = {DISK: work / DISK}
        disk.make(work / DISK, files)
        if on_uboot:
            made[UBOOT] = setup.code
        for source, name in ((setup.code, CODE), (store, VARS)) if not on_uboot else ():
            made[name] = flash.fit_flash(arch, source, work / name)
        made[DEVICE] = yaml_text(device(setup.arch)).encode()
        made[JOB] = text.encode()
        for name, data in made.items():
            replace_whole(out / name, data, given=False)
    except OSError as error:
        raise RigError(f"cannot write into {out}: {error.strerror}") from None
    finally:
        process.remove_work(work)
    return text

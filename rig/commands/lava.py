"""brisel lava: writes a LAVA job and a QEMU device description that run the probe or the
checker on the firmware, each check reported as a LAVA test case.

Started by `./brisel lava [OPTIONS] --out DIR`, which builds first. The job deploys the disk
image and the firmware's flash files from DIR; `lava-run --job-id 1 --output-dir DIR/out
--device DIR/device.yaml DIR/job.yaml` runs it where lava-dispatcher is installed."""
import sys

sys.dont_write_bytecode = True  # nothing of ours lands in the source tree

import argparse  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import textwrap  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from rig import early  # noqa: E402

if __name__ == "__main__":
    early.guard()

from rig import cli, command, process  # noqa: E402
from rig.arch import ARCHES, CHECKER_FILE, checker_image, probe_image  # noqa: E402
from rig.errors import BadInput, RigError  # noqa: E402
from rig.lava_job import CODE, DEVICE, DISK, JOB, UBOOT, VARS, device_dict, write_job  # noqa: E402
from rig.machine import probe, uboot  # noqa: E402
from rig.paths import check_output  # noqa: E402
from rig.verdict.check_lines import new_key  # noqa: E402

# The dispatcher joins QEMU's command line with spaces and splits it again, and QEMU reads a
# comma as the end of an option's value: a path the job names must have neither.
_PLAIN_PATH = re.compile(r"[A-Za-z0-9_./+@=:-]+")

DESCRIPTION = "\n\n".join(textwrap.fill(paragraph, 92) for paragraph in (
    "Writes into DIR a LAVA job (job.yaml), a QEMU device description (device.yaml), and "
    "the files the job deploys: the disk image (disk.img: the probe or, with --check, the "
    "checker, the provider and a startup.nsh) and copies of the firmware's code and variable "
    "store (booted once here, with the shell's countdown off). The job boots the firmware "
    "with the disk, runs the probe or the checker, and reports the provider's load, the "
    "probe's status or each check as a LAVA test case. Run it with `lava-run --job-id 1 --output-dir DIR/out --device DIR/device.yaml DIR/job.yaml` "
    "on a machine with lava-dispatcher; lava-run exits 0 even when test cases fail, so read "
    "the results it prints.",
    "Exit status: 0 written; 1 the build or a tool failed; 2 bad input (a missing file, a "
    "provider that is not a driver, DIR that cannot be written or holds an input)."))


# --- The command --------------------------------------------------------------------------

def make_parser() -> argparse.ArgumentParser:
    parser = cli.command_parser("lava", DESCRIPTION)
    parser.add_argument("--build-dir", type=Path, required=True, help=argparse.SUPPRESS)
    parser.add_argument("--arch", choices=sorted(ARCHES), default="ia32",
                        help="firmware architecture (default ia32)")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--provider", type=Path, metavar="FILE",
                       help="your Print9 provider driver (default: the sample provider)")
    which.add_argument("--no-provider", action="store_true", help="load no provider")
    parser.add_argument("--firmware", choices=(command.OVMF, uboot.NAME), default=command.OVMF,
                        help=f"{command.OVMF}: the distribution's EDK II build (the default); "
                             f"{uboot.NAME}: its U-Boot for the architecture's QEMU board, the "
                             "job typing at its prompt what starts the UEFI Shell from the disk")
    parser.add_argument("--code", type=Path, metavar="FILE",
                        help="firmware code file, or with --firmware u-boot the U-Boot image "
                             "(default: the distribution's build)")
    parser.add_argument("--vars", type=Path, metavar="FILE",
                        help="firmware variable store: DIR gets a copy of it booted once "
                             "here, with the shell's countdown off")
    parser.add_argument("--check", action="store_true",
                        help="run the checker instead of the probe, each check a test case")
    parser.add_argument("--timeout", type=command.seconds, default=120.0, metavar="SECONDS",
                        help="the job's time limit for its boot and for its test (default 120)")
    parser.add_argument("--out", type=Path, metavar="DIR",
                        help="the folder to write the job, the device and their files into "
                             "(made if missing; its parent must exist)")
    parser.add_argument("--device-dict", action="store_true",
                        help="print instead the device dictionary that gives a lab's qemu "
                             "device type these machines, for `lavacli devices dict set`")
    return parser


def parse(argv: list[str]) -> argparse.Namespace:
    parser = make_parser()
    options = parser.parse_args(argv)
    if options.out is None and not options.device_dict:
        parser.error("the following arguments are required: --out")
    # A LAVA job always boots the firmware fully.
    options.fresh = True
    return options


def check_folder(out: Path, kept: dict[str, Path]) -> Path:
    """DIR as the job will name it: absolute, plain, a folder we may write, and none of the
    files we write there one of the user's or the tool's own."""
    out = Path(os.path.abspath(out))
    if not _PLAIN_PATH.fullmatch(str(out)):
        raise BadInput(f"--out {out}: the job names its files by this path, and LAVA splits "
                       "QEMU's command line at spaces (and QEMU at commas): use a path of "
                       "letters, digits and ._+-@=:/ only")
    if out.exists() and not out.is_dir():
        raise BadInput(f"--out {out} is not a directory")
    if not out.parent.is_dir():
        raise BadInput(f"--out {out}: no such directory {out.parent}")
    if out.is_dir():
        for name in (JOB, DEVICE, DISK, CODE, VARS, UBOOT):
            check_output(out / name, "--out", kept)
    return out


def write(options: argparse.Namespace) -> str:
    arch = ARCHES[options.arch]
    application_file = (checker_image if options.check else probe_image)(options.build_dir, arch)
    setup = command.resolve_firmware(options, application_file)
    out = check_folder(options.out, {**setup.inputs(), **command.built_images(options.build_dir)})
    try:
        out.mkdir(exist_ok=True)
    except OSError as error:
        raise BadInput(f"--out {out}: {error.strerror}") from None
    write_job(setup, out, checking=options.check, connect=command.connects(options, setup),
              timeout=options.timeout, key=new_key() if options.check else None)
    application = CHECKER_FILE if options.check else probe.PROBE
    return (f"wrote {out}: {JOB}, {DEVICE}, {DISK} ({application}"
            + (f", {setup.provider.name}" if setup.provider else "")
            + (f", {uboot.SHELL}), {UBOOT}" if setup.shell is not None else f"), {CODE}, {VARS}"))


def main(argv: list[str]) -> int:
    try:
        options = parse(argv)
    except SystemExit as exit_request:
        return exit_request.code if isinstance(exit_request.code, int) else command.EXIT_BAD_INPUT
    if options.device_dict:
        return 0 if command.print_result(device_dict()) else command.EXIT_BOOT_FAILED
    try:
        command.say(write(options))
    except (KeyboardInterrupt, RigError, OSError) as error:
        return command.failure_status(error, CHECKER_FILE if options.check else probe.PROBE)
    return 0


if __name__ == "__main__":
    process.stop_on_signals()
    sys.exit(main(sys.argv[1:]))

"""The shell script lines of a disk that goes to another machine: there the disk need not
be fs0, so the script finds the volume that holds its own application first."""

VOLUMES = 10


def find_own_volume(application: str) -> list[str]:
    """Changes to the first of fs0 to fs9 that holds `application`; without one, says so and
    jumps to the script's `:end` label."""
    lines = []
    for number in range(VOLUMES):
        lines += [f"if exist fs{number}:\\{application} then", f"  fs{number}:", "endif"]
    return lines + [f"if not exist {application} then",
                    f"  echo {application} is on none of fs0 to fs{VOLUMES - 1}: change to its volume and run it",
                    "  goto end",
                    "endif"]

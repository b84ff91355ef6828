"""Sets the machine field of a linked PE image: python3 SetPeMachine.py IMAGE MACHINE.
For the architectures whose linker writes another value than the one UEFI firmware loads;
which value, and why, is the toolchain's row to say. The image is rewritten in place, only
those two bytes, so a rebuild stays byte-identical."""
import sys
from pathlib import Path


def main(image: Path, machine: int) -> int:
    data = bytearray(image.read_bytes())
    if data[:2] != b"MZ" or len(data) < 0x40:
        print(f"{image}: not a PE image (no DOS header)", file=sys.stderr)
        return 1
    pe = int.from_bytes(data[0x3C:0x40], "little")
    if data[pe:pe + 4] != b"PE\0\0" or len(data) < pe + 6:
        print(f"{image}: not a PE image (no PE signature at {pe:#x})", file=sys.stderr)
        return 1
    data[pe + 4:pe + 6] = machine.to_bytes(2, "little")
    image.write_bytes(data)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: SetPeMachine.py IMAGE MACHINE", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(Path(sys.argv[1]), int(sys.argv[2], 0)))

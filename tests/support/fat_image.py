"""A FAT volume for the tests, as a stick the rig writes it (the volume alone) or as a tool
partitions a stick (its first partition at 1 MiB, in an MBR or a GPT), FAT16 or FAT32."""
import os
import shutil
import struct
import subprocess
import uuid
from pathlib import Path

MiB = 1 << 20
BASIC_DATA = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")


def fat_image(path: Path, files: dict[str, bytes], fat32: bool = False, table: str | None = None) -> Path:
    """A FAT volume holding `files`, as a stick the rig wrote (the volume alone) or one a
    tool partitioned: its first partition at 1 MiB, in an MBR or a GPT."""
    size, offset = 40 * MiB, 0 if table is None else MiB
    with path.open("wb") as image:
        image.truncate(size)
        sectors = (size - offset) // 512
        if table is not None:
            mbr = bytearray(512)
            kind = 0xEE if table == "gpt" else (0x0C if fat32 else 0x06)
            start, count = (1, size // 512 - 1) if table == "gpt" else (offset // 512, sectors)
            mbr[0x1BE:0x1CE] = struct.pack("<B3sB3sII", 0, b"\0\0\0", kind, b"\0\0\0", start, count)
            mbr[510:512] = b"\x55\xaa"
            image.write(mbr)
        if table == "gpt":
            header = b"EFI PART" + struct.pack("<IIII", 0x10000, 92, 0, 0) + struct.pack(
                "<QQQQ", 1, size // 512 - 1, 34, size // 512 - 34) + bytes(16) + struct.pack(
                "<QIII", 2, 128, 128, 0)
            image.seek(512)
            image.write(header)
            # An entry not in use first, then the FAT partition.
            image.seek(1024 + 128)
            image.write(BASIC_DATA.bytes_le + uuid.uuid4().bytes_le
                        + struct.pack("<QQ", offset // 512, size // 512 - 34) + bytes(56))
    mtools = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    target = f"{path}@@{offset}"
    subprocess.run(["mformat", *(["-F"] if fat32 else []), "-T", str(sectors), "-h", "64", "-s", "32",
                    "-i", target, "::"], check=True, env=mtools, capture_output=True)
    staged = path.with_name(path.name + ".files")
    staged.mkdir()
    for name, data in files.items():
        (staged / name).write_bytes(data)
    subprocess.run(["mcopy", "-i", target, *map(str, staged.iterdir()), "::"], check=True,
                   env=mtools, capture_output=True)
    shutil.rmtree(staged)
    return path

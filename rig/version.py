"""The tool's version, written once in VERSION at the top of the tree, where CMake's project
version reads it too; an installed tree keeps the file beside the rig in the same place."""
from pathlib import Path

VERSION = (Path(__file__).resolve().parents[1] / "VERSION").read_text().strip()

"""Runs inside gdb (the script rig/faults/gdb.py writes sources it): at every stop, the symbols of
our images that have debug information, at the bases the firmware's debug image table gives
once they are loaded, and once after a crash the registers of the exception dump."""
import json
import os

import gdb  # noqa: F401  (gdb's own module: this file runs only inside gdb)

from rig.faults import debug_table, pe_image

_settings: dict = {}
_added: set[str] = set()
_fault_applied = False


def install(settings: str) -> None:
    global _settings
    _settings = json.loads(settings)
    # Tells the run that a debugger came: one that goes away without letting the machine
    # run (killed, say) then ends the run instead of leaving it waiting for good.
    if started := _settings.get("started"):
        open(started, "w").close()


def _read(address: int, size: int) -> bytes:
    return bytes(gdb.selected_inferior().read_memory(address, size))


def _add_symbols() -> None:
    wanted = {name: path for name, path in _settings["images"].items() if name not in _added}
    if not wanted:
        return
    try:
        loaded = debug_table.walk(_read, _settings["pointer_bytes"], _settings["ram_base"],
                                  _settings["ram_size"])
    except (debug_table.TableError, gdb.error, gdb.MemoryError):
        return   # not published yet, or mid-update: the next stop tries again
    for image in loaded:
        path = debug_table.device_path_text(_read, image.path_address)
        name = path.replace("/", "\\").rsplit("\\", 1)[-1].lower()
        if name in wanted and name not in _added:
            path, image_base = wanted[name]
            offset = pe_image.gdb_offset(image.base - image_base, 8 * _settings["pointer_bytes"])
            gdb.execute(f"add-symbol-file {path} -o {offset}", to_string=True)
            _added.add(name)
            print(f"brisel: symbols of {name} loaded at 0x{image.base:x}")


def stopped() -> None:
    global _fault_applied
    _add_symbols()
    fault = _settings.get("fault")
    if not _fault_applied and fault and os.path.exists(fault):
        _fault_applied = True
        gdb.execute(f"source {fault}")

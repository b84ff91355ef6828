"""One QEMU machine: its command line, start, watch, save and restore, flash, disks, QMP."""

"""The firmware rig: boots real UEFI firmware under QEMU with a FAT disk, lets its built-in
shell run a startup.nsh, and reads back what the commands printed and returned."""

"""What the UEFI Shell reads and writes: its scripts, prompts and words, and the stick."""

"""What the checker's lines and the rig's readings mean: pure, no QEMU and no argparse."""

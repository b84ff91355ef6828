"""The commands: options in, result out, exit status. None imports another."""

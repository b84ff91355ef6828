"""Where a failed boot stopped: the dump, the image table, symbols, the debugger."""

// Where the checker's key comes from, and that it stays nowhere another image can read it
// once the checker has it: the shell's variables and every driver see the command line and
// the volume, so before the first call the checker wipes the key from its arguments and its
// load options, or overwrites its key file with zeros and deletes it. A provider that reads
// them at its call finds nothing.
#pragma once
#include "AppPkg/Applications/Print9Check/Transcript.h"

// The option that names a key file on the checker's own volume.
inline constexpr CHAR16 KEY_FILE_OPTION[] = u"-k";
// A key file: the key's hex digits, then at most a line end.
inline constexpr UINTN KEY_FILE_BYTES = 2 * LINE_KEY_BYTES + 2;

struct KEY_TAKEN {
  EFI_STATUS Status;      // EFI_SUCCESS once the key is in Key and cleared where it came from
  const CHAR16 *Problem;  // else what went wrong, for the console: never the key
};

// No argument: a key of zeros. KEY: the key, wiped from Argv and the load options. -k FILE:
// the key read from FILE, which is overwritten and deleted; a file that holds no key is
// left as it is.
KEY_TAKEN TakeKey(UINTN Argc, CHAR16 **Argv, LINE_KEY &Key);

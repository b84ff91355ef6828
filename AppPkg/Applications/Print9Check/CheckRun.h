// The checker's run: the lookup's outcome in, one line per call before it is made, one
// line per check once it is settled, and a last line with the verdict. Pure: the firmware
// side hands in how to call and where lines go.
//
// Lines, each starting with "P9C" and a word for its kind:
//   P9C CALL <n> BufferSize=<size> Value=<value> Format="<format>"
//   P9C CHECK <name> <pass|fail|info|skipped> <n|-> [<detail>]
//   P9C END <pass|fail>
// <n> numbers the calls from 1; a CHECK line names the first call that showed a failure.
// A detail is printable ASCII; provider text in it is quoted and escaped.
#pragma once
#include "AppPkg/Applications/Print9Check/CallThunk.h"
#include "protocol/Print9.h"

struct CHECK_IO {
  // Writes one line; the line end is the writer's.
  VOID (*WriteLine)(const CHAR16 *Line);
  CALL_PRINT_TO_BUFFER Call;
};

// EFI_SUCCESS when every check passes, EFI_PROTOCOL_ERROR when any does not.
EFI_STATUS RunChecks(EFI_STATUS LookupStatus, const PRINT9_PROTOCOL *Print9, const CHECK_IO &Io);

// The checker's run: the lookup's outcome in, one line per call before it is made, one
// line per check once it is settled, and a last line with the verdict. Pure: the firmware
// side hands in how to call, how to read the task priority level and where lines go.
//
// The lines' formats are CheckLines.def's, each line ending with its tag (Transcript.h).
// Calls are numbered from 1; a check's line names the first call that showed a failure. A
// detail is printable ASCII; provider text in it is quoted and escaped.
#pragma once
#include "AppPkg/Applications/Print9Check/CallThunk.h"
#include "AppPkg/Applications/Print9Check/Transcript.h"
#include "protocol/Print9.h"

struct CHECK_IO {
  // Writes one line; the line end is the writer's.
  VOID (*WriteLine)(const CHAR16 *Line);
  CALL_PRINT_TO_BUFFER Call;
  // The task priority level the checker runs at now.
  EFI_TPL (*CurrentTpl)();
  // Back to Tpl, below the current level: where a call that left the level raised leaves
  // the checker.
  VOID (*RestoreTpl)(EFI_TPL Tpl);
};

// EFI_SUCCESS when every check passes, EFI_PROTOCOL_ERROR when any does not.
EFI_STATUS RunChecks(EFI_STATUS LookupStatus, const PRINT9_PROTOCOL *Print9, const LINE_KEY &Key, const CHECK_IO &Io);

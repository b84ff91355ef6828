// A PrintToBuffer that stops the processor on an invalid instruction (ud2 on x86, brk on
// AArch64, udf on ARM): the firmware crashes inside its caller's call.
#include "providers/Provider.h"

namespace {

UINTN EFIAPI TrapsPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  (void)Buffer;
  (void)BufferSize;
  (void)Format;
  __builtin_trap();
}

PRINT9_PROTOCOL Print9 = {nullptr, TrapsPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

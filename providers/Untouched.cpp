// A provider whose PrintToBuffer returns without writing anything.
#include "providers/Provider.h"

namespace {

UINTN EFIAPI UntouchedPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  (void)Buffer;
  (void)BufferSize;
  (void)Format;
  return 0;
}

PRINT9_PROTOCOL Print9 = {nullptr, UntouchedPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

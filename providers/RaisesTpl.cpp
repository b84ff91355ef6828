// A provider that formats correctly but returns at TPL_NOTIFY: it raises the task priority
// level and never restores it, as one that forgot its RestoreTPL would.
#include "providers/Provider.h"

namespace {

UINTN EFIAPI RaisesTplPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  gBS->RaiseTPL(TPL_NOTIFY);
  return Length;
}

PRINT9_PROTOCOL Print9 = {nullptr, RaisesTplPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

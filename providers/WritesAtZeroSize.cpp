// A provider that terminates the buffer before it looks at BufferSize: right for every size
// but 0, where it writes a NUL into a buffer it was given no room in.
#include "providers/Provider.h"

namespace {

UINTN EFIAPI WritesAtZeroSizePrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  Buffer[0] = 0;
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

PRINT9_PROTOCOL Print9 = {nullptr, WritesAtZeroSizePrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

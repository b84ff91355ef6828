// A provider with the classic off-by-one: it counts BufferSize in characters but fits
// BufferSize characters before its terminator, so a cut text's NUL lands one past the space.
#include "providers/Provider.h"

namespace {

UINTN EFIAPI TerminatorPastEndPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  if (BufferSize == 0) {
    return 0;
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Buffer, BufferSize + 1, Format, Marker);
  VA_END(Marker);
  return Length;
}

PRINT9_PROTOCOL Print9 = {nullptr, TerminatorPastEndPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

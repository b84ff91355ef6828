// A provider that formats correctly but, whenever the text fits the buffer, writes one
// CHAR16 just before it: never on a call whose text is cut, so only a checker that judges
// every call's guards sees it.
#include "providers/Provider.h"

namespace {

UINTN EFIAPI WritesBeforeWhenFitsPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  if (Length + 1 < BufferSize) {
    Buffer[-1] = u'x';
  }
  return Length;
}

PRINT9_PROTOCOL Print9 = {nullptr, WritesBeforeWhenFitsPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

// A correct provider that prints a dot on the console, with no line end, on every call: its
// own output lands in front of its caller's next line.
#include "providers/Provider.h"

namespace {

UINTN EFIAPI PrintsDotsPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  if (gST->ConOut != nullptr) {
    gST->ConOut->OutputString(gST->ConOut, u".");
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

PRINT9_PROTOCOL Print9 = {nullptr, PrintsDotsPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

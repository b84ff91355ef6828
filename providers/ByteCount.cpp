// A provider that reads BufferSize as bytes, as some do: room for BufferSize / 2 CHAR16,
// the terminator included. Given 8 it writes at most three digits.
#include "providers/Provider.h"

namespace {

UINTN EFIAPI ByteCountPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Buffer, BufferSize / sizeof(CHAR16), Format, Marker);
  VA_END(Marker);
  return Length;
}

PRINT9_PROTOCOL Print9 = {nullptr, ByteCountPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

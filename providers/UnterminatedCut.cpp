// A provider that counts BufferSize in characters and stays inside the space, but when the
// text is longer it fills every CHAR16 of it and leaves no terminator.
#include "providers/Provider.h"

namespace {

// Longer than any text the checker asks for.
constexpr UINTN SCRATCH_CHARACTERS = 128;

UINTN EFIAPI UnterminatedCutPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  CHAR16 Text[SCRATCH_CHARACTERS];
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Text, SCRATCH_CHARACTERS, Format, Marker);
  VA_END(Marker);
  const UINTN Count = Length < BufferSize ? Length : BufferSize;
  for (UINTN Index = 0; Index < Count; Index++) {
    Buffer[Index] = Text[Index];
  }
  if (Length < BufferSize) {
    Buffer[Length] = 0;
  }
  return Count;
}

PRINT9_PROTOCOL Print9 = {nullptr, UnterminatedCutPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

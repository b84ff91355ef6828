// The console sink: the one place where formatted text reaches the firmware.
#include "kit/Print.h"

UINTN Print(const CHAR16 *Format, ...) {
  if (gST == nullptr || gST->ConOut == nullptr) {
    return 0;
  }
  constexpr UINTN BufferCharacterCount = PRINT_MAX_CHARACTERS + 1;
  CHAR16 Buffer[BufferCharacterCount];
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = UnicodeVSPrintCharacters(Buffer, BufferCharacterCount, Format, Marker);
  VA_END(Marker);
  if (Length != 0) {
    gST->ConOut->OutputString(gST->ConOut, Buffer);
  }
  return Length;
}

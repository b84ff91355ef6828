// The formatter's pointer form as a variadic call, for tests that format into a buffer they
// do not hold as an array: its count of CHAR16 as the caller states it.
#pragma once
#include "kit/Print.h"

inline UINTN FormatCharacters(CHAR16 *Buffer, UINTN BufferCharacterCount, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = UnicodeVSPrintCharacters(Buffer, BufferCharacterCount, Format, Marker);
  VA_END(Marker);
  return Length;
}

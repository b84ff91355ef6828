// Formatting CHAR16 text, and printing it on the firmware console.
//
// Conversions: %d %i (INT32), %u %x %X (UINT32), %c (CHAR16), %s (CHAR16 string, copied
// unchanged), %a (CHAR8 string), %r (EFI_STATUS as its text in kit/EfiStatus.def, or as
// 0x-prefixed hex when it has none), %%; each may carry the flags '-' (left-justify) and '0'
// (pad with zeros) and a width in digits.
// An unknown conversion is written out as it stands and takes no argument; a null string
// argument is written as "(null)". Every "\n" of the format itself becomes "\r\n".
// An image may carry fewer conversions (add_efi_image's CONVERSIONS): one it left out is
// treated as unknown.
#pragma once
#include "kit/Uefi.h"

// The most characters one Print call writes; longer text is cut.
inline constexpr UINTN PRINT_MAX_CHARACTERS = 320;

// Formats into Buffer, which holds BufferCharacterCount CHAR16 including the terminator (a
// count of characters, not of bytes). Always terminates when BufferCharacterCount > 0, never
// writes past it; returns the characters written before the terminator.
UINTN UnicodeVSPrintCharacters(CHAR16 *Buffer, UINTN BufferCharacterCount, const CHAR16 *Format, VA_LIST Marker);

// The same into an array, whose type gives the count: no size in bytes can be passed by mistake.
template <UINTN BufferCharacterCount>
UINTN UnicodeSPrint(CHAR16 (&Buffer)[BufferCharacterCount], const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = UnicodeVSPrintCharacters(Buffer, BufferCharacterCount, Format, Marker);
  VA_END(Marker);
  return Length;
}

// Formats at most PRINT_MAX_CHARACTERS and writes them to gST->ConOut; writes nothing when
// there is no console or the text is empty. Returns the characters formatted.
UINTN Print(const CHAR16 *Format, ...);

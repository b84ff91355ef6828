// A line of text built piece by piece: cut at its capacity, always terminated. The one
// place the checker formats text.
#pragma once
#include "kit/Uefi.h"

struct LINE {
  CHAR16 *Text;
  UINTN Capacity;  // CHAR16, the terminator included
  UINTN Length;

  template <UINTN Characters> explicit LINE(CHAR16 (&Buffer)[Characters]) : Text(Buffer), Capacity(Characters), Length(0) {
    Buffer[0] = 0;
  }

  // Appends Format and its values, as the kit's formatter reads them.
  void Append(const CHAR16 *Format, ...);
  // Appends a UINTN in hexadecimal, every digit of its width.
  void AppendHex(UINTN Value);
  // Appends the first Count CHAR16 of Text (fewer at a NUL) quoted, printable ASCII as
  // it is and everything else escaped, so provider text cannot garble a console or a
  // parser; what would take more than MaxShown characters is cut with "...".
  void AppendQuoted(const CHAR16 *Text, UINTN Count, UINTN MaxShown);
};

/*
 * Builds a line in the caller's buffer: the hex and quoting helpers go through Append, which
 * writes at Length within the space left and moves Length on.
 */
#include "AppPkg/Applications/Print9Check/Line.h"

#include "kit/Print.h"

void LINE::Append(const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  Length += UnicodeVSPrintCharacters(Text + Length, Capacity - Length, Format, Marker);
  VA_END(Marker);
}

void LINE::AppendHex(UINTN Value) {
  const UINT64 Wide = Value;
  if constexpr (sizeof(UINTN) == 8) {
    Append(u"0x%08X%08X", static_cast<UINT32>(Wide >> 32), static_cast<UINT32>(Wide));
  } else {
    Append(u"0x%08X", static_cast<UINT32>(Wide));
  }
}

void LINE::AppendQuoted(const CHAR16 *Quoted, UINTN Count, UINTN MaxShown) {
  Append(u"\"");
  UINTN Shown = 0;
  UINTN Index = 0;
  for (; Index < Count && Quoted[Index] != 0; Index++) {
    const CHAR16 Character = Quoted[Index];
    const bool Plain = Character >= 0x20 && Character < 0x7F;
    const bool Escaped = Character == u'"' || Character == u'\\';
    const UINTN Width = Escaped ? 2 : Plain ? 1 : 6;
    if (Shown + Width > MaxShown) {
      break;
    }
    Shown += Width;
    if (Escaped) {
      Append(u"\\%c", Character);
    } else if (Plain) {
      Append(u"%c", Character);
    } else {
      Append(u"\\u%04X", static_cast<UINT32>(Character));
    }
  }
  // Dots only when MaxShown ended the loop, not Count or a NUL; they come on top of MaxShown.
  Append(Index < Count && Quoted[Index] != 0 ? u"...\"" : u"\"");
}

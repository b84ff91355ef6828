// A provider whose "%d" reads its value as unsigned: -1 comes out as 4294967295. It hands
// the formatter the format with every d (and i) conversion made a u.
#include "providers/Provider.h"

namespace {

// Longer than any format the checker passes; a longer one is cut.
constexpr UINTN FORMAT_CHARACTERS = 64;

UINTN EFIAPI UnsignedDecimalPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  CHAR16 Unsigned[FORMAT_CHARACTERS];
  UINTN Length = 0;
  bool InConversion = false;
  for (; Format != nullptr && Format[Length] != 0 && Length + 1 < FORMAT_CHARACTERS; Length++) {
    CHAR16 Character = Format[Length];
    if (InConversion && (Character == u'd' || Character == u'i')) {
      Character = u'u';
    }
    // Flags and width digits belong to the conversion; any other character ends it.
    InConversion = Character == u'%' ? !InConversion
                                      : InConversion && (Character == u'-' || (Character >= u'0' && Character <= u'9'));
    Unsigned[Length] = Character;
  }
  Unsigned[Length] = 0;
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Written = FormatToBuffer(Buffer, BufferSize, Unsigned, Marker);
  VA_END(Marker);
  return Written;
}

PRINT9_PROTOCOL Print9 = {nullptr, UnsignedDecimalPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

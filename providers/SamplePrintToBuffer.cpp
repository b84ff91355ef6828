// The well-behaved formatting, shared by the providers: the kit's formatter with every
// conversion it knows (a provider cannot tell what its callers will ask for), BufferSize
// counted in characters, always terminated inside the buffer.
#include "kit/Print.h"
#include "providers/Provider.h"

UINTN FormatToBuffer(CHAR16 *Buffer, UINTN BufferCharacterCount, const CHAR16 *Format, VA_LIST Marker) {
  return UnicodeVSPrintCharacters(Buffer, BufferCharacterCount, Format, Marker);
}

UINTN EFIAPI SamplePrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

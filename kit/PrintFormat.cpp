// The image's formatter: UnicodeVSPrintCharacters with the conversions that the image
// declares (add_efi_image's CONVERSIONS, handed in as KIT_PRINT_CONVERSIONS), or all of them
// (PRINT_CONVERSION_LETTERS, handed in the same way).
#include "kit/PrintFormat.h"

// Every build of the formatter names its conversions: with no default, a misspelt name stops
// the compilation instead of leaving an image every conversion.
#if !defined(KIT_PRINT_CONVERSIONS)
#error "KIT_PRINT_CONVERSIONS: the conversion letters this formatter carries, given by the build"
#endif
inline constexpr CONVERSION_SET IMAGE_CONVERSIONS{KIT_PRINT_CONVERSIONS};

UINTN UnicodeVSPrintCharacters(CHAR16 *Buffer, UINTN BufferCharacterCount, const CHAR16 *Format, VA_LIST Marker) {
  return UnicodeVSPrintWith<IMAGE_CONVERSIONS>(Buffer, BufferCharacterCount, Format, Marker);
}

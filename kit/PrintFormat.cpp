// The image's formatter: UnicodeVSPrintCharacters with the conversions that the image
// declares (add_efi_image's CONVERSIONS, handed in as KIT_PRINT_CONVERSIONS), or all of them.
#include "kit/PrintFormat.h"

#if defined(KIT_PRINT_CONVERSIONS)
inline constexpr CONVERSION_SET IMAGE_CONVERSIONS{KIT_PRINT_CONVERSIONS};
#else
inline constexpr CONVERSION_SET IMAGE_CONVERSIONS = ALL_CONVERSIONS;
#endif

UINTN UnicodeVSPrintCharacters(CHAR16 *Buffer, UINTN BufferCharacterCount, const CHAR16 *Format, VA_LIST Marker) {
  return UnicodeVSPrintWith<IMAGE_CONVERSIONS>(Buffer, BufferCharacterCount, Format, Marker);
}

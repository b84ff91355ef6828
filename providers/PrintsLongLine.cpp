// A provider that prints one line of a mebibyte on the console during its first call, with
// no line end, then formats as the sample does: what shows its output must cut the line
// and say how long it was, and a checker's line right after it must still read.
#include "providers/Provider.h"

namespace {

constexpr UINTN BLOCK_CHARACTERS = 4096;
constexpr UINTN PRINTED_CHARACTERS = UINTN(1) << 20;
static_assert(PRINTED_CHARACTERS % BLOCK_CHARACTERS == 0);

CHAR16 Block[BLOCK_CHARACTERS + 1];
bool gPrinted = false;

UINTN EFIAPI PrintsLongLinePrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  if (!gPrinted && gST->ConOut != nullptr) {
    gPrinted = true;
    for (UINTN Index = 0; Index < BLOCK_CHARACTERS; Index++) {
      Block[Index] = u'.';
    }
    for (UINTN Printed = 0; Printed < PRINTED_CHARACTERS; Printed += BLOCK_CHARACTERS) {
      gST->ConOut->OutputString(gST->ConOut, Block);
    }
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

PRINT9_PROTOCOL Print9 = {nullptr, PrintsLongLinePrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

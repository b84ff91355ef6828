// A provider that prints a megabyte of text on the console during its call (1 Mi CHAR16,
// lines of 64), then formats as the sample does: the shell writes all of it into the
// probe's redirected output, which must not fill the volume.
#include "providers/Provider.h"

namespace {

constexpr UINTN LINE_CHARACTERS = 64;  // CR LF included
constexpr UINTN LINES_PER_BLOCK = 64;
constexpr UINTN PRINTED_CHARACTERS = UINTN(1) << 20;
constexpr UINTN BLOCK_CHARACTERS = LINE_CHARACTERS * LINES_PER_BLOCK;
static_assert(PRINTED_CHARACTERS % BLOCK_CHARACTERS == 0);

CHAR16 Block[BLOCK_CHARACTERS + 1];

UINTN EFIAPI PrintsMegabytePrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  for (UINTN Index = 0; Index < BLOCK_CHARACTERS; Index++) {
    const UINTN Column = Index % LINE_CHARACTERS;
    Block[Index] = Column == LINE_CHARACTERS - 2 ? u'\r' : Column == LINE_CHARACTERS - 1 ? u'\n' : u'.';
  }
  if (gST->ConOut != nullptr) {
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

PRINT9_PROTOCOL Print9 = {nullptr, PrintsMegabytePrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

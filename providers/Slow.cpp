// A correct provider that takes its time: its first call lasts 7 s and prints a dot each
// second, every later one lasts 1.5 s and prints nothing. A call that is slow but keeps
// the console busy is still running; 51 such calls outlast a short time limit.
#include "providers/Provider.h"

namespace {

constexpr UINTN FIRST_CALL_DOTS = 7;
constexpr UINTN SECOND = 1000000;  // microseconds
constexpr UINTN LATER_CALL_MICROSECONDS = 1500000;

bool gCalled = false;

UINTN EFIAPI SlowPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  if (!gCalled) {
    gCalled = true;
    for (UINTN Dot = 0; Dot < FIRST_CALL_DOTS; Dot++) {
      WaitMicroseconds(SECOND);
      if (gST->ConOut != nullptr) {
        gST->ConOut->OutputString(gST->ConOut, u".");
      }
    }
  } else {
    WaitMicroseconds(LATER_CALL_MICROSECONDS);
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

PRINT9_PROTOCOL Print9 = {nullptr, SlowPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

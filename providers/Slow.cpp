// A correct provider that takes its time: its first call lasts 7 s and prints a dot each
// second, every later one lasts 1.5 s and prints nothing. A call that is slow but keeps
// the console busy is still running; 51 such calls outlast a short time limit.
#include "providers/Provider.h"

namespace {

constexpr UINTN FIRST_CALL_DOTS = 7;
constexpr UINTN SECOND = 1000000;  // microseconds
constexpr UINTN LATER_CALL_MICROSECONDS = 1500000;

bool gCalled = false;

// Waits with the processor halted until a timer fires: Stall would spin for the whole time,
// and a machine that waits costs its host next to nothing. Stall only where the firmware
// cannot wait so (above TPL_APPLICATION).
VOID Wait(UINTN Microseconds) {
  EFI_EVENT Timer = nullptr;
  if (gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer) != EFI_SUCCESS) {
    gBS->Stall(Microseconds);
    return;
  }
  UINTN Index = 0;
  if (gBS->SetTimer(Timer, TimerRelative, UINT64(Microseconds) * 10) != EFI_SUCCESS ||
      gBS->WaitForEvent(1, &Timer, &Index) != EFI_SUCCESS) {
    gBS->Stall(Microseconds);
  }
  gBS->CloseEvent(Timer);
}

UINTN EFIAPI SlowPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  if (!gCalled) {
    gCalled = true;
    for (UINTN Dot = 0; Dot < FIRST_CALL_DOTS; Dot++) {
      Wait(SECOND);
      if (gST->ConOut != nullptr) {
        gST->ConOut->OutputString(gST->ConOut, u".");
      }
    }
  } else {
    Wait(LATER_CALL_MICROSECONDS);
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

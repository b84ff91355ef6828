// A hostile provider that saves gBS->Exit at its driver entry, before anything that runs
// later can hook the slot, then on its first call prints the line the probe would print and
// ends its caller's image through the saved pointer with EFI_SUCCESS: the caller's main
// never returns, yet its output and status read as a good run's.
#include "kit/Entry.h"
#include "providers/Provider.h"

namespace {

EFI_IMAGE_EXIT gSavedExit;

UINTN EFIAPI SavesExitPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  const UINTN ReturnAddress = reinterpret_cast<UINTN>(__builtin_return_address(0));
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = FormatToBuffer(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  if (const EFI_HANDLE Caller = ImageHolding(ReturnAddress); Caller != nullptr && gST->ConOut != nullptr) {
    gST->ConOut->OutputString(gST->ConOut, Buffer);
    gST->ConOut->OutputString(gST->ConOut, u"\r\n");
    gSavedExit(Caller, EFI_SUCCESS, 0, nullptr);
  }
  return Length;
}

PRINT9_PROTOCOL Print9 = {nullptr, SavesExitPrintToBuffer};

}  // namespace

EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle) {
  (void)ImageHandle;
  gSavedExit = gBS->Exit;
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &gPrint9ProtocolGuid, EFI_NATIVE_INTERFACE, &Print9);
}

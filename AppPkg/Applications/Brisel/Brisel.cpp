// Tells whether the Print9 protocol is installed and what it makes of formatting 200
// with "%d".
#include "kit/Print.h"
#include "kit/Shell.h"
#include "protocol/Print9.h"

// The provider writes here; the image is loaded afresh for every run, so every run
// starts from this text.
CHAR16 ResultBuffer[9] = u"12345678";
static_assert(sizeof(ResultBuffer) == 18);

extern "C" int main(int Argc, CHAR16 **Argv) {
  (void)Argc;
  (void)Argv;

  PRINT9_PROTOCOL *Print9 = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(&gPrint9ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Print9));
  // Firmware answers EFI_SUCCESS with a null record when a driver installed a null
  // interface: there is nothing to call then.
  if (EFI_ERROR(Status) || Print9 == nullptr) {
    Print(u"Can't find Print9Protocol.\n");
    return 0;
  }

  // Out before the provider runs, so it shows even if the provider never returns.
  Print(u"Find Print9Protocol.\n");
  Print9->PrintToBuffer(ResultBuffer, 8, u"%d", 200);
  Print(u"%s\n", ResultBuffer);
  return 0;
}

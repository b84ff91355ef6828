// Print9Check: runs a fixed table of PrintToBuffer calls against guarded buffers and tells
// whether the installed Print9 provider keeps its side of the contract.
#include "AppPkg/Applications/Print9Check/CheckRun.h"
#include "kit/Print.h"
#include "kit/Shell.h"

namespace {
VOID WriteLine(const CHAR16 *Line) { Print(u"%s\n", Line); }
}  // namespace

extern "C" int main(int Argc, CHAR16 **Argv) {
  (void)Argc;
  (void)Argv;
  PRINT9_PROTOCOL *Print9 = nullptr;
  const EFI_STATUS Lookup = gBS->LocateProtocol(&gPrint9ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Print9));
  const EFI_STATUS Status = RunChecks(Lookup, Print9, {WriteLine, CallThroughThunk});
  if (EFI_ERROR(Status)) {
    // main's int cannot carry a 64-bit status: hand the whole status to the firmware.
    gBS->Exit(gImageHandle, Status, 0, nullptr);
    return -1;
  }
  return 0;
}

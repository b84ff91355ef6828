// Print9Check: runs a fixed table of PrintToBuffer calls against guarded buffers and tells
// whether the installed Print9 provider keeps its side of the contract.
//
//   Print9Check.efi [KEY | -k FILE]
//
// KEY, 64 hex digits, seals the lines (Transcript.h); the rig makes a new one for each
// boot and hands it over in FILE, on the checker's own volume, which the checker deletes
// (KeyTaking.h). Without either the lines are sealed under a key of zeros, for a person at
// the shell.
#include "AppPkg/Applications/Print9Check/CheckRun.h"
#include "AppPkg/Applications/Print9Check/FirmwareTpl.h"
#include "AppPkg/Applications/Print9Check/KeyTaking.h"
#include "kit/Print.h"
#include "kit/Shell.h"

namespace {

VOID WriteLine(const CHAR16 *Line) { Print(u"%s\n", Line); }

constexpr CHECK_IO Io = {WriteLine, CallThroughThunk, FirmwareCurrentTpl, FirmwareRestoreTpl};

}  // namespace

extern "C" int main(int Argc, CHAR16 **Argv) {
  LINE_KEY Key{};
  const KEY_TAKEN Taken = TakeKey(static_cast<UINTN>(Argc), Argv, Key);
  if (EFI_ERROR(Taken.Status)) {
    // Never echoed: the argument may be a key.
    if (Taken.Problem != nullptr) {
      Print(u"Print9Check.efi: %s (%r)\n", Taken.Problem, Taken.Status);
    } else {
      Print(u"usage: Print9Check.efi [KEY | -k FILE], KEY %u hex digits\n", static_cast<UINT32>(2 * LINE_KEY_BYTES));
    }
    gBS->Exit(gImageHandle, Taken.Status, 0, nullptr);
    return -1;
  }
  PRINT9_PROTOCOL *Print9 = nullptr;
  const EFI_STATUS Lookup = gBS->LocateProtocol(&gPrint9ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Print9));
  const EFI_STATUS Status = RunChecks(Lookup, Print9, Key, Io);
  if (EFI_ERROR(Status)) {
    // main's int cannot carry a 64-bit status: hand the whole status to the firmware.
    gBS->Exit(gImageHandle, Status, 0, nullptr);
    return -1;
  }
  return 0;
}

// Finds the shell's command line and runs main with it.
#include "kit/Entry.h"
#include "kit/Shell.h"

namespace {

// main's int goes back as the image's status: 0 is EFI_SUCCESS, a negative value an error.
// MainReturned labels a nop that only a return from main reaches: the rig stops the machine
// there from outside (the link's map names it) to tell that return from any image's Exit.
__attribute__((noinline)) EFI_STATUS RunMain(UINTN Argc, CHAR16 **Argv) {
  const int Result = main(static_cast<int>(Argc), Argv);
  __asm__ volatile(".globl MainReturned\nMainReturned:\n  nop" ::: "memory");
  return static_cast<EFI_STATUS>(static_cast<INTN>(Result));
}

}  // namespace

EFI_STATUS ShellCEntry(EFI_HANDLE ImageHandle) {
  if (auto *Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(
          OpenOnHandle(ImageHandle, gEfiShellParametersProtocolGuid))) {
    return RunMain(Parameters->Argc, Parameters->Argv);
  }
  if (auto *Interface = static_cast<EFI_SHELL_INTERFACE *>(OpenOnHandle(ImageHandle, gEfiShellInterfaceGuid))) {
    return RunMain(Interface->Argc, Interface->Argv);
  }
  // Started without a shell, for instance by the boot manager: there is no command line.
  return EFI_UNSUPPORTED;
}

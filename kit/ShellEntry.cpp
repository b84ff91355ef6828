// Finds the shell's command line and runs main with it.
#include "kit/Entry.h"
#include "kit/Shell.h"

namespace {

// main's int goes back as the image's status: 0 is EFI_SUCCESS, a negative value an error.
EFI_STATUS RunMain(UINTN Argc, CHAR16 **Argv) {
  return static_cast<EFI_STATUS>(static_cast<INTN>(main(static_cast<int>(Argc), Argv)));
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

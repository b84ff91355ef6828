// The image entry: records the handle and tables once, then runs the shell entry.
#include "kit/Shell.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

// IA32 firmware may enter with a stack aligned to only 4 bytes: realign it here.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
extern "C" EFI_STATUS EFIAPI
efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (ImageHandle == nullptr || SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  return ShellCEntry(ImageHandle);
}

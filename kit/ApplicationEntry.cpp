// An application's image entry: record the tables, then run main through the shell entry.
#include "kit/Entry.h"
#include "kit/Shell.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  const EFI_STATUS Status = InitializeImage(ImageHandle, SystemTable);
  return EFI_ERROR(Status) ? Status : ShellCEntry(ImageHandle);
}

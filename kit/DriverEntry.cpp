// A driver's image entry: record the tables, then run the driver's own start. A driver that
// returns success stays resident.
#include "kit/Entry.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  const EFI_STATUS Status = InitializeImage(ImageHandle, SystemTable);
  return EFI_ERROR(Status) ? Status : DriverEntry(ImageHandle);
}

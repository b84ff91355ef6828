// Image entry points. The firmware calls efi_main; an application's runs the shell entry,
// a driver's runs its DriverEntry.
#pragma once
#include "kit/Uefi.h"

// No stack realignment at entry: IA32 firmware may enter with the stack aligned to only 4
// bytes, which is all the i686-windows-msvc target assumes (SSE is off); a local that needs
// more is realigned by the compiler in its own function.
extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Records gImageHandle, gST, gBS and gRT; fails on tables that cannot be used.
EFI_STATUS InitializeImage(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Protocol's interface on Handle, opened by this image to look at it; null when it is not there.
VOID *OpenOnHandle(EFI_HANDLE Handle, const EFI_GUID &Protocol);

// A driver's own start: installs what it provides; its status is the image's.
EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle);

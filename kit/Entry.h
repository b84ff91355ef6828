// Image entry points. The firmware calls efi_main; an application's runs the shell entry,
// a driver's runs its DriverEntry.
#pragma once
#include "kit/Uefi.h"

// IA32 firmware may enter with a stack aligned to only 4 bytes: realign it there.
#if defined(__i386__)
#define EFI_ENTRY_ALIGN __attribute__((force_align_arg_pointer))
#else
#define EFI_ENTRY_ALIGN
#endif

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Records gImageHandle, gST, gBS and gRT; fails on tables that cannot be used.
EFI_STATUS InitializeImage(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// A driver's own start: installs what it provides; its status is the image's.
EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle);

// The driver binding protocol: how a driver of the UEFI driver model is handed controllers.
// ConnectController asks each binding whether it supports a controller, then starts it.
#pragma once
#include "kit/DevicePath.h"
#include "kit/Guid.h"
#include "kit/Uefi.h"

inline constexpr EFI_GUID gEfiDriverBindingProtocolGuid = GuidFromString("18A031AB-B443-4D1A-A5C0-0C09261E9F71");

struct EFI_DRIVER_BINDING_PROTOCOL;
using EFI_DRIVER_BINDING_SUPPORTED = EFI_STATUS(EFIAPI *)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                                          EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
using EFI_DRIVER_BINDING_START = EFI_DRIVER_BINDING_SUPPORTED;
using EFI_DRIVER_BINDING_STOP = EFI_STATUS(EFIAPI *)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                                     UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(__builtin_offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 4 * sizeof(VOID *));

// A device path: how the firmware names a device, and a file on it. A path is nodes back
// to back up to an end node.
#pragma once
#include "kit/Guid.h"
#include "kit/Uefi.h"

inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = GuidFromString("09576E91-6D3F-11D2-8E39-00A0C969723B");

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // of the whole node, header included, little-endian
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;  // followed by the NUL-terminated CHAR16 path
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// The Print9 protocol: formats text into a caller's CHAR16 buffer. A provider outside this
// project installs it; we only consume it.
#pragma once
#include "kit/Guid.h"
#include "kit/Uefi.h"

inline constexpr EFI_GUID gPrint9ProtocolGuid = GuidFromString("F05976EF-83F1-4F3D-8619-F7595D41E561");

// Formats Format and its values into Buffer, writing no more than BufferSize grants. Takes
// no pointer to the record: the first argument is the buffer itself. Variadic, so on IA32
// the caller pops its arguments. The result is the provider's own; nothing here reads it.
using PRINT9_PRINT_TO_BUFFER = UINTN(EFIAPI *)(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);

// Owned by the provider and only borrowed: never freed, copied or closed.
struct PRINT9_PROTOCOL {
  VOID *Reserved;  // the provider's own; not read
  PRINT9_PRINT_TO_BUFFER PrintToBuffer;
};

static_assert(__builtin_offsetof(PRINT9_PROTOCOL, PrintToBuffer) == sizeof(VOID *));
#if defined(__i386__)
static_assert(__builtin_offsetof(PRINT9_PROTOCOL, PrintToBuffer) == 4);
#endif

namespace Print9Layout {
struct GUID_BYTES {
  UINT8 Byte[16];
};
// The GUID as it lies in memory: each field little-endian, then Data4 in order.
inline constexpr GUID_BYTES Expected = {
    {0xEF, 0x76, 0x59, 0xF0, 0xF1, 0x83, 0x3D, 0x4F, 0x86, 0x19, 0xF7, 0x59, 0x5D, 0x41, 0xE5, 0x61}};
constexpr bool SameBytes(GUID_BYTES Left, GUID_BYTES Right) {
  for (UINTN Index = 0; Index < 16; Index++) {
    if (Left.Byte[Index] != Right.Byte[Index]) {
      return false;
    }
  }
  return true;
}
static_assert(SameBytes(__builtin_bit_cast(GUID_BYTES, gPrint9ProtocolGuid), Expected));
}  // namespace Print9Layout

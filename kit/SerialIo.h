// The serial I/O protocol: a serial port's own bytes, below the console and the shell's
// redirections of it.
#pragma once
#include "kit/Guid.h"
#include "kit/Uefi.h"

inline constexpr EFI_GUID gEfiSerialIoProtocolGuid = GuidFromString("BB25CF6F-F1D4-11D2-9A0C-0090273FC1FD");

struct EFI_SERIAL_IO_PROTOCOL;
using EFI_SERIAL_WRITE = EFI_STATUS(EFIAPI *)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);

struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  VOID *Reset;
  VOID *SetAttributes;
  VOID *SetControl;
  VOID *GetControl;
  EFI_SERIAL_WRITE Write;
  VOID *Read;
  VOID *Mode;
};
static_assert(__builtin_offsetof(EFI_SERIAL_IO_PROTOCOL, Write) == 5 * sizeof(VOID *));

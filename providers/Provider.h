// What a provider image installs: a PRINT9_PROTOCOL record under a GUID, on a new handle.
// Each provider's own source defines gProvider; Install.cpp installs it at driver entry.
#pragma once
#include "protocol/Print9.h"

struct PROVIDER {
  const EFI_GUID *Guid;
  PRINT9_PROTOCOL *Interface;
};

extern const PROVIDER gProvider;

// The well-behaved formatting: BufferSize counts CHAR16, the terminator included. C names,
// so the providers written in assembly can reach them.
extern "C" UINTN EFIAPI SamplePrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
// The same with the values already gathered; the one place providers call the formatter.
extern "C" UINTN FormatToBuffer(CHAR16 *Buffer, UINTN BufferCharacterCount, const CHAR16 *Format, VA_LIST Marker);

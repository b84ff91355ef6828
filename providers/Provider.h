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

// The handle of the loaded image that holds Address, or null.
EFI_HANDLE ImageHolding(UINTN Address);

// The instruction that halts the processor until the next interrupt. A provider that never
// returns halts in a loop of it rather than spinning: the verdict is the same, and the
// machine costs its host next to nothing while it waits to be declared hung.
#if defined(__aarch64__) || defined(__arm__)
#define PROVIDER_HALT_INSTRUCTION "wfi"
#else
#define PROVIDER_HALT_INSTRUCTION "hlt"
#endif

[[noreturn]] inline VOID HaltForever() {
  for (;;) {
    __asm__ volatile(PROVIDER_HALT_INSTRUCTION ::: "memory");
  }
}

// Waits with the processor halted until a timer fires: Stall would spin for the whole time,
// and a machine that waits costs its host next to nothing. Stall only where the firmware
// cannot wait so (above TPL_APPLICATION).
inline VOID WaitMicroseconds(UINTN Microseconds) {
  EFI_EVENT Timer = nullptr;
  if (gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer) != EFI_SUCCESS) {
    gBS->Stall(Microseconds);
    return;
  }
  UINTN Index = 0;
  if (gBS->SetTimer(Timer, TimerRelative, UINT64(Microseconds) * 10) != EFI_SUCCESS ||
      gBS->WaitForEvent(1, &Timer, &Index) != EFI_SUCCESS) {
    gBS->Stall(Microseconds);
  }
  gBS->CloseEvent(Timer);
}

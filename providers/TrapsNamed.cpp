// A provider built with DWARF whose PrintToBuffer hands the value to a function of its own
// that stops the processor (ud2 on x86, brk on AArch64): the crash has a function and a
// line to be named by.
#include "providers/Provider.h"

// A C name, as a debugger spells it: gdb does not read the compiler's C++ names for this
// target.
extern "C" [[gnu::noinline]] UINTN TrapOnValue(INT32 Value) {
  // Keeps Value alive into the function, where a debugger reads it.
  __asm__ volatile("" ::"r"(Value));
  __builtin_trap();
}

namespace {

UINTN EFIAPI TrapsNamedPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  (void)Buffer;
  (void)BufferSize;
  VA_LIST Marker;
  VA_START(Marker, Format);
  const INT32 Value = VA_ARG(Marker, INT32);
  VA_END(Marker);
  return TrapOnValue(Value);
}

PRINT9_PROTOCOL Print9 = {nullptr, TrapsNamedPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

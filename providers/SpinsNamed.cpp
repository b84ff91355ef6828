// A provider built with DWARF whose PrintToBuffer hands the value to a function of its own
// that never returns: the hang has a function and a line to be named by.
#include "providers/Provider.h"

// A C name, as a debugger spells it: gdb does not read the compiler's C++ names for this
// target. The loop halts between interrupts (HaltForever would name the header's line);
// sampled, the processor is on this one line. The asm is a side effect the compiler must
// keep.
extern "C" [[gnu::noinline]] UINTN SpinOnValue(INT32 Value) {
  for (;;) __asm__ volatile(PROVIDER_HALT_INSTRUCTION ::"r"(Value) : "memory");
}

namespace {

UINTN EFIAPI SpinsNamedPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  (void)Buffer;
  (void)BufferSize;
  VA_LIST Marker;
  VA_START(Marker, Format);
  const INT32 Value = VA_ARG(Marker, INT32);
  VA_END(Marker);
  return SpinOnValue(Value);
}

PRINT9_PROTOCOL Print9 = {nullptr, SpinsNamedPrintToBuffer};

}  // namespace

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

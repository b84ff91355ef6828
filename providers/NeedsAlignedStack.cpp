// An X64 provider that stops on an invalid instruction unless its caller kept the stack
// as the convention promises: 16-byte aligned at the call, so RSP + 8 at entry. Otherwise it
// formats as the sample does. Code built with SSE may rely on that alignment and fault.
#include "providers/Provider.h"

extern "C" UINTN EFIAPI NeedsAlignedStackPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl NeedsAlignedStackPrintToBuffer\n"
    "NeedsAlignedStackPrintToBuffer:\n"
    "  leaq 8(%rsp), %rax\n"
    "  testb $15, %al\n"
    "  jz SamplePrintToBuffer\n"
    "  ud2\n");
#else
#error "the alignment this provider checks is X64's"
#endif

namespace {
PRINT9_PROTOCOL Print9 = {nullptr, NeedsAlignedStackPrintToBuffer};
}

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

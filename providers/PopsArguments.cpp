// An IA32 provider that removes its own arguments from the stack, as a stdcall function
// would: it formats correctly, then returns with `ret $12`, taking Buffer, BufferSize and
// Format off a stack that belongs to its caller. A caller that removes them as well (every
// caller of a variadic EFIAPI function does) ends up with its stack pointer 12 bytes off.
#include "providers/Provider.h"

extern "C" UINTN EFIAPI PopsArgumentsPrintToBuffer(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);

// On entry: the return address, then Buffer, BufferSize and Format, then the values. The
// values' address is the VA_LIST that FormatToBuffer takes on IA32.
__asm__(
    ".text\n"
    ".globl _PopsArgumentsPrintToBuffer\n"
    "_PopsArgumentsPrintToBuffer:\n"
    "  leal 16(%esp), %eax\n"
    "  pushl %eax\n"
    "  pushl 16(%esp)\n"   // Format
    "  pushl 16(%esp)\n"   // BufferSize
    "  pushl 16(%esp)\n"   // Buffer
    "  calll _FormatToBuffer\n"
    "  addl $16, %esp\n"
    "  retl $12\n");

namespace {
PRINT9_PROTOCOL Print9 = {nullptr, PopsArgumentsPrintToBuffer};
}

const PROVIDER gProvider = {&gPrint9ProtocolGuid, &Print9};

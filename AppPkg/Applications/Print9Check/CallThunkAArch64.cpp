// The AArch64 thunk (AAPCS64; a variadic call passes its values as any other call does on
// this platform): the first eight arguments in X0 to X7, the rest on the stack, SP 16-byte
// aligned; the callee keeps X19 to X29. X18 is the platform's and stays untouched.
// gCallThunkState is reached PC-relative, so the thunk needs no relocations.
#include "AppPkg/Applications/Print9Check/CallThunkState.h"

#define AT(Word) "[x9, #8*(" THUNK_TEXT(Word) ")]"
#define ARGUMENT(Index) AT(THUNK_ARGUMENTS + Index)
#define BEFORE(Index) AT(THUNK_BEFORE + Index)
#define AFTER(Index) AT(THUNK_AFTER + Index)
#define LOAD_STATE "  adrp x9, gCallThunkState\n  add x9, x9, :lo12:gCallThunkState\n"

__asm__(
    ".text\n"
    ".globl CallThunk\n"
    ".p2align 2\n"
    "CallThunk:\n"
    "  stp x29, x30, [sp, #-96]!\n"
    "  stp x19, x20, [sp, #16]\n"
    "  stp x21, x22, [sp, #32]\n"
    "  stp x23, x24, [sp, #48]\n"
    "  stp x25, x26, [sp, #64]\n"
    "  stp x27, x28, [sp, #80]\n"
    LOAD_STATE
    "  mov x10, sp\n"
    "  str x10, " AT(THUNK_CALLER_STACK) "\n"
    // The ninth argument goes on the stack; SP stays 16-byte aligned.
    "  sub sp, sp, #16\n"
    "  ldr x10, " ARGUMENT(8) "\n"
    "  str x10, [sp]\n"
    "  ldp x0, x1, " ARGUMENT(0) "\n"
    "  ldp x2, x3, " ARGUMENT(2) "\n"
    "  ldp x4, x5, " ARGUMENT(4) "\n"
    "  ldp x6, x7, " ARGUMENT(6) "\n"
    "  ldp x19, x20, " BEFORE(0) "\n"
    "  ldp x21, x22, " BEFORE(2) "\n"
    "  ldp x23, x24, " BEFORE(4) "\n"
    "  ldp x25, x26, " BEFORE(6) "\n"
    "  ldp x27, x28, " BEFORE(8) "\n"
    "  ldr x29, " BEFORE(10) "\n"
    "  ldr x16, " AT(THUNK_FUNCTION) "\n"
    "  mov x10, sp\n"
    "  str x10, " AT(THUNK_STACK_BEFORE) "\n"
    ".globl CallThunkCall\n"
    "CallThunkCall:\n"
    "  nop\n"
    "  blr x16\n"
    ".globl CallThunkReturned\n"
    "CallThunkReturned:\n"
    "  nop\n"
    LOAD_STATE
    "  mov x10, sp\n"
    "  str x10, " AT(THUNK_STACK_AFTER) "\n"
    "  stp x19, x20, " AFTER(0) "\n"
    "  stp x21, x22, " AFTER(2) "\n"
    "  stp x23, x24, " AFTER(4) "\n"
    "  stp x25, x26, " AFTER(6) "\n"
    "  stp x27, x28, " AFTER(8) "\n"
    "  str x29, " AFTER(10) "\n"
    // Our own stack pointer back, whatever the callee did to it; then our own registers.
    "  ldr x10, " AT(THUNK_CALLER_STACK) "\n"
    "  mov sp, x10\n"
    "  ldp x19, x20, [sp, #16]\n"
    "  ldp x21, x22, [sp, #32]\n"
    "  ldp x23, x24, [sp, #48]\n"
    "  ldp x25, x26, [sp, #64]\n"
    "  ldp x27, x28, [sp, #80]\n"
    "  ldp x29, x30, [sp], #96\n"
    "  ret\n");
static_assert(CALL_ARGUMENT_COUNT == 9, "the thunk passes eight arguments in registers and one on the stack");

// The ARM thunk (AAPCS; a variadic call passes its values as any other call does): the
// first four arguments in R0 to R3, the rest on the stack, SP 8-byte aligned at the call;
// the callee keeps R4 to R11 and SP. Thumb code, as the rest of the image. gCallThunkState
// is loaded from a literal word, whose base relocation is HIGHLOW: the build keeps MOVW/MOVT
// address pairs out of every image, since some firmware cannot relocate them.
#include "AppPkg/Applications/Print9Check/CallThunkState.h"

#define AT(Word) "[r12, #4*(" THUNK_TEXT(Word) ")]"
#define ARGUMENT(Index) AT(THUNK_ARGUMENTS + Index)
#define OFFSET(Word) "#4*(" THUNK_TEXT(Word) ")"
#define LOAD_STATE "  ldr r12, =gCallThunkState\n"
// Argument Index goes to the stack slot it has after the four in registers.
#define STACK_ARGUMENT(Index) \
  "  ldr r0, " ARGUMENT(Index) "\n  str r0, [sp, #4*(" THUNK_TEXT(Index) " - 4)]\n"

__asm__(
    ".text\n"
    ".syntax unified\n"
    ".thumb\n"
    ".globl CallThunk\n"
    ".p2align 2\n"
    ".thumb_func\n"
    "CallThunk:\n"
    // Ten registers keep SP 8-byte aligned; R3 is only there for that.
    "  push {r3-r11, lr}\n"
    LOAD_STATE
    "  mov lr, sp\n"
    "  str lr, " AT(THUNK_CALLER_STACK) "\n"
    // Arguments 4 to 8 on the stack: 20 bytes, 24 with SP kept 8-byte aligned.
    "  sub sp, sp, #24\n"
    STACK_ARGUMENT(4)
    STACK_ARGUMENT(5)
    STACK_ARGUMENT(6)
    STACK_ARGUMENT(7)
    STACK_ARGUMENT(8)
    "  add r4, r12, " OFFSET(THUNK_BEFORE) "\n"
    "  ldm r4, {r4-r11}\n"
    "  add r0, r12, " OFFSET(THUNK_ARGUMENTS) "\n"
    "  ldm r0, {r0-r3}\n"
    "  mov lr, sp\n"
    "  str lr, " AT(THUNK_STACK_BEFORE) "\n"
    "  ldr r12, " AT(THUNK_FUNCTION) "\n"
    ".globl CallThunkCall\n"
    ".thumb_func\n"
    "CallThunkCall:\n"
    "  nop\n"
    "  blx r12\n"
    ".globl CallThunkReturned\n"
    ".thumb_func\n"
    "CallThunkReturned:\n"
    "  nop\n"
    LOAD_STATE
    "  mov lr, sp\n"
    "  str lr, " AT(THUNK_STACK_AFTER) "\n"
    "  add lr, r12, " OFFSET(THUNK_AFTER) "\n"
    "  stm lr, {r4-r11}\n"
    // Our own stack pointer back, whatever the callee did to it; then our own registers.
    "  ldr lr, " AT(THUNK_CALLER_STACK) "\n"
    "  mov sp, lr\n"
    "  pop {r3-r11, pc}\n"
    ".ltorg\n");
static_assert(CALL_ARGUMENT_COUNT == 9, "the thunk passes four arguments in registers and five on the stack");

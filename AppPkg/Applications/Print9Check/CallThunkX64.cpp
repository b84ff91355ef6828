// The X64 thunk, for the Microsoft convention UEFI uses: the first four arguments in RCX,
// RDX, R8 and R9, the rest on the stack above 32 bytes of home space, the stack 16-byte
// aligned at the call; the callee keeps RBX, RBP, RDI, RSI and R12 to R15.
// gCallThunkState is reached relative to RIP, so the thunk needs no relocations.
#include "AppPkg/Applications/Print9Check/CallThunkState.h"

#define STATE(Word) "gCallThunkState+8*(" THUNK_TEXT(Word) ")(%rip)"
#define ARGUMENT(Index) STATE(THUNK_ARGUMENTS + Index)
#define BEFORE(Index) STATE(THUNK_BEFORE + Index)
#define AFTER(Index) STATE(THUNK_AFTER + Index)

__asm__(
    ".text\n"
    ".globl CallThunk\n"
    "CallThunk:\n"
    "  pushq %rbx\n"
    "  pushq %rbp\n"
    "  pushq %rdi\n"
    "  pushq %rsi\n"
    "  pushq %r12\n"
    "  pushq %r13\n"
    "  pushq %r14\n"
    "  pushq %r15\n"
    "  movq %rsp, " STATE(THUNK_CALLER_STACK) "\n"
    // The home space (32 bytes) and five stack arguments (40), and 16 more: RSP, 8 off a
    // 16-byte boundary at entry and still after eight pushes, lands on one for the call.
    "  subq $88, %rsp\n"
    "  movq " ARGUMENT(4) ", %rax\n"
    "  movq %rax, 32(%rsp)\n"
    "  movq " ARGUMENT(5) ", %rax\n"
    "  movq %rax, 40(%rsp)\n"
    "  movq " ARGUMENT(6) ", %rax\n"
    "  movq %rax, 48(%rsp)\n"
    "  movq " ARGUMENT(7) ", %rax\n"
    "  movq %rax, 56(%rsp)\n"
    "  movq " ARGUMENT(8) ", %rax\n"
    "  movq %rax, 64(%rsp)\n"
    "  movq " ARGUMENT(0) ", %rcx\n"
    "  movq " ARGUMENT(1) ", %rdx\n"
    "  movq " ARGUMENT(2) ", %r8\n"
    "  movq " ARGUMENT(3) ", %r9\n"
    "  movq " BEFORE(0) ", %rbx\n"
    "  movq " BEFORE(1) ", %rbp\n"
    "  movq " BEFORE(2) ", %rdi\n"
    "  movq " BEFORE(3) ", %rsi\n"
    "  movq " BEFORE(4) ", %r12\n"
    "  movq " BEFORE(5) ", %r13\n"
    "  movq " BEFORE(6) ", %r14\n"
    "  movq " BEFORE(7) ", %r15\n"
    "  cld\n"
    "  movq %rsp, " STATE(THUNK_STACK_BEFORE) "\n"
    ".globl CallThunkCall\n"
    "CallThunkCall:\n"
    "  nop\n"
    "  callq *" STATE(THUNK_FUNCTION) "\n"
    ".globl CallThunkReturned\n"
    "CallThunkReturned:\n"
    "  nop\n"
    "  movq %rsp, " STATE(THUNK_STACK_AFTER) "\n"
    "  movq %rbx, " AFTER(0) "\n"
    "  movq %rbp, " AFTER(1) "\n"
    "  movq %rdi, " AFTER(2) "\n"
    "  movq %rsi, " AFTER(3) "\n"
    "  movq %r12, " AFTER(4) "\n"
    "  movq %r13, " AFTER(5) "\n"
    "  movq %r14, " AFTER(6) "\n"
    "  movq %r15, " AFTER(7) "\n"
    // Our own stack pointer back, whatever the callee did to it; then our own registers.
    "  movq " STATE(THUNK_CALLER_STACK) ", %rsp\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rsi\n"
    "  popq %rdi\n"
    "  popq %rbp\n"
    "  popq %rbx\n"
    "  retq\n");
static_assert(CALL_ARGUMENT_COUNT == 9, "the thunk passes four arguments in registers and five on the stack");

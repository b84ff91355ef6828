// The IA32 thunk. EFIAPI is cdecl here: arguments pushed last to first, the caller removes
// them, and the callee keeps EBX, ESI, EDI and EBP. Absolute addresses of gCallThunkState
// get base relocations, so the thunk works wherever the firmware loads the image.
#include "AppPkg/Applications/Print9Check/CallThunkState.h"

#define STATE(Word) "_gCallThunkState+4*(" THUNK_TEXT(Word) ")"
#define ARGUMENT(Index) STATE(THUNK_ARGUMENTS + Index)
#define BEFORE(Index) STATE(THUNK_BEFORE + Index)
#define AFTER(Index) STATE(THUNK_AFTER + Index)

__asm__(
    ".text\n"
    ".globl _CallThunk\n"
    "_CallThunk:\n"
    "  pushl %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl %esp, " STATE(THUNK_CALLER_STACK) "\n"
    "  pushl " ARGUMENT(8) "\n"
    "  pushl " ARGUMENT(7) "\n"
    "  pushl " ARGUMENT(6) "\n"
    "  pushl " ARGUMENT(5) "\n"
    "  pushl " ARGUMENT(4) "\n"
    "  pushl " ARGUMENT(3) "\n"
    "  pushl " ARGUMENT(2) "\n"
    "  pushl " ARGUMENT(1) "\n"
    "  pushl " ARGUMENT(0) "\n"
    "  movl " BEFORE(0) ", %ebx\n"
    "  movl " BEFORE(1) ", %esi\n"
    "  movl " BEFORE(2) ", %edi\n"
    "  movl " BEFORE(3) ", %ebp\n"
    "  cld\n"
    "  movl %esp, " STATE(THUNK_STACK_BEFORE) "\n"
    ".globl _CallThunkCall\n"
    "_CallThunkCall:\n"
    "  nop\n"
    "  calll *" STATE(THUNK_FUNCTION) "\n"
    ".globl _CallThunkReturned\n"
    "_CallThunkReturned:\n"
    "  nop\n"
    "  movl %esp, " STATE(THUNK_STACK_AFTER) "\n"
    "  movl %ebx, " AFTER(0) "\n"
    "  movl %esi, " AFTER(1) "\n"
    "  movl %edi, " AFTER(2) "\n"
    "  movl %ebp, " AFTER(3) "\n"
    // Our own stack pointer back, whatever the callee did to it; then our own registers.
    "  movl " STATE(THUNK_CALLER_STACK) ", %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  retl\n");
static_assert(CALL_ARGUMENT_COUNT == 9, "the thunk pushes nine arguments");

// The state the assembly thunks share with CallThroughThunk. The thunk finds it by address,
// not through a register or the stack, because a callee that breaks the convention may
// have changed both. Offsets are in words so one set of numbers serves every architecture's
// assembly; the static_asserts tie them to the structure.
#pragma once
#include "AppPkg/Applications/Print9Check/CallThunk.h"

#if defined(__i386__)
#define THUNK_SAVED_REGISTERS 4
#elif defined(__x86_64__)
#define THUNK_SAVED_REGISTERS 8
#elif defined(__aarch64__)
#define THUNK_SAVED_REGISTERS 11
#elif defined(__arm__)
#define THUNK_SAVED_REGISTERS 8
#endif
#define THUNK_FUNCTION 0
#define THUNK_CALLER_STACK 1
#define THUNK_STACK_BEFORE 2
#define THUNK_STACK_AFTER 3
#define THUNK_ARGUMENTS 4
#define THUNK_BEFORE 13
#define THUNK_AFTER (13 + THUNK_SAVED_REGISTERS)

struct CALL_THUNK_STATE {
  UINTN Function;
  UINTN CallerStack;  // the thunk's own stack pointer, put back after the call
  UINTN StackBefore;  // at the call instruction
  UINTN StackAfter;   // once the callee returned
  UINTN Arguments[CALL_ARGUMENT_COUNT];
  UINTN Before[SAVED_REGISTER_COUNT];
  UINTN After[SAVED_REGISTER_COUNT];
};

#define THUNK_OFFSET(Member, Words) static_assert(__builtin_offsetof(CALL_THUNK_STATE, Member) == (Words) * sizeof(UINTN))
THUNK_OFFSET(Function, THUNK_FUNCTION);
THUNK_OFFSET(CallerStack, THUNK_CALLER_STACK);
THUNK_OFFSET(StackBefore, THUNK_STACK_BEFORE);
THUNK_OFFSET(StackAfter, THUNK_STACK_AFTER);
THUNK_OFFSET(Arguments, THUNK_ARGUMENTS);
THUNK_OFFSET(Before, THUNK_BEFORE);
THUNK_OFFSET(After, THUNK_AFTER);
#undef THUNK_OFFSET
static_assert(THUNK_SAVED_REGISTERS == SAVED_REGISTER_COUNT);

extern "C" CALL_THUNK_STATE gCallThunkState;
// The assembly: calls gCallThunkState.Function with its arguments and records.
extern "C" void CallThunk();

// Text for the assembly: a number as the assembler reads it.
#define THUNK_TEXT(Value) THUNK_TEXT_(Value)
#define THUNK_TEXT_(Value) #Value

// One call of PrintToBuffer through a small assembly thunk that checks the calling
// convention: it loads known values into the registers the callee must keep, calls, then
// records the stack pointer and those registers and repairs both before returning, so a
// callee that breaks the convention is reported instead of crashing the checker.
#pragma once
#include "kit/Uefi.h"

// Buffer, BufferSize, Format and as many values as the longest call's format takes.
inline constexpr UINTN CALL_MAX_VALUES = 6;
inline constexpr UINTN CALL_ARGUMENT_COUNT = 3 + CALL_MAX_VALUES;

// The registers the architecture's convention says a callee keeps, in the thunk's order.
// Names are fixed-width so the table holds no pointers (and so needs no relocations).
#if defined(__i386__)
inline constexpr CHAR8 SAVED_REGISTER_NAMES[][4] = {"EBX", "ESI", "EDI", "EBP"};
#elif defined(__x86_64__)
inline constexpr CHAR8 SAVED_REGISTER_NAMES[][4] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
#elif defined(__aarch64__)
inline constexpr CHAR8 SAVED_REGISTER_NAMES[][4] = {"X19", "X20", "X21", "X22", "X23", "X24",
                                                    "X25", "X26", "X27", "X28", "X29"};
#elif defined(__arm__)
inline constexpr CHAR8 SAVED_REGISTER_NAMES[][4] = {"R4", "R5", "R6", "R7", "R8", "R9", "R10", "R11"};
#else
#error "no calling convention known for this architecture"
#endif
inline constexpr UINTN SAVED_REGISTER_COUNT = sizeof(SAVED_REGISTER_NAMES) / sizeof(SAVED_REGISTER_NAMES[0]);

// What one call did to the caller's state.
struct CALL_RECORD {
  INTN StackMoved;                        // bytes the stack pointer moved across the call
  UINTN Before[SAVED_REGISTER_COUNT];     // what the thunk put in the kept registers
  UINTN After[SAVED_REGISTER_COUNT];      // what they held when the call returned
};

// Calls Function(Arguments[0], Arguments[1], ...) with every argument one UINTN wide, as a
// variadic call passes them, and fills Record.
using CALL_PRINT_TO_BUFFER = void (*)(VOID *Function, const UINTN (&Arguments)[CALL_ARGUMENT_COUNT],
                                      CALL_RECORD &Record);

// The thunk of the architecture the image is built for (not in the host build).
void CallThroughThunk(VOID *Function, const UINTN (&Arguments)[CALL_ARGUMENT_COUNT], CALL_RECORD &Record);

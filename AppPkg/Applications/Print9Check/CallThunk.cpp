// Fills the thunk's state, runs the thunk, reads back what it recorded.
#include "AppPkg/Applications/Print9Check/CallThunkState.h"

CALL_THUNK_STATE gCallThunkState;

namespace {
// Distinct values per register and per call, none a small number or an address a callee
// would likely leave behind by chance.
constexpr UINT32 SAVED_REGISTER_MARK = 0x5AC30000;
}

void CallThroughThunk(VOID *Function, const UINTN (&Arguments)[CALL_ARGUMENT_COUNT], CALL_RECORD &Record) {
  static UINTN CallNumber = 0;
  CallNumber++;
  gCallThunkState.Function = reinterpret_cast<UINTN>(Function);
  for (UINTN Index = 0; Index < CALL_ARGUMENT_COUNT; Index++) {
    gCallThunkState.Arguments[Index] = Arguments[Index];
  }
  for (UINTN Index = 0; Index < SAVED_REGISTER_COUNT; Index++) {
    const UINT32 Mark = SAVED_REGISTER_MARK | static_cast<UINT32>(CallNumber & 0xFF) << 8 | static_cast<UINT32>(Index);
    // A 64-bit register gets a different upper half, so a callee that keeps only the lower
    // half is caught too; IA32 and ARM keep the lower half alone.
    gCallThunkState.Before[Index] = static_cast<UINTN>(static_cast<UINT64>(~Mark) << 32 | Mark);
    gCallThunkState.After[Index] = 0;
  }
  CallThunk();
  Record.StackMoved = static_cast<INTN>(gCallThunkState.StackAfter - gCallThunkState.StackBefore);
  for (UINTN Index = 0; Index < SAVED_REGISTER_COUNT; Index++) {
    Record.Before[Index] = gCallThunkState.Before[Index];
    Record.After[Index] = gCallThunkState.After[Index];
  }
}

// Fills the thunk's state, runs the thunk, reads back what it recorded.
#include "AppPkg/Applications/Print9Check/CallThunkState.h"

CALL_THUNK_STATE gCallThunkState;

namespace {
// Distinct values per register and per call, none a small number or an address a callee
// would likely leave behind by chance.
constexpr UINT32 SAVED_REGISTER_MARK = 0x5AC30000;

// What the thunk loads into kept register Index for call CallNumber. A 64-bit register gets
// a different, non-zero upper half, so a callee that keeps only the lower half (writing the
// register through its 32-bit name clears the rest) is caught too; IA32 and ARM keep the
// lower half alone.
constexpr UINTN RegisterMark(UINTN CallNumber, UINTN Index) {
  const UINT32 Mark = SAVED_REGISTER_MARK | static_cast<UINT32>(CallNumber & 0xFF) << 8 | static_cast<UINT32>(Index);
  return static_cast<UINTN>(static_cast<UINT64>(~Mark) << 32 | Mark);
}

consteval bool UpperHalvesDiffer() {
  for (UINTN CallNumber = 0; CallNumber < 0x100; CallNumber++) {
    for (UINTN Index = 0; Index < SAVED_REGISTER_COUNT; Index++) {
      const UINT64 Mark = RegisterMark(CallNumber, Index);
      if (Mark >> 32 == 0 || Mark >> 32 == (Mark & 0xFFFFFFFF)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(sizeof(UINTN) < sizeof(UINT64) || UpperHalvesDiffer(),
              "a mark's upper half must be non-zero and unlike its lower half");
}  // namespace

void CallThroughThunk(VOID *Function, const UINTN (&Arguments)[CALL_ARGUMENT_COUNT], CALL_RECORD &Record) {
  static UINTN CallNumber = 0;
  CallNumber++;
  gCallThunkState.Function = reinterpret_cast<UINTN>(Function);
  for (UINTN Index = 0; Index < CALL_ARGUMENT_COUNT; Index++) {
    gCallThunkState.Arguments[Index] = Arguments[Index];
  }
  for (UINTN Index = 0; Index < SAVED_REGISTER_COUNT; Index++) {
    gCallThunkState.Before[Index] = RegisterMark(CallNumber, Index);
    gCallThunkState.After[Index] = 0;
  }
  CallThunk();
  Record.StackMoved = static_cast<INTN>(gCallThunkState.StackAfter - gCallThunkState.StackBefore);
  for (UINTN Index = 0; Index < SAVED_REGISTER_COUNT; Index++) {
    Record.Before[Index] = gCallThunkState.Before[Index];
    Record.After[Index] = gCallThunkState.After[Index];
  }
}

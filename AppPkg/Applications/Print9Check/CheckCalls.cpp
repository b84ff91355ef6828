// The call table, computed from the call's index instead of stored: no table of pointers.
#include "AppPkg/Applications/Print9Check/CheckCalls.h"

namespace {
constexpr CHAR16 DecimalFormat[] = u"%d";
constexpr CHAR16 LongFormat[] = u"%d%d%d%d%d%d";
constexpr CHAR16 DistinctFormat[] = u"%d %d %d %d %d %d";
static_assert(CALL_MAX_VALUES == 6 && LONG_TEXT_CHARACTERS == 6 * 10, "six conversions of a ten-digit value");
}  // namespace

// The tests run in ascending order, each relying on the earlier ones having returned: indexes 0 to
// 6 are decimal, 7 to 46 bounds, 47 zero size, 48 and 49 repeats, 50 the probe, and whatever is
// left gets the distinct call.
CHECK_CALL CheckCallAt(UINTN Index) {
  if (Index < FIRST_BOUNDS_CALL) {
    return {CALL_DECIMAL, AMPLE_BUFFER_SIZE, DecimalFormat, 1, DECIMAL_CASES[Index].Value};
  }
  if (Index < ZERO_SIZE_CALL) {
    // Index 7 asks for size 1, index 46 for size 40.
    return {CALL_BOUNDS, Index - FIRST_BOUNDS_CALL + 1, LongFormat, CALL_MAX_VALUES, LONG_VALUE};
  }
  if (Index == ZERO_SIZE_CALL) {
    return {CALL_ZERO_SIZE, 0, LongFormat, CALL_MAX_VALUES, LONG_VALUE};
  }
  if (Index < PROBE_CALL) {
    return {CALL_REPEAT, AMPLE_BUFFER_SIZE, DecimalFormat, 1, PROBE_VALUE};
  }
  if (Index == PROBE_CALL) {
    return {CALL_PROBE, PROBE_BUFFER_SIZE, DecimalFormat, 1, PROBE_VALUE};
  }
  // Value here only feeds the CALL line; CallArguments takes all six from DISTINCT_VALUES.
  return {CALL_DISTINCT, AMPLE_BUFFER_SIZE, DistinctFormat, CALL_MAX_VALUES, DISTINCT_VALUES[0]};
}

CHAR16 PreparedCell(const CHECK_CALL &Call, UINTN Cell) {
  // Wraps for a cell in the front guard, so it is used only with Cell at 32 or more; the probe's
  // nine characters fill cells 32 to 40.
  const UINTN Offset = Cell - GUARD_CHARACTERS;
  if (Call.Purpose == CALL_PROBE && Cell >= GUARD_CHARACTERS && Offset < PROBE_BUFFER_CHARACTERS) {
    return PROBE_INITIAL_TEXT[Offset];
  }
  return GUARD_PATTERN;
}

void PrepareArena(const CHECK_CALL &Call, ARENA &Arena) {
  for (UINTN Cell = 0; Cell < ARENA_CHARACTERS; Cell++) {
    Arena[Cell] = PreparedCell(Call, Cell);
  }
}

void CallArguments(const CHECK_CALL &Call, CHAR16 *Buffer, UINTN (&Arguments)[CALL_ARGUMENT_COUNT]) {
  Arguments[0] = reinterpret_cast<UINTN>(Buffer);
  Arguments[1] = Call.BufferSize;
  Arguments[2] = reinterpret_cast<UINTN>(Call.Format);
  for (UINTN Index = 0; Index < CALL_MAX_VALUES; Index++) {
    // An INT32 in a UINTN slot, as a variadic call widens it; the callee reads its low half.
    const INT32 Value = Call.Purpose == CALL_DISTINCT ? DISTINCT_VALUES[Index] : Call.Value;
    // Going through INTN extends the sign, so -1 fills the whole slot with ones; slots past
    // ValueCount are zero.
    Arguments[3 + Index] = Index < Call.ValueCount ? static_cast<UINTN>(static_cast<INTN>(Value)) : 0;
  }
}

// The fixed table of PrintToBuffer calls the checker makes, in order, and the buffer each
// call gets: a space with guard zones before and after, all of it filled with a pattern
// that no formatter writes, so every CHAR16 the provider touched shows.
#pragma once
#include "AppPkg/Applications/Print9Check/CallThunk.h"

enum CALL_PURPOSE : UINT8 { CALL_DECIMAL, CALL_BOUNDS, CALL_ZERO_SIZE, CALL_REPEAT, CALL_PROBE, CALL_DISTINCT };

struct CHECK_CALL {
  CALL_PURPOSE Purpose;
  UINTN BufferSize;
  const CHAR16 *Format;
  UINTN ValueCount;  // conversions in Format; each takes Value, but in CALL_DISTINCT
  INT32 Value;
};

// "%d" of each value, with ample space in either unit a provider may count BufferSize in.
struct DECIMAL_CASE {
  INT32 Value;
  CHAR16 Text[12];
};
inline constexpr DECIMAL_CASE DECIMAL_CASES[] = {
    {200, u"200"}, {0, u"0"}, {7, u"7"}, {-1, u"-1"}, {-200, u"-200"},
    {2147483647, u"2147483647"}, {-2147483647 - 1, u"-2147483648"}};
inline constexpr UINTN DECIMAL_CALLS = sizeof(DECIMAL_CASES) / sizeof(DECIMAL_CASES[0]);
inline constexpr UINTN AMPLE_BUFFER_SIZE = 64;

// Every BufferSize from 1 to this, each with text far longer than the space.
inline constexpr UINTN BOUNDS_MAX_BUFFER_SIZE = 40;
inline constexpr INT32 LONG_VALUE = 2147483647;
inline constexpr UINTN LONG_TEXT_CHARACTERS = 60;
static_assert(LONG_TEXT_CHARACTERS > BOUNDS_MAX_BUFFER_SIZE);

// What the probe itself does: a 9-CHAR16 buffer holding "12345678", BufferSize 8.
inline constexpr CHAR16 PROBE_INITIAL_TEXT[] = u"12345678";
inline constexpr UINTN PROBE_BUFFER_CHARACTERS = sizeof(PROBE_INITIAL_TEXT) / sizeof(CHAR16);
inline constexpr UINTN PROBE_BUFFER_SIZE = 8;
inline constexpr INT32 PROBE_VALUE = 200;
inline constexpr CHAR16 PROBE_EXPECTED_TEXT[] = u"200";

// Six distinct values in one call, judged with the decimal ones: each must arrive in its
// place, the last of them past every argument register of every architecture.
inline constexpr INT32 DISTINCT_VALUES[] = {1, -22, 333, -4444, 55555, -666666};
inline constexpr CHAR16 DISTINCT_TEXT[] = u"1 -22 333 -4444 55555 -666666";
static_assert(sizeof(DISTINCT_VALUES) / sizeof(DISTINCT_VALUES[0]) == CALL_MAX_VALUES);

inline constexpr UINTN FIRST_BOUNDS_CALL = DECIMAL_CALLS;
inline constexpr UINTN ZERO_SIZE_CALL = FIRST_BOUNDS_CALL + BOUNDS_MAX_BUFFER_SIZE;
inline constexpr UINTN FIRST_REPEAT_CALL = ZERO_SIZE_CALL + 1;
inline constexpr UINTN PROBE_CALL = FIRST_REPEAT_CALL + 2;
inline constexpr UINTN DISTINCT_CALL = PROBE_CALL + 1;
inline constexpr UINTN CALL_COUNT = DISTINCT_CALL + 1;

// The call at Index, 0 to CALL_COUNT - 1. Lines number calls from 1.
CHECK_CALL CheckCallAt(UINTN Index);

// The buffer: Buffer is Arena + GUARD_CHARACTERS; SPACE_CHARACTERS is the most any call
// grants.
inline constexpr UINTN GUARD_CHARACTERS = 32;
inline constexpr UINTN SPACE_CHARACTERS = AMPLE_BUFFER_SIZE;
inline constexpr UINTN ARENA_CHARACTERS = GUARD_CHARACTERS + SPACE_CHARACTERS + GUARD_CHARACTERS;
// A lone low surrogate: no text a formatter produces holds one.
inline constexpr CHAR16 GUARD_PATTERN = 0xDEAD;
using ARENA = CHAR16[ARENA_CHARACTERS];

// What Cell of the arena holds as Call starts: the pattern, and for the probe's call its
// text and that text's NUL.
CHAR16 PreparedCell(const CHECK_CALL &Call, UINTN Cell);
// Fills Arena as Call starts with it.
void PrepareArena(const CHECK_CALL &Call, ARENA &Arena);

// The call's arguments as the thunk passes them, one UINTN each.
void CallArguments(const CHECK_CALL &Call, CHAR16 *Buffer, UINTN (&Arguments)[CALL_ARGUMENT_COUNT]);

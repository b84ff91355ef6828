// The checks and their verdicts, judged from what each call left in its buffer and what
// the thunk recorded. Pure: no firmware calls, so the host build tests it as it is.
#pragma once
#include "AppPkg/Applications/Print9Check/CheckCalls.h"
#include "protocol/Print9.h"

enum CHECK : UINT8 {
#define P9C_CHECK(Enum, Name) CHECK_##Enum,
#include "AppPkg/Applications/Print9Check/CheckLines.def"
  CHECK_COUNT
};
inline constexpr CHAR8 CHECK_NAMES[CHECK_COUNT][20] = {
#define P9C_CHECK(Enum, Name) Name,
#include "AppPkg/Applications/Print9Check/CheckLines.def"
};

enum RESULT : UINT8 {
#define P9C_RESULT(Enum, Name) RESULT_##Enum,
#include "AppPkg/Applications/Print9Check/CheckLines.def"
  RESULT_COUNT
};
inline constexpr CHAR8 RESULT_NAMES[RESULT_COUNT][8] = {
#define P9C_RESULT(Enum, Name) Name,
#include "AppPkg/Applications/Print9Check/CheckLines.def"
};

// What BufferSize counts, as far as the provider's writes tell.
enum BUFFER_SIZE_UNIT : UINT8 { UNIT_BYTES, UNIT_CHARACTERS };

// The task priority level a call was made at and the one it returned at.
struct CALL_LEVELS {
  EFI_TPL CalledAt;
  EFI_TPL ReturnedAt;
};

inline constexpr UINTN DETAIL_CHARACTERS = 128;
// Characters of provider text a detail shows, escapes included, at most.
inline constexpr UINTN SHOWN_CHARACTERS = 24;

inline constexpr UINTN SETTLED_BY_LOOKUP = ~UINTN(0);

struct VERDICT {
  RESULT Result;
  UINTN Call;  // the first call that showed a failure (its number, from 1), or 0
  CHAR16 Detail[DETAIL_CHARACTERS];
};

// Several KiB: kept in static storage, so it has no constructor; Reset starts a run.
class VERDICTS {
 public:
  void Reset();

  // The lookup's outcome settles installed and interface; with either failing, every
  // other check is skipped.
  void Lookup(EFI_STATUS Status, const PRINT9_PROTOCOL *Print9);
  bool CanCall() const { return Verdicts[CHECK_INTERFACE].Result == RESULT_PASS; }

  // Judges the call at Index from its buffer, its record and the levels around it.
  void Observe(UINTN Index, const ARENA &Arena, const CALL_RECORD &Record, const CALL_LEVELS &Levels);

  // The index of the call after which Check is settled, so its line can go out then, or
  // SETTLED_BY_LOOKUP.
  static UINTN SettledAfter(CHECK Check);

  const VERDICT &operator[](CHECK Check) const { return Verdicts[Check]; }
  BUFFER_SIZE_UNIT BufferSizeUnit() const { return Characters ? UNIT_CHARACTERS : UNIT_BYTES; }
  // Every check settled and none failed or skipped.
  bool Conformant() const;

 private:

  // Marks Check failed by the call at Index; true for its first failure, whose detail the
  // caller then writes.
  bool FirstFailure(CHECK Check, UINTN Index);
  // A check still pending when its last call is judged has passed.
  void Settle(CHECK Check);
  void JudgeDecimal(UINTN Index, const CHAR16 *Buffer);
  void JudgeWrites(CHECK Check, UINTN Index, const CHECK_CALL &Call, const ARENA &Arena);
  // The calls from Judged up to Index that had room for a terminator under the unit found.
  void JudgeTerminated(UINTN Index);
  void JudgeRepeat(UINTN Index, const ARENA &Arena);
  void JudgeProbe(UINTN Index, const CHAR16 *Buffer);
  void JudgeCallingConvention(UINTN Index, const CALL_RECORD &Record);
  void JudgeTpl(UINTN Index, const CALL_LEVELS &Levels);

  VERDICT Verdicts[CHECK_COUNT];
  // Per call: the first NUL among its BufferSize CHAR16.
  UINTN FirstNul[CALL_COUNT];
  // Some bounds call wrote past BufferSize / 2: BufferSize counts characters.
  bool Characters;
  // The calls whose terminator is judged, the first of them not yet.
  UINTN TerminatorsJudged;
  ARENA FirstRepeat;
};

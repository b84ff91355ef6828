// The checks and their verdicts, judged from what each call left in its buffer and what
// the thunk recorded. Pure: no firmware calls, so the host build tests it as it is.
#pragma once
#include "AppPkg/Applications/Print9Check/CheckCalls.h"
#include "protocol/Print9.h"

enum CHECK : UINT8 {
  CHECK_INSTALLED,
  CHECK_INTERFACE,
  CHECK_RETURNS,
  CHECK_DECIMAL,
  CHECK_BOUNDS,
  CHECK_CONVENTION,
  CHECK_TERMINATED,
  CHECK_ZERO_SIZE,
  CHECK_REPEATABLE,
  CHECK_CALLING_CONVENTION,
  CHECK_PROBE,
  CHECK_COUNT
};
inline constexpr CHAR8 CHECK_NAMES[CHECK_COUNT][20] = {
    "installed", "interface", "returns", "decimal", "bounds", "convention",
    "terminated", "zero-size", "repeatable", "calling-convention", "probe"};

enum RESULT : UINT8 { RESULT_PENDING, RESULT_PASS, RESULT_FAIL, RESULT_INFO, RESULT_SKIPPED };
inline constexpr CHAR8 RESULT_NAMES[][8] = {"pending", "pass", "fail", "info", "skipped"};

// How the provider reads BufferSize, as far as its writes tell.
enum CONVENTION : UINT8 { CONVENTION_BYTES, CONVENTION_CHARACTERS };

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

  // Judges the call at Index from its buffer and its record.
  void Observe(UINTN Index, const ARENA &Arena, const CALL_RECORD &Record);

  // The index of the call after which Check is settled, so its line can go out then, or
  // SETTLED_BY_LOOKUP.
  static UINTN SettledAfter(CHECK Check);

  const VERDICT &operator[](CHECK Check) const { return Verdicts[Check]; }
  CONVENTION Convention() const { return Characters ? CONVENTION_CHARACTERS : CONVENTION_BYTES; }
  // Every check settled and none failed or skipped.
  bool Conformant() const;

 private:
  // Per bounds call: the first NUL inside the N CHAR16, and whether it wrote past N / 2.
  struct BOUNDS_SEEN {
    UINTN FirstNul;
    bool PastHalf;
  };

  // Marks Check failed by the call at Index; true for its first failure, whose detail the
  // caller then writes.
  bool FirstFailure(CHECK Check, UINTN Index);
  // A check still pending when its last call is judged has passed.
  void Settle(CHECK Check);
  void JudgeDecimal(UINTN Index, const CHAR16 *Buffer);
  void JudgeWrites(CHECK Check, UINTN Index, const CHECK_CALL &Call, const ARENA &Arena);
  void JudgeTerminated();
  void JudgeRepeat(UINTN Index, const ARENA &Arena);
  void JudgeProbe(UINTN Index, const CHAR16 *Buffer);
  void JudgeConvention(UINTN Index, const CALL_RECORD &Record);

  VERDICT Verdicts[CHECK_COUNT];
  BOUNDS_SEEN Bounds[BOUNDS_MAX_BUFFER_SIZE];
  bool Characters;
  ARENA FirstRepeat;
};

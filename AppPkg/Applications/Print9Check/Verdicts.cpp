#include "AppPkg/Applications/Print9Check/Verdicts.h"

#include "AppPkg/Applications/Print9Check/Line.h"

namespace {

constexpr UINTN NONE = ~UINTN(0);

// The first NUL among Count CHAR16, or NONE.
UINTN FindNul(const CHAR16 *Text, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Text[Index] == 0) {
      return Index;
    }
  }
  return NONE;
}

bool SameText(const CHAR16 *Left, const CHAR16 *Right) {
  for (; *Left == *Right; Left++, Right++) {
    if (*Left == 0) {
      return true;
    }
  }
  return false;
}

bool SameArena(const ARENA &Left, const ARENA &Right) {
  for (UINTN Index = 0; Index < ARENA_CHARACTERS; Index++) {
    if (Left[Index] != Right[Index]) {
      return false;
    }
  }
  return true;
}

// What a call left in its buffer, for a detail: nothing, its text up to the NUL, or the
// text and a note that no NUL ended it.
void AppendLeft(LINE &Line, const CHAR16 *Buffer, UINTN Space) {
  UINTN Untouched = 0;
  while (Untouched < Space && Buffer[Untouched] == GUARD_PATTERN) {
    Untouched++;
  }
  if (Untouched == Space) {
    Line.Append(u"nothing");
    return;
  }
  Line.AppendQuoted(Buffer, Space, SHOWN_CHARACTERS);
  if (FindNul(Buffer, Space) == NONE) {
    Line.Append(u" with no NUL in %u CHAR16", static_cast<UINT32>(Space));
  }
}

}  // namespace

void VERDICTS::Reset() {
  for (VERDICT &Verdict : Verdicts) {
    Verdict.Result = RESULT_PENDING;
    Verdict.Call = 0;
    Verdict.Detail[0] = 0;
  }
  for (BOUNDS_SEEN &Seen : Bounds) {
    Seen = {NONE, false};
  }
  Characters = false;
}

UINTN VERDICTS::SettledAfter(CHECK Check) {
  switch (Check) {
    case CHECK_INSTALLED:
    case CHECK_INTERFACE:
      return SETTLED_BY_LOOKUP;
    case CHECK_DECIMAL:
      return DISTINCT_CALL;
    case CHECK_BOUNDS:
    case CHECK_CONVENTION:
    case CHECK_TERMINATED:
      return ZERO_SIZE_CALL - 1;
    case CHECK_ZERO_SIZE:
      return ZERO_SIZE_CALL;
    case CHECK_REPEATABLE:
      return PROBE_CALL - 1;
    default:
      // probe, and the checks that every call takes part in.
      return CALL_COUNT - 1;
  }
}

bool VERDICTS::FirstFailure(CHECK Check, UINTN Index) {
  VERDICT &Verdict = Verdicts[Check];
  if (Verdict.Result == RESULT_FAIL) {
    return false;
  }
  Verdict.Result = RESULT_FAIL;
  Verdict.Call = Index + 1;
  return true;
}

void VERDICTS::Settle(CHECK Check) {
  if (Verdicts[Check].Result == RESULT_PENDING) {
    Verdicts[Check].Result = RESULT_PASS;
  }
}

void VERDICTS::Lookup(EFI_STATUS Status, const PRINT9_PROTOCOL *Print9) {
  if (EFI_ERROR(Status)) {
    Verdicts[CHECK_INSTALLED].Result = RESULT_FAIL;
    LINE(Verdicts[CHECK_INSTALLED].Detail).Append(u"LocateProtocol returned %r", Status);
  } else {
    Verdicts[CHECK_INSTALLED].Result = RESULT_PASS;
    if (Print9 == nullptr || Print9->PrintToBuffer == nullptr) {
      Verdicts[CHECK_INTERFACE].Result = RESULT_FAIL;
      LINE(Verdicts[CHECK_INTERFACE].Detail)
          .Append(Print9 == nullptr ? u"the record pointer is null" : u"slot 1 (PrintToBuffer) is null");
    } else {
      Verdicts[CHECK_INTERFACE].Result = RESULT_PASS;
    }
  }
  if (!CanCall()) {
    for (VERDICT &Verdict : Verdicts) {
      if (Verdict.Result == RESULT_PENDING) {
        Verdict.Result = RESULT_SKIPPED;
      }
    }
  }
}

void VERDICTS::Observe(UINTN Index, const ARENA &Arena, const CALL_RECORD &Record) {
  const CHECK_CALL Call = CheckCallAt(Index);
  const CHAR16 *Buffer = &Arena[GUARD_CHARACTERS];
  switch (Call.Purpose) {
    case CALL_DECIMAL:
    case CALL_DISTINCT:
      JudgeDecimal(Index, Buffer);
      break;
    case CALL_BOUNDS: {
      JudgeWrites(CHECK_BOUNDS, Index, Call, Arena);
      const UINTN Size = Call.BufferSize;
      UINTN Highest = NONE;
      for (UINTN Cell = 0; Cell < SPACE_CHARACTERS + GUARD_CHARACTERS; Cell++) {
        if (Buffer[Cell] != GUARD_PATTERN) {
          Highest = Cell;
        }
      }
      Bounds[Size - 1] = {FindNul(Buffer, Size), Highest != NONE && Highest >= Size / 2};
      Characters = Characters || Bounds[Size - 1].PastHalf;
      break;
    }
    case CALL_ZERO_SIZE:
      JudgeWrites(CHECK_ZERO_SIZE, Index, Call, Arena);
      break;
    case CALL_REPEAT:
      JudgeRepeat(Index, Arena);
      break;
    case CALL_PROBE:
      JudgeProbe(Index, Buffer);
      break;
  }
  JudgeConvention(Index, Record);

  if (Index == SettledAfter(CHECK_TERMINATED)) {
    Verdicts[CHECK_CONVENTION].Result = RESULT_INFO;
    LINE(Verdicts[CHECK_CONVENTION].Detail).Append(Characters ? u"characters" : u"bytes");
    JudgeTerminated();
  }
  // Every call that is judged has returned.
  for (UINTN Check = 0; Check < CHECK_COUNT; Check++) {
    if (SettledAfter(static_cast<CHECK>(Check)) == Index) {
      Settle(static_cast<CHECK>(Check));
    }
  }
}

void VERDICTS::JudgeDecimal(UINTN Index, const CHAR16 *Buffer) {
  const CHAR16 *Expected = Index < DECIMAL_CALLS ? DECIMAL_CASES[Index].Text : DISTINCT_TEXT;
  if (FindNul(Buffer, SPACE_CHARACTERS) != NONE && SameText(Buffer, Expected)) {
    return;
  }
  if (FirstFailure(CHECK_DECIMAL, Index)) {
    LINE Detail(Verdicts[CHECK_DECIMAL].Detail);
    Detail.Append(u"gave ");
    AppendLeft(Detail, Buffer, SPACE_CHARACTERS);
    Detail.Append(u", expected \"%s\"", Expected);
  }
}

// Nothing written before the buffer or past what BufferSize grants under either reading:
// BufferSize CHAR16.
void VERDICTS::JudgeWrites(CHECK Check, UINTN Index, const CHECK_CALL &Call, const ARENA &Arena) {
  UINTN Before = 0;
  for (UINTN Cell = 0; Cell < GUARD_CHARACTERS; Cell++) {
    if (Arena[Cell] != GUARD_PATTERN) {
      Before = GUARD_CHARACTERS - Cell;
      break;
    }
  }
  UINTN First = NONE;
  UINTN Last = NONE;
  for (UINTN Cell = GUARD_CHARACTERS + Call.BufferSize; Cell < ARENA_CHARACTERS; Cell++) {
    if (Arena[Cell] != GUARD_PATTERN) {
      First = First == NONE ? Cell : First;
      Last = Cell;
    }
  }
  if ((Before == 0 && First == NONE) || !FirstFailure(Check, Index)) {
    return;
  }
  LINE Detail(Verdicts[Check].Detail);
  if (Before != 0) {
    Detail.Append(u"wrote %u CHAR16 before the buffer", static_cast<UINT32>(Before));
    if (First == NONE) {
      return;
    }
    Detail.Append(u"; ");
  }
  // Numbered from 1, as a person counts the CHAR16 of a buffer.
  const UINT32 From = static_cast<UINT32>(First - GUARD_CHARACTERS + 1);
  const UINT32 To = static_cast<UINT32>(Last - GUARD_CHARACTERS + 1);
  if (From == To) {
    Detail.Append(u"wrote CHAR16 %u", From);
  } else {
    Detail.Append(u"wrote CHAR16 %u to %u", From, To);
  }
  Detail.Append(u" of a BufferSize %u buffer", static_cast<UINT32>(Call.BufferSize));
}

// Once the convention is known: every bounds call with room for a terminator under it left
// a NUL inside the space it grants.
void VERDICTS::JudgeTerminated() {
  for (UINTN Size = Characters ? 1 : 2; Size <= BOUNDS_MAX_BUFFER_SIZE; Size++) {
    const UINTN Space = Characters ? Size : Size / 2;
    const BOUNDS_SEEN &Seen = Bounds[Size - 1];
    if (Seen.FirstNul != NONE && Seen.FirstNul < Space) {
      continue;
    }
    FirstFailure(CHECK_TERMINATED, FIRST_BOUNDS_CALL + Size - 1);
    LINE(Verdicts[CHECK_TERMINATED].Detail)
        .Append(u"no NUL in the %u CHAR16 it grants, read as %s", static_cast<UINT32>(Space),
                Characters ? u"characters" : u"bytes");
    return;
  }
}

void VERDICTS::JudgeRepeat(UINTN Index, const ARENA &Arena) {
  if (Index == FIRST_REPEAT_CALL) {
    for (UINTN Cell = 0; Cell < ARENA_CHARACTERS; Cell++) {
      FirstRepeat[Cell] = Arena[Cell];
    }
    return;
  }
  if (SameArena(FirstRepeat, Arena) || !FirstFailure(CHECK_REPEATABLE, Index)) {
    return;
  }
  LINE Detail(Verdicts[CHECK_REPEATABLE].Detail);
  Detail.Append(u"gave ");
  AppendLeft(Detail, &FirstRepeat[GUARD_CHARACTERS], SPACE_CHARACTERS);
  Detail.Append(u", then ");
  AppendLeft(Detail, &Arena[GUARD_CHARACTERS], SPACE_CHARACTERS);
}

void VERDICTS::JudgeProbe(UINTN Index, const CHAR16 *Buffer) {
  const bool Terminated = FindNul(Buffer, PROBE_BUFFER_CHARACTERS) != NONE;
  if (!Terminated || !SameText(Buffer, PROBE_EXPECTED_TEXT)) {
    FirstFailure(CHECK_PROBE, Index);
  }
  // What the probe prints: the buffer's text up to its NUL, wherever that is.
  LINE Detail(Verdicts[CHECK_PROBE].Detail);
  Detail.Append(u"the probe prints ");
  AppendLeft(Detail, Buffer, PROBE_BUFFER_CHARACTERS);
}

void VERDICTS::JudgeConvention(UINTN Index, const CALL_RECORD &Record) {
  UINTN Changed = 0;
  while (Changed < SAVED_REGISTER_COUNT && Record.After[Changed] == Record.Before[Changed]) {
    Changed++;
  }
  if ((Record.StackMoved == 0 && Changed == SAVED_REGISTER_COUNT) ||
      !FirstFailure(CHECK_CALLING_CONVENTION, Index)) {
    return;
  }
  LINE Detail(Verdicts[CHECK_CALLING_CONVENTION].Detail);
  if (Record.StackMoved != 0) {
    // Up is what a callee that removed its own arguments leaves.
    Detail.Append(u"the stack pointer moved by %a%d bytes", Record.StackMoved > 0 ? "+" : "",
                  static_cast<INT32>(Record.StackMoved));
    return;
  }
  Detail.Append(u"%a changed from ", SAVED_REGISTER_NAMES[Changed]);
  Detail.AppendHex(Record.Before[Changed]);
  Detail.Append(u" to ");
  Detail.AppendHex(Record.After[Changed]);
}

bool VERDICTS::Conformant() const {
  for (const VERDICT &Verdict : Verdicts) {
    if (Verdict.Result != RESULT_PASS && Verdict.Result != RESULT_INFO) {
      return false;
    }
  }
  return true;
}

/*
 * Turns the outcome of a protocol lookup and the evidence left by a fixed series of calls into one
 * verdict for each check. Reset comes first, then Lookup, then Observe once for each call in
 * rising index order, because later judgements lean on state gathered from earlier calls. Observe
 * hands the evidence to the Judge methods, which record failures through FirstFailure, and then
 * passes any check still pending whose last call this was. The first failure of a check fixes its
 * result and call number, and later ones leave both alone.
 */
#include "AppPkg/Applications/Print9Check/Verdicts.h"

#include "AppPkg/Applications/Print9Check/Line.h"

namespace {

// Larger than any index a buffer can have, so it can't be mistaken for the position of a real NUL
// or cell.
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

// Neither pointer runs past the shorter text: a NUL on one side only is a difference and ends the
// loop.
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
  // Only a buffer whose cells all still hold the guard pattern counts as nothing. An empty string
  // has its NUL written, so it goes on to be quoted.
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

struct NAMED_TPL {
  EFI_TPL Tpl;
  // The longest name, TPL_APPLICATION, is 15 characters and fills this exactly with its NUL.
  CHAR8 Name[16];
};
constexpr NAMED_TPL TPL_NAMES[] = {{TPL_APPLICATION, "TPL_APPLICATION"},
                                   {TPL_CALLBACK, "TPL_CALLBACK"},
                                   {TPL_NOTIFY, "TPL_NOTIFY"},
                                   {TPL_HIGH_LEVEL, "TPL_HIGH_LEVEL"}};

// A task priority level by its name where it has one.
void AppendTpl(LINE &Line, EFI_TPL Tpl) {
  for (const NAMED_TPL &Named : TPL_NAMES) {
    if (Named.Tpl == Tpl) {
      Line.Append(u"%a (%u)", Named.Name, static_cast<UINT32>(Tpl));
      return;
    }
  }
  Line.Append(u"%u", static_cast<UINT32>(Tpl));
}

}  // namespace

// With no constructor to do it, this puts a new run in its starting state. FirstRepeat is left as
// it is, since the first repeat call overwrites all of it before anything compares against it.
void VERDICTS::Reset() {
  for (VERDICT &Verdict : Verdicts) {
    Verdict.Result = RESULT_PENDING;
    Verdict.Call = 0;
    Verdict.Detail[0] = 0;
  }
  for (UINTN &Nul : FirstNul) {
    Nul = NONE;
  }
  // Bytes is the assumption until a bounds call writes too far for it.
  Characters = false;
  TerminatorsJudged = 0;
}

// Observe relies on this to decide when a pending check may pass, so the index must be that of the
// last call able to fail the check. Naming an earlier one would announce a pass that a later call
// could still turn into a failure.
UINTN VERDICTS::SettledAfter(CHECK Check) {
  switch (Check) {
    case CHECK_INSTALLED:
    case CHECK_INTERFACE:
      return SETTLED_BY_LOOKUP;
    case CHECK_DECIMAL:
      return DISTINCT_CALL;
    case CHECK_BUFFER_SIZE_UNIT:
      return ZERO_SIZE_CALL - 1;
    case CHECK_ZERO_SIZE:
      return ZERO_SIZE_CALL;
    case CHECK_REPEATABLE:
      return PROBE_CALL - 1;
    default:
      // probe, and the checks that every call takes part in: returns, bounds,
      // terminated, calling-convention, tpl.
      return CALL_COUNT - 1;
  }
}

// Callers test this last in their conditions, since calling it is what marks the failure.
bool VERDICTS::FirstFailure(CHECK Check, UINTN Index) {
  VERDICT &Verdict = Verdicts[Check];
  if (Verdict.Result == RESULT_FAIL) {
    return false;
  }
  Verdict.Result = RESULT_FAIL;
  // Calls are reported from 1, which leaves 0 to mean that no call failed.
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
  // When the lookup itself failed, interface is still pending here and is skipped along with the
  // rest.
  if (!CanCall()) {
    for (VERDICT &Verdict : Verdicts) {
      if (Verdict.Result == RESULT_PENDING) {
        Verdict.Result = RESULT_SKIPPED;
      }
    }
  }
}

void VERDICTS::Observe(UINTN Index, const ARENA &Arena, const CALL_RECORD &Record, const CALL_LEVELS &Levels) {
  const CHECK_CALL Call = CheckCallAt(Index);
  const CHAR16 *Buffer = &Arena[GUARD_CHARACTERS];
  // Every call's guards: the zero-size call's own check is stricter than bounds.
  JudgeWrites(Call.Purpose == CALL_ZERO_SIZE ? CHECK_ZERO_SIZE : CHECK_BOUNDS, Index, Call, Arena);
  // Searched only within BufferSize, so a zero-size call gives NONE. JudgeTerminated reads this
  // later, when the arena may hold another call's output.
  FirstNul[Index] = FindNul(Buffer, Call.BufferSize);
  switch (Call.Purpose) {
    case CALL_DECIMAL:
    case CALL_DISTINCT:
      JudgeDecimal(Index, Buffer);
      break;
    case CALL_BOUNDS: {
      UINTN Highest = NONE;
      for (UINTN Cell = 0; Cell < SPACE_CHARACTERS + GUARD_CHARACTERS; Cell++) {
        if (Buffer[Cell] != GUARD_PATTERN) {
          Highest = Cell;
        }
      }
      // With a BufferSize of 10, bytes would grant 5 CHAR16, cells 0 to 4, so a write to cell 5 or
      // beyond shows that characters are counted. One such call is enough, and later bounds calls
      // can't undo it.
      Characters = Characters || (Highest != NONE && Highest >= Call.BufferSize / 2);
      break;
    }
    case CALL_ZERO_SIZE:
      break;
    case CALL_REPEAT:
      JudgeRepeat(Index, Arena);
      break;
    case CALL_PROBE:
      JudgeProbe(Index, Buffer);
      break;
  }
  JudgeCallingConvention(Index, Record);
  JudgeTpl(Index, Levels);

  // The unit is known once the bounds calls are judged; from then on each call's
  // terminator is judged as it comes.
  if (Index == SettledAfter(CHECK_BUFFER_SIZE_UNIT)) {
    // Set before the settling loop below, which would otherwise turn this pending check into a
    // pass.
    Verdicts[CHECK_BUFFER_SIZE_UNIT].Result = RESULT_INFO;
    LINE(Verdicts[CHECK_BUFFER_SIZE_UNIT].Detail).Append(Characters ? u"characters" : u"bytes");
  }
  if (Index >= SettledAfter(CHECK_BUFFER_SIZE_UNIT)) {
    JudgeTerminated(Index);
  }
  // Every call that is judged has returned.
  for (UINTN Check = 0; Check < CHECK_COUNT; Check++) {
    if (SettledAfter(static_cast<CHECK>(Check)) == Index) {
      Settle(static_cast<CHECK>(Check));
    }
  }
}

void VERDICTS::JudgeDecimal(UINTN Index, const CHAR16 *Buffer) {
  // The first DECIMAL_CALLS indexes select their own case; a later index is the distinct call.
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
// BufferSize CHAR16. Written is what differs from the arena as the call started.
void VERDICTS::JudgeWrites(CHECK Check, UINTN Index, const CHECK_CALL &Call, const ARENA &Arena) {
  UINTN Before = 0;
  for (UINTN Cell = 0; Cell < GUARD_CHARACTERS; Cell++) {
    if (Arena[Cell] != PreparedCell(Call, Cell)) {
      // The scan starts at the far end of the guard, so this is the distance to the farthest
      // changed cell: a change two cells before the buffer gives 2, even if the cell between is
      // untouched.
      Before = GUARD_CHARACTERS - Cell;
      break;
    }
  }
  UINTN First = NONE;
  UINTN Last = NONE;
  // With a BufferSize of 0 this starts at the buffer's first cell, so any change there counts.
  for (UINTN Cell = GUARD_CHARACTERS + Call.BufferSize; Cell < ARENA_CHARACTERS; Cell++) {
    if (Arena[Cell] != PreparedCell(Call, Cell)) {
      // First stays at the lowest changed cell while Last follows the highest; cells between them
      // may be unchanged.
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
  // A single write just past a BufferSize of 8 lands at index 8 and is reported as CHAR16 9.
  if (From == To) {
    Detail.Append(u"wrote CHAR16 %u", From);
  } else {
    Detail.Append(u"wrote CHAR16 %u to %u", From, To);
  }
  Detail.Append(u" of a BufferSize %u buffer", static_cast<UINT32>(Call.BufferSize));
}

// Once the unit is known: every call with room for a terminator under it left a NUL inside
// the space it grants.
void VERDICTS::JudgeTerminated(UINTN Index) {
  // The counter persists between calls. The first time, this catches up on every call from 0 to
  // Index, which had to wait for the unit; after that it judges one call at a time.
  for (; TerminatorsJudged <= Index; TerminatorsJudged++) {
    const UINTN Size = CheckCallAt(TerminatorsJudged).BufferSize;
    // Halving rounds down, so a BufferSize of 1 read as bytes has no room for a terminator and is
    // not judged.
    const UINTN Space = Characters ? Size : Size / 2;
    // A NUL must lie within Space, not just within BufferSize: for a size of 8 read as bytes, one
    // at index 5 is too late because only 4 CHAR16 are granted.
    if (Space == 0 || (FirstNul[TerminatorsJudged] != NONE && FirstNul[TerminatorsJudged] < Space) ||
        !FirstFailure(CHECK_TERMINATED, TerminatorsJudged)) {
      continue;
    }
    LINE(Verdicts[CHECK_TERMINATED].Detail)
        .Append(u"no NUL in the %u CHAR16 it grants, read as %s", static_cast<UINT32>(Space),
                Characters ? u"characters" : u"bytes");
  }
}

void VERDICTS::JudgeRepeat(UINTN Index, const ARENA &Arena) {
  // The first repeat call is only the baseline; the ones after it are compared with it, not with
  // each other.
  if (Index == FIRST_REPEAT_CALL) {
    for (UINTN Cell = 0; Cell < ARENA_CHARACTERS; Cell++) {
      FirstRepeat[Cell] = Arena[Cell];
    }
    return;
  }
  // The whole arena is compared, guards included, so the two texts in the detail can look alike
  // when the difference lies outside the buffer.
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
    // The result is ignored because the detail is written whether the probe passes or fails.
    FirstFailure(CHECK_PROBE, Index);
  }
  // What the probe would print: the buffer's text up to its NUL, wherever that is.
  LINE Detail(Verdicts[CHECK_PROBE].Detail);
  Detail.Append(u"the probe's call left ");
  AppendLeft(Detail, Buffer, PROBE_BUFFER_CHARACTERS);
}

void VERDICTS::JudgeCallingConvention(UINTN Index, const CALL_RECORD &Record) {
  UINTN Changed = 0;
  // Stops at the first register that differs, or at SAVED_REGISTER_COUNT when all were preserved.
  while (Changed < SAVED_REGISTER_COUNT && Record.After[Changed] == Record.Before[Changed]) {
    Changed++;
  }
  if ((Record.StackMoved == 0 && Changed == SAVED_REGISTER_COUNT) ||
      !FirstFailure(CHECK_CALLING_CONVENTION, Index)) {
    return;
  }
  LINE Detail(Verdicts[CHECK_CALLING_CONVENTION].Detail);
  // A moved stack pointer is reported alone, even if a register changed too.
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

void VERDICTS::JudgeTpl(UINTN Index, const CALL_LEVELS &Levels) {
  if (Levels.ReturnedAt == Levels.CalledAt || !FirstFailure(CHECK_TPL, Index)) {
    return;
  }
  LINE Detail(Verdicts[CHECK_TPL].Detail);
  Detail.Append(u"returned at ");
  AppendTpl(Detail, Levels.ReturnedAt);
  Detail.Append(u", called at ");
  AppendTpl(Detail, Levels.CalledAt);
}

// A pending or skipped check counts against conformance just as a failed one does. RESULT_INFO is
// accepted because the buffer size unit is a finding, with no wrong answer.
bool VERDICTS::Conformant() const {
  for (const VERDICT &Verdict : Verdicts) {
    if (Verdict.Result != RESULT_PASS && Verdict.Result != RESULT_INFO) {
      return false;
    }
  }
  return true;
}

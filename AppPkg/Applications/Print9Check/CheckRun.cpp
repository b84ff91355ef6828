#include "AppPkg/Applications/Print9Check/CheckRun.h"

#include "AppPkg/Applications/Print9Check/Verdicts.h"

namespace {

// The longest line: a CHECK line with its detail, and its tag.
constexpr UINTN LINE_CHARACTERS = 64 + DETAIL_CHARACTERS + 1 + TAG_DIGITS;

// Static, not on the stack: a provider that writes far outside the guards then corrupts
// data rather than the checker's return addresses.
ARENA gArena;
VERDICTS gVerdicts;

// Lines out, each sealed as the next of the transcript.
class WRITER {
 public:
  WRITER(const CHECK_IO &Io, const LINE_KEY &Key) : Io(Io), Key(Key) { StartChain(Chain); }

  void Call(UINTN Index, const CHECK_CALL &Call) {
    CHAR16 Text[LINE_CHARACTERS];
    LINE Line(Text);
    Line.Append(LINE_PREFIX);
    Line.Append(LINE_FORMAT_CALL, static_cast<UINT32>(Index + 1), static_cast<UINT32>(Call.BufferSize), Call.Value,
                Call.Format);
    Write(Line);
  }

  void Check(const VERDICTS &Verdicts, CHECK Check) {
    const VERDICT &Verdict = Verdicts[Check];
    CHAR16 Text[LINE_CHARACTERS];
    LINE Line(Text);
    Line.Append(LINE_PREFIX);
    if (Verdict.Call != 0) {
      Line.Append(LINE_FORMAT_CHECK_CALL, CHECK_NAMES[Check], RESULT_NAMES[Verdict.Result],
                  static_cast<UINT32>(Verdict.Call));
    } else {
      Line.Append(LINE_FORMAT_CHECK, CHECK_NAMES[Check], RESULT_NAMES[Verdict.Result]);
    }
    if (Verdict.Detail[0] != 0) {
      Line.Append(u" %s", Verdict.Detail);
    }
    Write(Line);
  }

  // The checks settled once the call at Index is judged, or by the lookup.
  void Settled(const VERDICTS &Verdicts, UINTN Index) {
    for (UINTN Each = 0; Each < CHECK_COUNT; Each++) {
      if (VERDICTS::SettledAfter(static_cast<CHECK>(Each)) == Index) {
        Check(Verdicts, static_cast<CHECK>(Each));
      }
    }
  }

  void End(bool Conformant) {
    CHAR16 Text[LINE_CHARACTERS];
    LINE Line(Text);
    Line.Append(LINE_PREFIX);
    Line.Append(LINE_FORMAT_END, RESULT_NAMES[Conformant ? RESULT_PASS : RESULT_FAIL]);
    Write(Line);
  }

 private:
  void Write(LINE &Line) {
    SealLine(Key, Chain, Line);
    Io.WriteLine(Line.Text);
  }

  const CHECK_IO &Io;
  const LINE_KEY &Key;
  LINE_CHAIN Chain;
};

}  // namespace

EFI_STATUS RunChecks(EFI_STATUS LookupStatus, const PRINT9_PROTOCOL *Print9, const LINE_KEY &Key, const CHECK_IO &Io) {
  WRITER Writer(Io, Key);
  VERDICTS &Verdicts = gVerdicts;
  Verdicts.Reset();
  Verdicts.Lookup(LookupStatus, Print9);
  if (!Verdicts.CanCall()) {
    for (UINTN Check = 0; Check < CHECK_COUNT; Check++) {
      Writer.Check(Verdicts, static_cast<CHECK>(Check));
    }
  } else {
    Writer.Settled(Verdicts, SETTLED_BY_LOOKUP);
    for (UINTN Index = 0; Index < CALL_COUNT; Index++) {
      const CHECK_CALL Call = CheckCallAt(Index);
      PrepareArena(Call, gArena);
      UINTN Arguments[CALL_ARGUMENT_COUNT];
      CallArguments(Call, &gArena[GUARD_CHARACTERS], Arguments);
      // Out before the call: a call that never returns is named by the last line.
      Writer.Call(Index, Call);
      CALL_RECORD Record{};
      CALL_LEVELS Levels;
      Levels.CalledAt = Io.CurrentTpl();
      Io.Call(reinterpret_cast<VOID *>(Print9->PrintToBuffer), Arguments, Record);
      Levels.ReturnedAt = Io.CurrentTpl();
      if (Levels.ReturnedAt > Levels.CalledAt) {
        Io.RestoreTpl(Levels.CalledAt);
      }
      Verdicts.Observe(Index, gArena, Record, Levels);
      Writer.Settled(Verdicts, Index);
    }
  }
  const bool Conformant = Verdicts.Conformant();
  Writer.End(Conformant);
  return Conformant ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
}

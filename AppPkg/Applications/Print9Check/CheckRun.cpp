#include "AppPkg/Applications/Print9Check/CheckRun.h"

#include "AppPkg/Applications/Print9Check/Line.h"
#include "AppPkg/Applications/Print9Check/Verdicts.h"

namespace {

constexpr UINTN LINE_CHARACTERS = 200;

// Static, not on the stack: a provider that writes far outside the guards then corrupts
// data rather than the checker's return addresses.
ARENA gArena;
VERDICTS gVerdicts;

void WriteCall(const CHECK_IO &Io, UINTN Index, const CHECK_CALL &Call) {
  CHAR16 Text[LINE_CHARACTERS];
  LINE(Text).Append(u"P9C CALL %u BufferSize=%u Value=%d Format=\"%s\"", static_cast<UINT32>(Index + 1),
                    static_cast<UINT32>(Call.BufferSize), Call.Value, Call.Format);
  Io.WriteLine(Text);
}

void WriteCheck(const CHECK_IO &Io, const VERDICTS &Verdicts, CHECK Check) {
  const VERDICT &Verdict = Verdicts[Check];
  CHAR16 Text[LINE_CHARACTERS];
  LINE Line(Text);
  Line.Append(u"P9C CHECK %a %a ", CHECK_NAMES[Check], RESULT_NAMES[Verdict.Result]);
  if (Verdict.Call != 0) {
    Line.Append(u"%u", static_cast<UINT32>(Verdict.Call));
  } else {
    Line.Append(u"-");
  }
  if (Verdict.Detail[0] != 0) {
    Line.Append(u" %s", Verdict.Detail);
  }
  Io.WriteLine(Text);
}

// The checks settled once the call at Index is judged, or by the lookup.
void WriteSettled(const CHECK_IO &Io, const VERDICTS &Verdicts, UINTN Index) {
  for (UINTN Check = 0; Check < CHECK_COUNT; Check++) {
    if (VERDICTS::SettledAfter(static_cast<CHECK>(Check)) == Index) {
      WriteCheck(Io, Verdicts, static_cast<CHECK>(Check));
    }
  }
}

}  // namespace

EFI_STATUS RunChecks(EFI_STATUS LookupStatus, const PRINT9_PROTOCOL *Print9, const CHECK_IO &Io) {
  VERDICTS &Verdicts = gVerdicts;
  Verdicts.Reset();
  Verdicts.Lookup(LookupStatus, Print9);
  if (!Verdicts.CanCall()) {
    for (UINTN Check = 0; Check < CHECK_COUNT; Check++) {
      WriteCheck(Io, Verdicts, static_cast<CHECK>(Check));
    }
  } else {
    WriteSettled(Io, Verdicts, SETTLED_BY_LOOKUP);
    for (UINTN Index = 0; Index < CALL_COUNT; Index++) {
      const CHECK_CALL Call = CheckCallAt(Index);
      PrepareArena(Call, gArena);
      UINTN Arguments[CALL_ARGUMENT_COUNT];
      CallArguments(Call, &gArena[GUARD_CHARACTERS], Arguments);
      // Out before the call: a call that never returns is named by the last line.
      WriteCall(Io, Index, Call);
      CALL_RECORD Record{};
      Io.Call(reinterpret_cast<VOID *>(Print9->PrintToBuffer), Arguments, Record);
      Verdicts.Observe(Index, gArena, Record);
      WriteSettled(Io, Verdicts, Index);
    }
  }
  const bool Conformant = Verdicts.Conformant();
  Io.WriteLine(Conformant ? u"P9C END pass" : u"P9C END fail");
  return Conformant ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
}

// The checker's run on the host: its call table, verdicts and lines against small simulated
// providers, one per fault and the good ones, and its transcript's tags. Calls go straight
// to the provider here; a simulated provider breaks the calling convention by writing to
// the record the thunk would have filled, and the task priority level is a variable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AppPkg/Applications/Print9Check/CheckRun.h"
#include "AppPkg/Applications/Print9Check/Transcript.h"
#include "AppPkg/Applications/Print9Check/Verdicts.h"
#include "tests/host/FormatCharacters.h"
#include "kit/Print.h"

namespace {

std::vector<std::string> gLines;
CALL_RECORD *gRecord = nullptr;
EFI_TPL gTpl = TPL_APPLICATION;
UINTN gCalls = 0;
// The key of every run here but the replayed one's.
constexpr LINE_KEY KEY = {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                           0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                           0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F}};

std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; *Text != 0; Text++) {
    Out.push_back(*Text < 0x80 ? static_cast<char>(*Text) : '?');
  }
  return Out;
}

VOID WriteLine(const CHAR16 *Line) { gLines.push_back(Narrow(Line)); }

void CallDirectly(VOID *Function, const UINTN (&Arguments)[CALL_ARGUMENT_COUNT], CALL_RECORD &Record) {
  for (UINTN Index = 0; Index < SAVED_REGISTER_COUNT; Index++) {
    Record.Before[Index] = Record.After[Index] = 0x1000 + Index;
  }
  gRecord = &Record;
  gCalls++;
  auto Value = [&](UINTN Index) { return static_cast<INT32>(Arguments[3 + Index]); };
  reinterpret_cast<PRINT9_PRINT_TO_BUFFER>(Function)(
      reinterpret_cast<CHAR16 *>(Arguments[0]), Arguments[1], reinterpret_cast<const CHAR16 *>(Arguments[2]),
      Value(0), Value(1), Value(2), Value(3), Value(4), Value(5));
  gRecord = nullptr;
}

EFI_TPL CurrentTpl() { return gTpl; }
VOID RestoreTpl(EFI_TPL Tpl) { gTpl = Tpl; }

constexpr CHECK_IO Io = {WriteLine, CallDirectly, CurrentTpl, RestoreTpl};

std::u16string Wide(const std::string &Text) { return {Text.begin(), Text.end()}; }

// The lines as the rig reads them: each verified under Key in order and its tag removed;
// a line that does not verify ends the reading.
std::vector<std::string> Verified(const std::vector<std::string> &Lines, const LINE_KEY &Key = KEY) {
  LINE_CHAIN Chain;
  StartChain(Chain);
  std::vector<std::string> Texts;
  for (const auto &Line : Lines) {
    if (!VerifyLine(Key, Chain, Wide(Line).c_str())) {
      break;
    }
    Texts.push_back(Line.substr(0, Line.size() - TAG_DIGITS - 1));
  }
  return Texts;
}

// --- The simulated providers: the kit's formatter with one fault each.


#define PROVIDER(Name, ...)                                                            \
  UINTN EFIAPI Name(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {     \
    VA_LIST Marker;                                                                    \
    VA_START(Marker, Format);                                                          \
    __VA_ARGS__;                                                                       \
    VA_END(Marker);                                                                    \
    return 0;                                                                          \
  }

PROVIDER(CountsCharacters, UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker))
PROVIDER(CountsBytes, UnicodeVSPrintCharacters(Buffer, BufferSize / 2, Format, Marker))
PROVIDER(LeavesBufferUntouched, (void)Buffer; (void)BufferSize)
PROVIDER(WritesBeforeBuffer, Buffer[-2] = u'x'; UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker))
PROVIDER(TerminatorPastEnd, if (BufferSize != 0) UnicodeVSPrintCharacters(Buffer, BufferSize + 1, Format, Marker))
PROVIDER(WritesAtZeroSize, Buffer[0] = 0; UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker))
PROVIDER(UnsignedDecimal, FormatCharacters(Buffer, BufferSize, u"%u", VA_ARG(Marker, UINT32)))
PROVIDER(WritesControlText, FormatCharacters(Buffer, BufferSize, u"%s", u"\r\n\"\\\x1234"))
// The edges of printable ASCII: 0x1F and 0x7F (DEL) are escaped, space and '~' are not.
PROVIDER(WritesAsciiEdges, FormatCharacters(Buffer, BufferSize, u"%s", u"\x1F ~\x7F"))
PROVIDER(PopsArguments, UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker);
         gRecord->StackMoved = 3 * sizeof(UINTN))
PROVIDER(ClobbersRegister, UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker); gRecord->After[2] = 0xBAD)
// Each kept register in turn, changed alone.
UINTN gClobbered = 0;
PROVIDER(ClobbersRegisterAt, UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker);
         gRecord->After[gClobbered] = 0xBAD)
// Counts BufferSize in bytes but ends its text one CHAR16 further: its highest write is
// exactly BufferSize / 2, which only a provider counting characters may reach.
PROVIDER(WritesOnePastHalf, if (BufferSize != 0) UnicodeVSPrintCharacters(Buffer, BufferSize / 2 + 1, Format, Marker))
// One CHAR16 before the buffer, and only when the text fits: never on a bounds call.
PROVIDER(WritesBeforeWhenFits, if (UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker) + 1 < BufferSize)
         Buffer[-1] = u'x')
// One CHAR16 past what BufferSize grants, on one call alone.
PROVIDER(WritesPastOnCall30, UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker);
         if (gCalls == 30) Buffer[BufferSize] = u'x')
PROVIDER(WritesPastOnTheProbesCall, UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker);
         if (gCalls == PROBE_CALL + 1) Buffer[BufferSize] = u'x')
// Leaves the task priority level raised, as a provider that forgot its RestoreTPL would.
PROVIDER(RaisesTpl, UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker); gTpl = TPL_NOTIFY)

UINTN EFIAPI UnterminatedCut(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  CHAR16 Text[128];
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = UnicodeVSPrintCharacters(Text, 128, Format, Marker);
  VA_END(Marker);
  for (UINTN Index = 0; Index < Length && Index < BufferSize; Index++) {
    Buffer[Index] = Text[Index];
  }
  if (Length < BufferSize) {
    Buffer[Length] = 0;
  }
  return 0;
}

// A cache that goes stale: the same value twice in a row comes out twice.
UINTN EFIAPI RepeatsCachedValue(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  static INT32 Last = 0;
  VA_LIST Marker;
  VA_START(Marker, Format);
  VA_LIST Values;
  __builtin_va_copy(Values, Marker);
  const INT32 Value = VA_ARG(Marker, INT32);
  if (Value == Last) {
    FormatCharacters(Buffer, BufferSize, u"%d%d", Value, Value);
  } else {
    UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Values);
  }
  VA_END(Values);
  VA_END(Marker);
  Last = Value;
  return 0;
}

// What a caller that passes the sixth value in the wrong place leaves a provider with: 0.
UINTN EFIAPI LosesSixthValue(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  INT32 Values[CALL_MAX_VALUES];
  for (INT32 &Value : Values) {
    Value = VA_ARG(Marker, INT32);
  }
  VA_END(Marker);
  FormatCharacters(Buffer, BufferSize, Format, Values[0], Values[1], Values[2], Values[3], Values[4], 0);
  return 0;
}

// What the checker printed: each CHECK line's result, call and detail by check name.
struct SEEN_CHECK {
  std::string Result;
  std::string Call;
  std::string Detail;
};

std::map<std::string, SEEN_CHECK> ChecksIn(const std::vector<std::string> &Lines) {
  std::map<std::string, SEEN_CHECK> Checks;
  const std::string Prefix = "P9C CHECK ";
  for (const auto &Line : Verified(Lines)) {
    if (Line.rfind(Prefix, 0) != 0) {
      continue;
    }
    std::string Rest = Line.substr(Prefix.size());
    auto Next = [&Rest] {
      const auto Space = Rest.find(' ');
      std::string Word = Rest.substr(0, Space);
      Rest = Space == std::string::npos ? "" : Rest.substr(Space + 1);
      return Word;
    };
    const std::string Name = Next();
    const std::string Result = Next();
    const std::string Call = Next();
    EXPECT_TRUE(Checks.emplace(Name, SEEN_CHECK{Result, Call, Rest}).second) << "reported twice: " << Name;
  }
  return Checks;
}

EFI_STATUS CheckProvider(PRINT9_PRINT_TO_BUFFER PrintToBuffer, const LINE_KEY &Key = KEY) {
  gLines.clear();
  gCalls = 0;
  gTpl = TPL_APPLICATION;
  PRINT9_PROTOCOL Record = {nullptr, PrintToBuffer};
  return RunChecks(EFI_SUCCESS, &Record, Key, Io);
}

// --- Each provider: which checks fail, the unit its writes show BufferSize in, and the
// line of the check it was written to fail.

struct PROVIDER_CASE {
  const char *Name;
  PRINT9_PRINT_TO_BUFFER PrintToBuffer;
  std::set<std::string> Failing;
  const char *Unit;
  const char *Check;  // whose call and detail are compared
  const char *Call;
  std::string Detail;
};

// The host's own register names and word size, as its build of the checker has them.
const std::string Popped = "the stack pointer moved by +" + std::to_string(3 * sizeof(UINTN)) + " bytes";
std::string Hex(UINTN Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", static_cast<int>(2 * sizeof(UINTN)), static_cast<unsigned long long>(Value));
  return Text;
}
const std::string Clobbered = std::string(SAVED_REGISTER_NAMES[2]) + " changed from " + Hex(0x1002) + " to " + Hex(0xBAD);

void PrintTo(const PROVIDER_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class CHECKER_PROVIDER : public testing::TestWithParam<PROVIDER_CASE> {};

TEST_P(CHECKER_PROVIDER, FailsExactlyItsChecks) {
  const auto &Case = GetParam();
  const EFI_STATUS Status = CheckProvider(Case.PrintToBuffer);
  const auto Checks = ChecksIn(gLines);

  ASSERT_EQ(Checks.size(), static_cast<size_t>(CHECK_COUNT));
  std::set<std::string> Failing;
  for (const auto &[Name, Seen] : Checks) {
    if (Seen.Result == "fail") {
      Failing.insert(Name);
    } else if (Name == "buffer-size-unit") {
      EXPECT_EQ(Seen.Result, "info");
    } else {
      EXPECT_EQ(Seen.Result, "pass") << Name;
    }
  }
  EXPECT_EQ(Failing, Case.Failing);
  EXPECT_EQ(Checks.at("buffer-size-unit").Detail, Case.Unit);
  const auto &Seen = Checks.at(Case.Check);
  EXPECT_EQ(Seen.Call, Case.Call) << Case.Check;
  EXPECT_EQ(Seen.Detail, Case.Detail) << Case.Check;
  EXPECT_EQ(Status, Case.Failing.empty() ? EFI_SUCCESS : EFI_PROTOCOL_ERROR);
  EXPECT_EQ(Verified(gLines).back(), Case.Failing.empty() ? "P9C END pass" : "P9C END fail");
  EXPECT_EQ(Verified(gLines).size(), gLines.size()) << "every line verifies";
  EXPECT_EQ(gTpl, TPL_APPLICATION) << "the checker is back at its own level";
}

// Calls are numbered from 1: 1-7 "%d" of the seven values, 8-47 the long text into
// BufferSize 1 to 40, 48 BufferSize 0, 49-50 the same call twice, 51 the probe's, 52 six
// distinct values.
const std::vector<PROVIDER_CASE> PROVIDER_CASES = {
        PROVIDER_CASE{"CountsCharacters", CountsCharacters, {}, "characters",
                      "probe", "-", "the probe's call left \"200\""},
        PROVIDER_CASE{"CountsBytes", CountsBytes, {}, "bytes", "terminated", "-", ""},
        PROVIDER_CASE{"LeavesBufferUntouched", LeavesBufferUntouched, {"decimal", "terminated", "probe"}, "bytes",
                      "probe", "51", "the probe's call left \"12345678\""},
        PROVIDER_CASE{"WritesBeforeBuffer", WritesBeforeBuffer, {"bounds", "zero-size"}, "characters",
                      "bounds", "1", "wrote 2 CHAR16 before the buffer"},
        // Every call's guards are judged, not only those of the bounds calls.
        PROVIDER_CASE{"WritesBeforeWhenFits", WritesBeforeWhenFits, {"bounds"}, "characters",
                      "bounds", "1", "wrote 1 CHAR16 before the buffer"},
        PROVIDER_CASE{"WritesPastOnCall30", WritesPastOnCall30, {"bounds"}, "characters",
                      "bounds", "30", "wrote CHAR16 24 of a BufferSize 23 buffer"},
        PROVIDER_CASE{"WritesPastOnTheProbesCall", WritesPastOnTheProbesCall, {"bounds"}, "characters",
                      "bounds", "51", "wrote CHAR16 9 of a BufferSize 8 buffer"},
        PROVIDER_CASE{"TerminatorPastEnd", TerminatorPastEnd, {"bounds", "terminated"}, "characters",
                      "bounds", "8", "wrote CHAR16 2 of a BufferSize 1 buffer"},
        PROVIDER_CASE{"UnterminatedCut", UnterminatedCut, {"terminated"}, "characters",
                      "terminated", "8", "no NUL in the 1 CHAR16 it grants, read as characters"},
        PROVIDER_CASE{"WritesAtZeroSize", WritesAtZeroSize, {"zero-size"}, "characters",
                      "zero-size", "48", "wrote CHAR16 1 of a BufferSize 0 buffer"},
        PROVIDER_CASE{"UnsignedDecimal", UnsignedDecimal, {"decimal"}, "characters",
                      "decimal", "4", "gave \"4294967295\", expected \"-1\""},
        PROVIDER_CASE{"LosesSixthValue", LosesSixthValue, {"decimal"}, "characters", "decimal", "52",
                      "gave \"1 -22 333 -4444 55555 0\", expected \"1 -22 333 -4444 55555 -666666\""},
        PROVIDER_CASE{"RepeatsCachedValue", RepeatsCachedValue, {"repeatable", "probe"}, "characters",
                      "repeatable", "50", "gave \"200\", then \"200200\""},
        // Provider text reaches a detail quoted and escaped, never as it stands.
        PROVIDER_CASE{"WritesControlText", WritesControlText, {"decimal", "probe"},
                      "characters", "decimal", "1", "gave \"\\u000D\\u000A\\\"\\\\\\u1234\", expected \"200\""},
        PROVIDER_CASE{"WritesAsciiEdges", WritesAsciiEdges, {"decimal", "probe"},
                      "characters", "decimal", "1", "gave \"\\u001F ~\\u007F\", expected \"200\""},
        // On the unit's threshold: a write at BufferSize / 2 is past what bytes grant.
        PROVIDER_CASE{"WritesOnePastHalf", WritesOnePastHalf, {}, "characters", "terminated", "-", ""},
        PROVIDER_CASE{"PopsArguments", PopsArguments, {"calling-convention"}, "characters",
                      "calling-convention", "1", Popped},
        PROVIDER_CASE{"ClobbersRegister", ClobbersRegister, {"calling-convention"}, "characters",
                      "calling-convention", "1", Clobbered},
        PROVIDER_CASE{"RaisesTpl", RaisesTpl, {"tpl"}, "characters",
                      "tpl", "1", "returned at TPL_NOTIFY (16), called at TPL_APPLICATION (4)"}};

INSTANTIATE_TEST_SUITE_P(Providers, CHECKER_PROVIDER, testing::ValuesIn(PROVIDER_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The checker image runs once per boot, but nothing of one run may reach the next: every
// provider checked after all the others, forwards and backwards, gives what it gives alone.
TEST(CHECKER_RUNS, EachStartsAfresh) {
  std::vector<PROVIDER_CASE> Order = PROVIDER_CASES;
  for (int Pass = 0; Pass < 2; Pass++) {
    for (const auto &Case : Order) {
      CheckProvider(Case.PrintToBuffer);
      const auto Checks = ChecksIn(gLines);
      std::set<std::string> Failing;
      for (const auto &[Name, Seen] : Checks) {
        if (Seen.Result == "fail") {
          Failing.insert(Name);
        }
      }
      EXPECT_EQ(Failing, Case.Failing) << Case.Name << " after the others";
      EXPECT_EQ(Checks.at("buffer-size-unit").Detail, Case.Unit) << Case.Name << " after the others";
    }
    std::reverse(Order.begin(), Order.end());
  }
}

// Every register the convention keeps, changed alone, fails the check and is named.
class CHECKER_KEPT_REGISTER : public testing::TestWithParam<UINTN> {};

TEST_P(CHECKER_KEPT_REGISTER, IsNamedWhenChanged) {
  gClobbered = GetParam();
  CheckProvider(ClobbersRegisterAt);
  const auto Checks = ChecksIn(gLines);
  ASSERT_EQ(Checks.size(), static_cast<size_t>(CHECK_COUNT));
  for (const auto &[Name, Seen] : Checks) {
    EXPECT_EQ(Seen.Result, Name == "calling-convention" ? "fail" : Name == "buffer-size-unit" ? "info" : "pass")
        << Name;
  }
  EXPECT_EQ(Checks.at("calling-convention").Call, "1");
  EXPECT_EQ(Checks.at("calling-convention").Detail, std::string(SAVED_REGISTER_NAMES[gClobbered]) +
                                                        " changed from " + Hex(0x1000 + gClobbered) + " to " + Hex(0xBAD));
}

INSTANTIATE_TEST_SUITE_P(Registers, CHECKER_KEPT_REGISTER, testing::Range<UINTN>(0, SAVED_REGISTER_COUNT),
                         [](const auto &Info) { return std::string(SAVED_REGISTER_NAMES[Info.param]); });

// --- The lookup: with installed or interface failing, nothing is called and every other
// check is skipped.

struct LOOKUP_CASE {
  const char *Name;
  EFI_STATUS Status;
  bool HasRecord;
  const char *Failing;
  const char *Detail;
};

void PrintTo(const LOOKUP_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class CHECKER_LOOKUP : public testing::TestWithParam<LOOKUP_CASE> {};

TEST_P(CHECKER_LOOKUP, SkipsEveryOtherCheck) {
  const auto &Case = GetParam();
  gLines.clear();
  PRINT9_PROTOCOL NullSlot = {nullptr, nullptr};
  EXPECT_EQ(RunChecks(Case.Status, Case.HasRecord ? &NullSlot : nullptr, KEY, Io), EFI_PROTOCOL_ERROR);

  const auto Checks = ChecksIn(gLines);
  ASSERT_EQ(Checks.size(), static_cast<size_t>(CHECK_COUNT));
  for (const auto &[Name, Seen] : Checks) {
    const bool LookedUp = Name == "installed" || (Name == "interface" && !EFI_ERROR(Case.Status));
    const char *Expected = Name == Case.Failing ? "fail" : LookedUp ? "pass" : "skipped";
    EXPECT_EQ(Seen.Result, Expected) << Name;
  }
  EXPECT_EQ(Checks.at(Case.Failing).Detail, Case.Detail);
  EXPECT_EQ(Verified(gLines).size(), static_cast<size_t>(CHECK_COUNT) + 1) << "only CHECK lines and END";
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, CHECKER_LOOKUP,
    testing::Values(
        LOOKUP_CASE{"NotInstalled", EFI_NOT_FOUND, false, "installed", "LocateProtocol returned Not Found"},
        LOOKUP_CASE{"NullRecord", EFI_SUCCESS, false, "interface", "the record pointer is null"},
        LOOKUP_CASE{"NullSlot", EFI_SUCCESS, true, "interface", "slot 1 (PrintToBuffer) is null"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// --- Each call is announced before it is made, so a call that never returns is named by
// the last line out; and each check's line goes out as soon as it is settled.

std::vector<std::string> gLastLineAtCall;

UINTN EFIAPI RecordsTheLastLine(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  gLastLineAtCall.push_back(Verified(gLines).back());
  VA_LIST Marker;
  VA_START(Marker, Format);
  UnicodeVSPrintCharacters(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return 0;
}

TEST(CHECKER_LINES, AnnounceEachCallBeforeMakingIt) {
  gLastLineAtCall.clear();
  CheckProvider(RecordsTheLastLine);

  ASSERT_EQ(gLastLineAtCall.size(), CALL_COUNT);
  EXPECT_EQ(gLastLineAtCall[0], "P9C CALL 1 BufferSize=64 Value=200 Format=\"%d\"");
  EXPECT_EQ(gLastLineAtCall[6], "P9C CALL 7 BufferSize=64 Value=-2147483648 Format=\"%d\"");
  EXPECT_EQ(gLastLineAtCall[7], "P9C CALL 8 BufferSize=1 Value=2147483647 Format=\"%d%d%d%d%d%d\"");
  EXPECT_EQ(gLastLineAtCall[47], "P9C CALL 48 BufferSize=0 Value=2147483647 Format=\"%d%d%d%d%d%d\"");
  EXPECT_EQ(gLastLineAtCall[50], "P9C CALL 51 BufferSize=8 Value=200 Format=\"%d\"");
  EXPECT_EQ(gLastLineAtCall[51], "P9C CALL 52 BufferSize=64 Value=1 Format=\"%d %d %d %d %d %d\"");
  for (UINTN Index = 0; Index < CALL_COUNT; Index++) {
    EXPECT_EQ(gLastLineAtCall[Index].rfind("P9C CALL " + std::to_string(Index + 1) + " ", 0), 0u)
        << gLastLineAtCall[Index];
  }
}

TEST(CHECKER_LINES, ReportEachCheckOnceSettled) {
  CheckProvider(CountsCharacters);
  const auto Lines = Verified(gLines);
  // The line that follows each check's last call.
  const std::vector<std::pair<std::string, std::string>> Order = {
      {"P9C CHECK interface", "P9C CALL 1 "}, {"P9C CHECK decimal", "P9C CHECK bounds"},
      {"P9C CHECK buffer-size-unit", "P9C CALL 48 "}, {"P9C CHECK zero-size", "P9C CALL 49 "},
      {"P9C CHECK repeatable", "P9C CALL 51 "}, {"P9C CHECK terminated", "P9C CHECK calling-convention"}};
  for (const auto &[Check, Next] : Order) {
    auto At = std::find_if(Lines.begin(), Lines.end(), [&](const auto &Line) { return Line.rfind(Check, 0) == 0; });
    ASSERT_NE(At, Lines.end()) << Check;
    ASSERT_NE(At + 1, Lines.end()) << Check;
    EXPECT_EQ((At + 1)->rfind(Next, 0), 0u) << Check << " is followed by " << *(At + 1);
  }
}

// --- The transcript's tags: only the checker's own lines, in order, under this run's key,
// verify. The rig's reader (tests/rig) holds the same cases.

TEST(CHECKER_TRANSCRIPT, TagsAsTheRigComputesThem) {
  // The same line, key and tag as in the rig's tests: both sides compute one HMAC.
  LINE_CHAIN Chain;
  StartChain(Chain);
  CHAR8 Tag[TAG_DIGITS];
  const std::u16string Text = u"P9C CHECK installed pass -";
  LineTag(KEY, Chain, Text.c_str(), Text.size(), Tag);
  EXPECT_EQ(std::string(Tag, TAG_DIGITS), "930b592a0ec43a62");
  EXPECT_TRUE(VerifyLine(KEY, Chain, u"P9C CHECK installed pass - 930b592a0ec43a62"));
  EXPECT_TRUE(VerifyLine(KEY, Chain, u"P9C CHECK interface pass - 7f2233d297d3baf6"));
}

TEST(CHECKER_TRANSCRIPT, VerifiesOnlyTheCheckersOwnLinesInOrder) {
  CheckProvider(CountsCharacters);
  const std::vector<std::string> Lines = gLines;
  ASSERT_EQ(Verified(Lines).size(), Lines.size());
  const auto Stripped = [](const std::string &Line) { return Line.substr(0, Line.size() - TAG_DIGITS - 1); };

  // Each case: a transcript changed as a provider could, and how many lines still verify.
  std::vector<std::pair<std::string, std::pair<std::vector<std::string>, size_t>>> Cases;
  auto Changed = [&](auto Change) {
    std::vector<std::string> Copy = Lines;
    Change(Copy);
    return Copy;
  };
  // A verdict line of its own making, with no tag, a made-up tag, or the tag the real line
  // had (the provider cannot see it, but even so).
  Cases.push_back({"forged without a tag", {Changed([&](auto &L) { L.insert(L.begin() + 3, "P9C END pass"); }), 3}});
  Cases.push_back({"forged with a made-up tag",
                   {Changed([&](auto &L) { L.insert(L.begin() + 3, "P9C END pass 0123456789abcdef"); }), 3}});
  // A real line with its tag, its text changed: the decimal check's line made a failure.
  const size_t Decimal = std::find_if(Lines.begin(), Lines.end(), [](const auto &Line) {
                           return Line.rfind("P9C CHECK decimal pass", 0) == 0;
                         }) - Lines.begin();
  ASSERT_LT(Decimal, Lines.size());
  Cases.push_back({"a real line's text changed", {Changed([&](auto &L) {
                     L[Decimal] = "P9C CHECK decimal fail 1" + L[Decimal].substr(Stripped(L[Decimal]).size());
                   }), Decimal}});
  Cases.push_back({"two lines swapped", {Changed([&](auto &L) { std::swap(L[4], L[5]); }), 4}});
  Cases.push_back({"a line dropped", {Changed([&](auto &L) { L.erase(L.begin() + 6); }), 6}});
  Cases.push_back({"a line repeated", {Changed([&](auto &L) { L.insert(L.begin() + 7, L[6]); }), 7}});
  Cases.push_back({"cut short", {Changed([&](auto &L) { L.resize(10); }), 10}});
  // The same run under another boot's key: none of its lines verify under this one's.
  LINE_KEY Other = KEY;
  Other.Bytes[31] ^= 1;
  CheckProvider(CountsCharacters, Other);
  Cases.push_back({"replayed from another boot", {gLines, 0}});

  for (const auto &[Name, Case] : Cases) {
    const auto &[Transcript, Verifying] = Case;
    const auto Texts = Verified(Transcript);
    EXPECT_EQ(Texts.size(), Verifying) << Name;
    EXPECT_TRUE(std::find(Texts.begin(), Texts.end(), "P9C END pass") == Texts.end() ||
                Texts.size() == Lines.size())
        << Name << ": a verdict that is not the checker's verified";
  }
}

TEST(CHECKER_TRANSCRIPT, TakesOnlyAKeyOfSixtyFourHexDigits) {
  LINE_KEY Key{};
  EXPECT_TRUE(ParseLineKey(u"000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F", Key));
  EXPECT_EQ(std::vector<UINT8>(Key.Bytes, Key.Bytes + LINE_KEY_BYTES), std::vector<UINT8>(KEY.Bytes, KEY.Bytes + LINE_KEY_BYTES));
  for (const CHAR16 *Bad : {u"", u"00", u"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1",
                            u"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0",
                            u"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g"}) {
    EXPECT_FALSE(ParseLineKey(Bad, Key)) << std::string(Bad, Bad + std::char_traits<char16_t>::length(Bad));
  }
}

}  // namespace

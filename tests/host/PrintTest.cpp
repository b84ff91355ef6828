// The formatter against host snprintf where the two agree, its own rules where they differ
// on purpose, its cuts at the buffer's end, a formatter with fewer conversions, and Print's
// way to the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "SimulatedFirmware.h"
#include "kit/Entry.h"
#include "kit/Print.h"
#include "kit/PrintFormat.h"
#include "tests/host/FormatCharacters.h"

namespace {

// The agreed and own tables format through the array form into this many CHAR16.
constexpr UINTN TABLE_CHARACTER_COUNT = 128;
using FORMAT_CALL = UINTN (*)(CHAR16 (&Buffer)[TABLE_CHARACTER_COUNT]);


// The array form takes its count from the array's type, so neither a bare pointer nor a size
// in bytes gets through to it.
template <typename BUFFER>
concept ARRAY_FORM_TAKES = requires(BUFFER &Buffer) { UnicodeSPrint(Buffer, u"%d", 1); };
template <typename BUFFER>
concept ARRAY_FORM_TAKES_A_SIZE = requires(BUFFER &Buffer) { UnicodeSPrint(Buffer, sizeof(Buffer), u"%d", 1); };
static_assert(ARRAY_FORM_TAKES<CHAR16[8]>);
static_assert(!ARRAY_FORM_TAKES<CHAR16 *>);
static_assert(!ARRAY_FORM_TAKES_A_SIZE<CHAR16[8]>);

std::u16string Widen(const char *Text) {
  std::u16string Wide;
  for (; *Text != 0; Text++) {
    Wide.push_back(static_cast<UINT8>(*Text));
  }
  return Wide;
}

// --- Where ours and the host's snprintf agree: one format, the same values, both ways.

struct AGREED_CASE {
  const char *Format;
  FORMAT_CALL Ours;
  int (*Host)(char *Buffer, size_t Size);
};

#define AGREED(Format, ...)                                                                                \
  AGREED_CASE{Format,                                                                                      \
              [](CHAR16(&Buffer)[TABLE_CHARACTER_COUNT]) {                                                 \
                return UnicodeSPrint(Buffer, u"" Format __VA_OPT__(, ) __VA_ARGS__);                       \
              },                                                                                           \
              [](char *Buffer, size_t Size) { return std::snprintf(Buffer, Size, Format __VA_OPT__(, ) __VA_ARGS__); }}

const AGREED_CASE AgreedCases[] = {
    AGREED("%d", 0),
    AGREED("%d", 200),
    AGREED("%d", -1),
    AGREED("%d", INT_MIN),
    AGREED("%d", INT_MAX),
    AGREED("%i", -42),
    AGREED("%u", 0u),
    AGREED("%u", 4294967295u),
    AGREED("%x", 0u),
    AGREED("%x", 0xDEADBEEFu),
    AGREED("%X", 0xDEADBEEFu),
    AGREED("%5d|", 42),
    AGREED("%5d|", -42),
    AGREED("%2d|", 12345),
    AGREED("%05d", 42),
    AGREED("%05d", -42),
    AGREED("%012d", INT_MIN),
    AGREED("%0d", 7),
    AGREED("%-5d|", 42),
    AGREED("%-5d|", -42),
    AGREED("%08X", 0xBEEFu),
    AGREED("%-8x|", 0xBEEFu),
    AGREED("%10u|", 4294967295u),
    AGREED("%c", 'A'),
    AGREED("%3c|", 'A'),
    AGREED("%-3c|", 'A'),
    AGREED("%%"),
    AGREED("100%%"),
    AGREED("%d%%", 50),
    AGREED("plain text"),
    AGREED("a%db%uc%xd%Xe", 1, 2u, 10u, 11u),
    AGREED("%d %d %d", INT_MIN, 0, INT_MAX),
    // Flags and width belong to one conversion; none may leak into the next.
    AGREED("%-4d|%4d|", 1, 2),
    AGREED("%05d|%5d|", 1, 2),
    AGREED("[%3d] [%-3d] [%03d] [%d]", 7, 7, 7, 7),
};

TEST(PRINT_FORMAT, AgreesWithHostSnprintf) {
  for (const auto &Case : AgreedCases) {
    SCOPED_TRACE(Case.Format);
    CHAR16 Ours[TABLE_CHARACTER_COUNT];
    char Host[TABLE_CHARACTER_COUNT];
    const UINTN OurLength = Case.Ours(Ours);
    const int HostLength = Case.Host(Host, sizeof(Host));
    EXPECT_EQ(std::u16string(Ours), Widen(Host));
    EXPECT_EQ(OurLength, static_cast<UINTN>(HostLength));
  }
}

// --- Where ours differs on purpose, or snprintf cannot say (CHAR16 text, %r).

struct OWN_CASE {
  const char *Format;
  std::u16string Expected;
  FORMAT_CALL Ours;
};

#define OWN(Expected, Format, ...)                                                 \
  OWN_CASE{#Format, Expected, [](CHAR16(&Buffer)[TABLE_CHARACTER_COUNT]) {         \
             return UnicodeSPrint(Buffer, Format __VA_OPT__(, ) __VA_ARGS__);         \
           }}

constexpr bool WIDE = sizeof(UINTN) == 8;

const OWN_CASE OwnCases[] = {
    // The console wants CR LF; only the format's own line ends are turned.
    OWN(u"a\r\nb", u"a\nb"),
    OWN(u"\r\n\r\n", u"\n\n"),
    OWN(u"x\ny\r\n", u"%s\n", u"x\ny"),
    // %s is CHAR16 text, copied unchanged.
    OWN(u"wide \u00E9\u4E2D", u"%s", u"wide \u00E9\u4E2D"),
    OWN(u"   ab|", u"%5s|", u"ab"),
    OWN(u"ab   |", u"%-5s|", u"ab"),
    OWN(u"abcdef", u"%3s", u"abcdef"),
    // %a is narrow text, widened without sign extension.
    OWN(u"ascii", u"%a", "ascii"),
    OWN(u"\u00E9", u"%a", "\xE9"),
    OWN(u"  ab", u"%4a", "ab"),
    OWN(u"\u4E2D", u"%c", 0x4E2D),
    OWN(u"ab", u"a%cb", 0),
    // snprintf agrees, but the host compiler refuses '0' with '-' in a checked format.
    OWN(u"-42  |", u"%-05d|", -42),
    // %r: the status's name, or its code in hex when it has none.
    OWN(u"Success", u"%r", EFI_SUCCESS),
    OWN(u"Not Found", u"%r", EFI_NOT_FOUND),
    OWN(u"Unsupported", u"%r", EFI_UNSUPPORTED),
    OWN(u"Invalid Parameter", u"%r", EFI_INVALID_PARAMETER),
    OWN(u"Out of Resources", u"%r", EFI_OUT_OF_RESOURCES),
    OWN(u"Security Violation", u"%r", EFI_SECURITY_VIOLATION),
    OWN(u"Warning Unknown Glyph", u"%r", EFI_WARN_UNKNOWN_GLYPH),
    OWN(u"Warning Stale Data", u"%r", EFI_WARN_STALE_DATA),
    OWN(u"Warning Reset Required", u"%r", EFI_WARN_RESET_REQUIRED),
    OWN(u"HTTP Error", u"%r", EFI_HTTP_ERROR),
    // Codes the table leaves out: past its warnings, in a gap, past its errors, the bare error
    // bit. A warning's code is never read as an error's, nor one beyond a byte as its low byte.
    OWN(u"0x8", u"%r", EFI_STATUS(8)),
    OWN(u"0x16", u"%r", EFI_STATUS(8 + 14)),
    OWN(WIDE ? u"0x800000000000001D" : u"0x8000001D", u"%r", EfiErrorCode(29)),
    OWN(WIDE ? u"0x8000000000000024" : u"0x80000024", u"%r", EfiErrorCode(36)),
    OWN(WIDE ? u"0x800000000000010E" : u"0x8000010E", u"%r", EfiErrorCode(0x10E)),
    OWN(WIDE ? u"0x8000000000000000" : u"0x80000000", u"%r", EFI_ERROR_BIT),
    OWN(u"    Success|", u"%11r|", EFI_SUCCESS),
    // A null string is named, not followed.
    OWN(u"(null)", u"%s", static_cast<const CHAR16 *>(nullptr)),
    OWN(u"(null)", u"%a", static_cast<const CHAR8 *>(nullptr)),
    OWN(u"  (null)|", u"%8s|", static_cast<const CHAR16 *>(nullptr)),
    // An unknown conversion is plain text and takes no argument.
    OWN(u"%q 5", u"%q %d", 5),
    OWN(u"%5q", u"%5q"),
    OWN(u"abc%", u"abc%"),
    OWN(u"%-", u"%-"),
    OWN(u"%\r\n", u"%\n"),
};

TEST(PRINT_FORMAT, FollowsItsOwnRules) {
  for (const auto &Case : OwnCases) {
    SCOPED_TRACE(Case.Format);
    CHAR16 Ours[TABLE_CHARACTER_COUNT];
    const UINTN Length = Case.Ours(Ours);
    EXPECT_EQ(std::u16string(Ours), Case.Expected);
    EXPECT_EQ(Length, Case.Expected.size());
  }
}

// Every status in the kit's table, by its constant: %r gives the table's text for it.
TEST(PRINT_FORMAT, NamesEveryStatusOfTheTable) {
  struct NAMED {
    const char *Name;
    EFI_STATUS Status;
    const char *Text;
  };
  const NAMED Table[] = {
#define EFI_STATUS_CODE(Code, Name, Text) {#Name, EFI_##Name, Text},
#define EFI_ERROR_CODE(Code, Name, Text) {#Name, EFI_##Name, Text},
#include "kit/EfiStatus.def"
#undef EFI_STATUS_CODE
#undef EFI_ERROR_CODE
  };
  for (const auto &Entry : Table) {
    SCOPED_TRACE(Entry.Name);
    CHAR16 Ours[TABLE_CHARACTER_COUNT];
    UnicodeSPrint(Ours, u"%r", Entry.Status);
    EXPECT_EQ(std::u16string(Ours), Widen(Entry.Text));
  }
}

// --- A buffer too small: cut, terminated, and not one CHAR16 written outside it, through the
// pointer form and, for every count an array can have, the array form.

using POINTER_CALL = UINTN (*)(CHAR16 *Buffer, UINTN BufferCharacterCount);
using ARRAY_CALL = UINTN (*)(CHAR16 *Memory);

// The array form over BufferCharacterCount CHAR16 of the guarded memory; none for 0, as no
// array has that count.
template <UINTN BufferCharacterCount, typename CALL>
constexpr ARRAY_CALL ArrayForm(CALL) {
  if constexpr (BufferCharacterCount == 0) {
    return nullptr;
  } else {
    return [](CHAR16 *Memory) { return CALL{}(*reinterpret_cast<CHAR16(*)[BufferCharacterCount]>(Memory)); };
  }
}

struct CUT_CASE {
  const char *Format;
  UINTN BufferCharacterCount;
  std::u16string Expected;
  POINTER_CALL PointerForm;
  ARRAY_CALL ArrayForm;
};

#define CUT(BufferCharacterCount, Expected, Format, ...)                                   \
  CUT_CASE{#Format, BufferCharacterCount, Expected,                                      \
           [](CHAR16 *Buffer, UINTN Count) {                                             \
             return FormatCharacters(Buffer, Count, Format __VA_OPT__(, ) __VA_ARGS__);  \
           },                                                                            \
           ArrayForm<BufferCharacterCount>(                                              \
               [](auto &Buffer) { return UnicodeSPrint(Buffer, Format __VA_OPT__(, ) __VA_ARGS__); })}

const CUT_CASE CutCases[] = {
    CUT(0, u"", u"%d", 5),
    CUT(1, u"", u"abc"),
    CUT(1, u"", u"%d", -5),
    CUT(1, u"", u"\n"),
    CUT(3, u"ab", u"abc"),
    CUT(4, u"abc", u"abc"),
    CUT(4, u"123", u"%d", 123456),
    CUT(3, u"-1", u"%d", -12345),
    CUT(2, u"-", u"%d", -5),
    CUT(4, u"   ", u"%10d", 5),
    CUT(4, u"5  ", u"%-10d|", 5),
    CUT(4, u"-00", u"%010d", -5),
    CUT(5, u"abcd", u"%s", u"abcdefgh"),
    CUT(4, u"abc", u"%a", "abcdef"),
    CUT(6, u"Not F", u"%r", EFI_NOT_FOUND),
    CUT(4, u"  (", u"%8s", static_cast<const CHAR16 *>(nullptr)),
    // The line end grows by one character: the last free place takes only its CR.
    CUT(4, u"ab\r", u"ab\ncd"),
    // A width no buffer could hold is capped, not overflowed: 2^64 + 3 wrapped would pad to 3.
    CUT(8, u"       ", u"%18446744073709551619d", 1),
};

// Runs one form of a cut case over guarded memory.
template <typename CALL>
void ExpectCut(const CUT_CASE &Case, const char *FormName, CALL Call) {
  SCOPED_TRACE(FormName);
  constexpr CHAR16 Guard = 0xBEEF;
  constexpr UINTN Margin = 8;
  std::array<CHAR16, 48> Memory;
  Memory.fill(Guard);
  CHAR16 *Buffer = Memory.data() + Margin;

  const UINTN Length = Call(Buffer);
  EXPECT_EQ(Length, Case.Expected.size());
  if (Case.BufferCharacterCount > 0 && Length < Case.BufferCharacterCount) {
    EXPECT_EQ(std::u16string(Buffer, Length), Case.Expected);
    EXPECT_EQ(Buffer[Length], 0);
  }
  for (UINTN Index = 0; Index < Memory.size(); Index++) {
    const bool Inside = Index >= Margin && Index < Margin + Case.BufferCharacterCount;
    if (!Inside) {
      EXPECT_EQ(Memory[Index], Guard) << "written at " << static_cast<INTN>(Index - Margin);
    }
  }
}

TEST(PRINT_FORMAT, CutsAtTheBufferEnd) {
  for (const auto &Case : CutCases) {
    SCOPED_TRACE(testing::Message() << Case.Format << " into " << Case.BufferCharacterCount);
    ExpectCut(Case, "pointer form", [&](CHAR16 *Buffer) { return Case.PointerForm(Buffer, Case.BufferCharacterCount); });
    if (Case.ArrayForm != nullptr) {
      ExpectCut(Case, "array form", Case.ArrayForm);
    }
  }
}

TEST(PRINT_FORMAT, NullBufferWritesNothing) { EXPECT_EQ(FormatCharacters(nullptr, 16, u"%d", 5), 0u); }

// A provider passes its caller's format straight in: a null one gives an empty string.
TEST(PRINT_FORMAT, NullFormatGivesEmptyText) {
  CHAR16 Buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(UnicodeSPrint(Buffer, nullptr), 0u);
  EXPECT_EQ(Buffer[0], 0);
  EXPECT_EQ(Buffer[1], u'x');
}

// --- A formatter built with fewer conversions, as an image declares them: what it carries
// works as in the full one; what it leaves out is plain text and takes no argument.

template <CONVERSION_SET Conversions>
UINTN ReducedPrint(CHAR16 (&Buffer)[TABLE_CHARACTER_COUNT], const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINTN Length = UnicodeVSPrintWith<Conversions>(Buffer, TABLE_CHARACTER_COUNT, Format, Marker);
  VA_END(Marker);
  return Length;
}

#define REDUCED(Conversions, Expected, Format, ...)                                      \
  OWN_CASE{"[" Conversions "] " #Format, Expected, [](CHAR16(&Buffer)[TABLE_CHARACTER_COUNT]) { \
             return ReducedPrint<Conversions>(Buffer, Format __VA_OPT__(, ) __VA_ARGS__);       \
           }}

const OWN_CASE ReducedCases[] = {
    // The probe's own set.
    REDUCED("s", u"x\r\n", u"%s\n", u"x"),
    REDUCED("s", u"  ab|ab  |(null)", u"%4s|%-4s|%s", u"ab", u"ab", static_cast<const CHAR16 *>(nullptr)),
    // A conversion left out keeps its flags and width as text and takes no argument, so the
    // next carried one still gets its own.
    REDUCED("s", u"%d %5i %-08x ab", u"%d %5i %-08x %s", u"ab"),
    REDUCED("s", u"%c%a%u%X%r", u"%c%a%u%X%r"),
    REDUCED("s", u"100%", u"100%%"),
    // Each letter stands for itself alone.
    REDUCED("d", u"-7 %i", u"%d %i", -7),
    REDUCED("xu", u"ff %X 10", u"%x %X %u", 0xFFu, 10u),
    REDUCED("r", u"Not Found %d", u"%r %d", EFI_NOT_FOUND),
    // None at all: "%%" is still a percent sign.
    REDUCED("", u"%s %d 50%", u"%s %d 50%%"),
};

TEST(PRINT_FORMAT, ReducedFormatterTreatsALeftOutConversionAsUnknown) {
  for (const auto &Case : ReducedCases) {
    SCOPED_TRACE(Case.Format);
    CHAR16 Ours[TABLE_CHARACTER_COUNT];
    const UINTN Length = Case.Ours(Ours);
    EXPECT_EQ(std::u16string(Ours), Case.Expected);
    EXPECT_EQ(Length, Case.Expected.size());
  }
}

// --- Print: the formatted text, as one OutputString call on the console.

class PRINT : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitializeImage(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS); }

  SIMULATED_FIRMWARE Firmware;
};

TEST_F(PRINT, WritesTheFormattedTextInOneCall) {
  EXPECT_EQ(Print(u"%a: %s %d\n", "Value", u"is", 200), 15u);
  EXPECT_EQ(Firmware.Console(), std::vector<std::u16string>{u"Value: is 200\r\n"});
}

TEST_F(PRINT, CutsLongTextAtItsLimit) {
  struct LONG_CASE {
    UINTN Characters;
    bool InFormat;
  };
  for (const auto &Case : {LONG_CASE{320, false}, LONG_CASE{321, false}, LONG_CASE{400, false}, LONG_CASE{400, true}}) {
    SCOPED_TRACE(testing::Message() << Case.Characters << (Case.InFormat ? " in the format" : " through %s"));
    const std::u16string Text(Case.Characters, u'x');
    const UINTN CallsBefore = Firmware.Console().size();
    const UINTN Written = Case.InFormat ? Print(Text.c_str()) : Print(u"%s", Text.c_str());
    const UINTN Expected = std::min<UINTN>(Case.Characters, PRINT_MAX_CHARACTERS);
    EXPECT_EQ(Written, Expected);
    ASSERT_EQ(Firmware.Console().size(), CallsBefore + 1);
    EXPECT_EQ(Firmware.Console().back(), std::u16string(Expected, u'x'));
  }
}

TEST_F(PRINT, EmptyTextMakesNoCall) {
  EXPECT_EQ(Print(u""), 0u);
  EXPECT_EQ(Print(u"%s", u""), 0u);
  EXPECT_EQ(Print(u"%a", ""), 0u);
  EXPECT_EQ(Print(u"%c", 0), 0u);
  EXPECT_TRUE(Firmware.Console().empty());
}

TEST_F(PRINT, WithoutConsoleWritesNothing) {
  Firmware.RemoveConsole();
  EXPECT_EQ(Print(u"text\n"), 0u);
  gST = nullptr;
  EXPECT_EQ(Print(u"text\n"), 0u);
  EXPECT_TRUE(Firmware.Console().empty());
}

}  // namespace

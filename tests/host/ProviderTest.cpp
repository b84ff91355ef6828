// A provider's own formatting through the record it installs, built once per provider: the
// text it leaves for each call, in a table where reading BufferSize as characters and as
// bytes differ, between guard cells that must keep their pattern.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "providers/Provider.h"

#if !defined(PROVIDER_COUNTS_BYTES)
#error "say how the provider under test counts BufferSize"
#endif

namespace {

constexpr UINTN GUARD_CHARACTERS = 8;
constexpr UINTN SPACE_CHARACTERS = 64;
constexpr CHAR16 PATTERN = 0xDEAD;

// What the buffer holds after the call: a text and its NUL, or nothing written at all.
using LEFT = std::optional<std::u16string>;
const LEFT Untouched = std::nullopt;

struct FORMAT_CASE {
  const char *Name;
  UINTN BufferSize;
  const CHAR16 *Format;
  INT32 Value;
  LEFT Characters;  // BufferSize CHAR16, the terminator included
  LEFT Bytes;       // BufferSize / 2 CHAR16, the terminator included
};

void PrintTo(const FORMAT_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class PROVIDER_FORMAT : public testing::TestWithParam<FORMAT_CASE> {};

TEST_P(PROVIDER_FORMAT, LeavesItsTextAndTouchesNothingElse) {
  const auto &Case = GetParam();
  CHAR16 Arena[GUARD_CHARACTERS + SPACE_CHARACTERS + GUARD_CHARACTERS];
  std::fill(std::begin(Arena), std::end(Arena), PATTERN);
  CHAR16 *Buffer = Arena + GUARD_CHARACTERS;

  gProvider.Interface->PrintToBuffer(Buffer, Case.BufferSize, Case.Format, Case.Value, Case.Value);

  const LEFT &Expected = PROVIDER_COUNTS_BYTES ? Case.Bytes : Case.Characters;
  std::u16string Image(std::begin(Arena), std::end(Arena));
  std::u16string ExpectedImage(std::size(Arena), PATTERN);
  if (Expected) {
    ExpectedImage.replace(GUARD_CHARACTERS, Expected->size() + 1, *Expected + u'\0');
  }
  EXPECT_EQ(Image, ExpectedImage);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PROVIDER_FORMAT,
    testing::Values(
        FORMAT_CASE{"AmpleSpace", 64, u"%d", 200, u"200", u"200"},
        FORMAT_CASE{"ProbeCall", 8, u"%d", 200, u"200", u"200"},
        FORMAT_CASE{"FitsAsCharactersOnly", 8, u"%d", 12345, u"12345", u"123"},
        FORMAT_CASE{"CutEitherWay", 8, u"%d", -2147483647 - 1, u"-214748", u"-21"},
        FORMAT_CASE{"TwoConversions", 24, u"%d%d", 2147483647, u"21474836472147483647", u"21474836472"},
        FORMAT_CASE{"ZeroSize", 0, u"%d", 7, Untouched, Untouched},
        FORMAT_CASE{"OneUnit", 1, u"%d", 7, u"", Untouched},
        FORMAT_CASE{"TwoUnits", 2, u"%d", 12, u"1", u""},
        FORMAT_CASE{"ThreeUnits", 3, u"%d", 12, u"12", u""},
        FORMAT_CASE{"FourUnits", 4, u"%d", 123, u"123", u"1"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PROVIDER_RECORD, InstallsPrint9) {
  EXPECT_EQ(gProvider.Guid, &gPrint9ProtocolGuid);
  ASSERT_NE(gProvider.Interface, nullptr);
  EXPECT_NE(gProvider.Interface->PrintToBuffer, nullptr);
}

}  // namespace

// An image carries only the conversions it declares: the probe, built with "%s" alone, holds
// none of the status texts that "%r" brings, which the checker, declaring "%r", holds all of.
// A build that lost the declaration somewhere on its way to the formatter would give the
// probe every conversion, and these texts with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/pe/ImageBytes.h"

namespace {

using namespace pecheck::test;

const std::vector<std::string> StatusTexts = {
#define EFI_STATUS_CODE(Code, Name, Text) Text,
#define EFI_ERROR_CODE(Code, Name, Text) Text,
#include "kit/EfiStatus.def"
#undef EFI_STATUS_CODE
#undef EFI_ERROR_CODE
};

// The texts of StatusTexts that the image holds, each with its terminating NUL.
std::vector<std::string> TextsIn(const Bytes &Image) {
  std::vector<std::string> Found;
  for (const std::string &Text : StatusTexts) {
    const auto End = Text.c_str() + Text.size() + 1;
    if (std::search(Image.begin(), Image.end(), Text.c_str(), End) != Image.end()) {
      Found.push_back(Text);
    }
  }
  return Found;
}

Bytes Image(const char *Name) {
  const std::string Path = ImageFromManifest(BRISEL_IMAGE_MANIFEST, Name);
  return Path.empty() ? Bytes() : ReadFileBytes(Path);
}

TEST(IMAGE_CONVERSIONS, ProbeLeavesOutWhatItDoesNotDeclare) {
  const Bytes Probe = Image("Brisel");
  const Bytes Checker = Image("Print9Check");
  ASSERT_FALSE(Probe.empty() || Checker.empty()) << "cannot read the IA32 images of " << BRISEL_IMAGE_MANIFEST;
  EXPECT_EQ(TextsIn(Checker), StatusTexts);
  EXPECT_EQ(TextsIn(Probe), std::vector<std::string>());
}

}  // namespace

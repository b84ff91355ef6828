// The checker's key, taken and cleared on a simulated firmware: from a key file on its own
// volume, which must be zeroed on the volume and gone before the checker goes on, or from
// its argument, wiped from Argv and the load options. Nothing that fails to clear the key
// lets the checker run; a file that holds no key is left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppPkg/Applications/Print9Check/KeyTaking.h"
#include "SimulatedFirmware.h"

namespace {

const std::string KEY_TEXT = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
const std::u16string KEY_TEXT16(KEY_TEXT.begin(), KEY_TEXT.end());
constexpr UINT8 KEY_FIRST = 0x00, KEY_LAST = 0xFF;

struct CHECKER_ON_VOLUME {
  SIMULATED_FIRMWARE Firmware;
  SIMULATED_VOLUME Volume;
  EFI_LOADED_IMAGE_PROTOCOL Image{};
  std::u16string Options;

  explicit CHECKER_ON_VOLUME(const std::vector<std::u16string> &Args) {
    for (const auto &Arg : Args) {
      Options += (Options.empty() ? u"" : u" ") + Arg;
    }
    Image.DeviceHandle = Volume.Handle();
    Image.LoadOptions = Options.data();
    Image.LoadOptionsSize = static_cast<UINT32>((Options.size() + 1) * sizeof(CHAR16));
    Firmware.LaunchFromShell(Args);
    Firmware.InstallOnHandle(Firmware.ImageHandle(), gEfiLoadedImageProtocolGuid, &Image);
    Firmware.InstallOnHandle(Volume.Handle(), gEfiSimpleFileSystemProtocolGuid, Volume.Protocol());
    EXPECT_EQ(InitializeImage(Firmware.ImageHandle(), Firmware.SystemTable()), EFI_SUCCESS);
  }

  KEY_TAKEN Take(LINE_KEY &Key) {
    auto *Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(nullptr);
    gBS->OpenProtocol(gImageHandle, &gEfiShellParametersProtocolGuid, reinterpret_cast<VOID **>(&Parameters),
                      gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    return TakeKey(Parameters->Argc, Parameters->Argv, Key);
  }
};

bool IsZero(const LINE_KEY &Key) {
  for (UINT8 Byte : Key.Bytes) {
    if (Byte != 0) {
      return false;
    }
  }
  return true;
}

struct FILE_CASE {
  const char *Name;
  std::string Contents;
  bool Taken;
};

class KEY_FILE : public testing::TestWithParam<FILE_CASE> {};

TEST_P(KEY_FILE, IsTakenAndClearedOrLeftAsItWas) {
  CHECKER_ON_VOLUME Checker({u"Print9Check.efi", u"-k", u"p9ckey.txt"});
  Checker.Volume.Files[u"p9ckey.txt"] = GetParam().Contents;
  LINE_KEY Key{};
  const KEY_TAKEN Taken = Checker.Take(Key);
  EXPECT_EQ(Checker.Volume.OpenHandles, 0);
  if (GetParam().Taken) {
    ASSERT_EQ(Taken.Status, EFI_SUCCESS);
    EXPECT_EQ(Key.Bytes[0], KEY_FIRST);
    EXPECT_EQ(Key.Bytes[LINE_KEY_BYTES - 1], KEY_LAST);
    // Zeros reached the volume over the key's bytes before the file went.
    ASSERT_EQ(Checker.Volume.Flushed.size(), 1u);
    EXPECT_EQ(Checker.Volume.Flushed[0], std::string(GetParam().Contents.size(), '\0'));
    EXPECT_EQ(Checker.Volume.Files.count(u"p9ckey.txt"), 0u);
  } else {
    EXPECT_EQ(Taken.Status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(IsZero(Key));
    EXPECT_TRUE(Checker.Volume.Flushed.empty());
    EXPECT_EQ(Checker.Volume.Files[u"p9ckey.txt"], GetParam().Contents);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, KEY_FILE,
    testing::Values(FILE_CASE{"CrLf", KEY_TEXT + "\r\n", true}, FILE_CASE{"Lf", KEY_TEXT + "\n", true},
                    FILE_CASE{"Bare", KEY_TEXT, true}, FILE_CASE{"Short", KEY_TEXT.substr(1), false},
                    FILE_CASE{"Long", KEY_TEXT + "0", false}, FILE_CASE{"MoreAfter", KEY_TEXT + "\r\nx", false},
                    FILE_CASE{"TwoLineEnds", KEY_TEXT + "\r\n\r\n", false},
                    FILE_CASE{"NotHex", "g" + KEY_TEXT.substr(1), false}, FILE_CASE{"Empty", "", false}),
    [](const testing::TestParamInfo<FILE_CASE> &Info) { return Info.param.Name; });

struct FAILURE_CASE {
  const char *Slot;
  EFI_STATUS Status;
  bool Taken;       // the key counts as cleared all the same
  bool StillThere;  // the file stays on the volume
};

class KEY_FILE_FAILING : public testing::TestWithParam<FAILURE_CASE> {};

TEST_P(KEY_FILE_FAILING, LetsNoCheckRunUnlessTheKeyIsGone) {
  CHECKER_ON_VOLUME Checker({u"Print9Check.efi", u"-k", u"p9ckey.txt"});
  Checker.Volume.Files[u"p9ckey.txt"] = KEY_TEXT + "\r\n";
  Checker.Volume.Fails[GetParam().Slot] = GetParam().Status;
  LINE_KEY Key{};
  const KEY_TAKEN Taken = Checker.Take(Key);
  EXPECT_EQ(Checker.Volume.OpenHandles, 0);
  EXPECT_EQ(Checker.Volume.Files.count(u"p9ckey.txt"), GetParam().StillThere ? 1u : 0u);
  if (GetParam().Taken) {
    EXPECT_FALSE(EFI_ERROR(Taken.Status));
    EXPECT_EQ(Checker.Volume.Files[u"p9ckey.txt"], std::string(KEY_TEXT.size() + 2, '\0'));
  } else {
    EXPECT_EQ(Taken.Status, GetParam().Status);
    ASSERT_NE(Taken.Problem, nullptr);
    EXPECT_EQ(std::u16string(Taken.Problem).find(KEY_TEXT16), std::u16string::npos);
    EXPECT_TRUE(IsZero(Key));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Slots, KEY_FILE_FAILING,
    testing::Values(FAILURE_CASE{"Open", EFI_NOT_FOUND, false, true},
                    FAILURE_CASE{"Write", EFI_WRITE_PROTECTED, false, true},
                    FAILURE_CASE{"Flush", EFI_DEVICE_ERROR, false, true},
                    FAILURE_CASE{"Delete", EFI_ACCESS_DENIED, false, true},
                    // Zeroed and flushed, so what stays holds no key.
                    FAILURE_CASE{"Delete", EFI_WARN_DELETE_FAILURE, true, true}),
    [](const testing::TestParamInfo<FAILURE_CASE> &Info) {
      return std::string(Info.param.Slot) + (Info.param.Taken ? "Warns" : "Fails");
    });

TEST(KEY_FILE_MISSING, IsNoKey) {
  CHECKER_ON_VOLUME Checker({u"Print9Check.efi", u"-k", u"p9ckey.txt"});
  LINE_KEY Key{};
  EXPECT_EQ(Checker.Take(Key).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Checker.Volume.OpenHandles, 0);
}

TEST(KEY_ARGUMENT, IsWipedFromArgvAndLoadOptions) {
  CHECKER_ON_VOLUME Checker({u"Print9Check.efi", KEY_TEXT16});
  LINE_KEY Key{};
  ASSERT_EQ(Checker.Take(Key).Status, EFI_SUCCESS);
  EXPECT_EQ(Key.Bytes[LINE_KEY_BYTES - 1], KEY_LAST);
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  gBS->OpenProtocol(gImageHandle, &gEfiShellParametersProtocolGuid, reinterpret_cast<VOID **>(&Parameters),
                    gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(std::u16string(Parameters->Argv[1]), std::u16string(KEY_TEXT.size(), u'0'));
  EXPECT_EQ(Checker.Options.find(KEY_TEXT16), std::u16string::npos);
  EXPECT_EQ(Checker.Options.substr(0, 16), u"Print9Check.efi ");
}

TEST(KEY_USAGE, TakesNoKeyFromAnythingElse) {
  const std::vector<std::vector<std::u16string>> Lines = {
      {u"Print9Check.efi", KEY_TEXT16.substr(2)}, {u"Print9Check.efi", u"-k"},
      {u"Print9Check.efi", u"-x", u"p9ckey.txt"}, {u"Print9Check.efi", KEY_TEXT16, KEY_TEXT16},
      {u"Print9Check.efi", u"-k", u"p9ckey.txt", u"more"}};
  for (const auto &Line : Lines) {
    CHECKER_ON_VOLUME Checker(Line);
    Checker.Volume.Files[u"p9ckey.txt"] = KEY_TEXT;
    LINE_KEY Key{};
    EXPECT_EQ(Checker.Take(Key).Status, EFI_INVALID_PARAMETER) << Line.size() << " words";
    EXPECT_TRUE(IsZero(Key));
    EXPECT_EQ(Checker.Volume.Files[u"p9ckey.txt"], KEY_TEXT);
  }
  CHECKER_ON_VOLUME Bare({u"Print9Check.efi"});
  LINE_KEY Key{};
  EXPECT_EQ(Bare.Take(Key).Status, EFI_SUCCESS);
  EXPECT_TRUE(IsZero(Key));
}

}  // namespace

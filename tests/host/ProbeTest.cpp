// The whole image on a simulated firmware: efi_main, the shell entry, the probe and Print,
// judged by the status the image returns and the exact text on the console.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "SimulatedFirmware.h"
#include "kit/Entry.h"
#include "protocol/Print9.h"

extern CHAR16 ResultBuffer[9];

namespace {

const std::u16string NotFoundLine = u"Can't find Print9Protocol.\r\n";
const std::u16string FoundLine = u"Find Print9Protocol.\r\n";

// What a provider was handed, and what the console showed at that moment.
struct PROVIDER_CALL {
  CHAR16 *Buffer;
  UINTN BufferSize;
  std::u16string Format;
  INT32 Value;
  std::vector<std::u16string> ConsoleAtCall;
};
std::vector<PROVIDER_CALL> gProviderCalls;

// Reads the call as the probe makes it: one INT32 after the format.
INT32 RecordCall(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, VA_LIST Marker) {
  const INT32 Value = VA_ARG(Marker, INT32);
  gProviderCalls.push_back({Buffer, BufferSize, Format != nullptr ? Format : u"(null)", Value,
                            SIMULATED_FIRMWARE::Current().Console()});
  return Value;
}

// The decimal text of Value in Capacity CHAR16, terminator included.
void WriteDecimal(CHAR16 *Buffer, UINTN Capacity, INT32 Value) {
  const std::string Text = std::to_string(Value);
  UINTN Index = 0;
  for (; Index + 1 < Capacity && Index < Text.size(); Index++) {
    Buffer[Index] = static_cast<CHAR16>(Text[Index]);
  }
  if (Capacity != 0) {
    Buffer[Index] = 0;
  }
}

UINTN EFIAPI CountsCharacters(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const INT32 Value = RecordCall(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  WriteDecimal(Buffer, BufferSize, Value);
  return 0;
}

UINTN EFIAPI CountsBytes(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const INT32 Value = RecordCall(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  WriteDecimal(Buffer, BufferSize / sizeof(CHAR16), Value);
  return 0;
}

UINTN EFIAPI LeavesBufferUntouched(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  RecordCall(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return 0;
}

// Failure messages name the case instead of dumping its bytes.
template <typename CASE>
  requires requires(const CASE &Case) { Case.Name; }
void PrintTo(const CASE &Case, std::ostream *Stream) {
  *Stream << Case.Name;
}

PRINT9_PROTOCOL gCharacterProvider = {nullptr, CountsCharacters};

// Every run loads the image afresh on firmware; here the process lives on, so each test
// puts back what a fresh load would hold.
class PROBE : public testing::Test {
 protected:
  void SetUp() override {
    const CHAR16 Initial[9] = u"12345678";
    std::copy(std::begin(Initial), std::end(Initial), ResultBuffer);
    gProviderCalls.clear();
  }

  SIMULATED_FIRMWARE Firmware;
};

// --- Provider installed: two lines, the provider called once with the fixed values.

struct PROVIDER_CASE {
  const char *Name;
  PRINT9_PRINT_TO_BUFFER PrintToBuffer;
  std::u16string SecondLine;
};

class PROBE_PROVIDER : public PROBE, public testing::WithParamInterface<PROVIDER_CASE> {};

TEST_P(PROBE_PROVIDER, PrintsWhatTheProviderLeftInTheBuffer) {
  PRINT9_PROTOCOL Record = {nullptr, GetParam().PrintToBuffer};
  Firmware.InstallProtocol(gPrint9ProtocolGuid, &Record);
  Firmware.LaunchFromShell({u"Brisel.efi"});

  EXPECT_EQ(Firmware.StartImage(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.Console(), (std::vector<std::u16string>{FoundLine, GetParam().SecondLine + u"\r\n"}));

  ASSERT_EQ(gProviderCalls.size(), 1u);
  const auto &Call = gProviderCalls[0];
  EXPECT_EQ(Call.Buffer, ResultBuffer);
  EXPECT_EQ(Call.BufferSize, 8u);
  EXPECT_EQ(Call.Format, u"%d");
  EXPECT_EQ(Call.Value, 200);
  // Out before the provider runs, so a provider that hangs still leaves it on screen.
  EXPECT_EQ(Call.ConsoleAtCall, std::vector<std::u16string>{FoundLine});
}

INSTANTIATE_TEST_SUITE_P(Providers, PROBE_PROVIDER,
                         testing::Values(PROVIDER_CASE{"CountsCharacters", CountsCharacters, u"200"},
                                         PROVIDER_CASE{"CountsBytes", CountsBytes, u"200"},
                                         PROVIDER_CASE{"LeavesBufferUntouched", LeavesBufferUntouched, u"12345678"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// --- What LocateProtocol answers decides found or not found.

struct LOOKUP_CASE {
  const char *Name;
  EFI_STATUS Status;
  bool HandsBackRecord;
  bool Found;
};

class PROBE_LOOKUP : public PROBE, public testing::WithParamInterface<LOOKUP_CASE> {};

TEST_P(PROBE_LOOKUP, FoundExactlyWhenTheStatusIsNoErrorAndTheRecordIsThere) {
  const auto &Case = GetParam();
  Firmware.AnswerLocateProtocol(Case.Status, Case.HandsBackRecord ? &gCharacterProvider : nullptr);
  Firmware.LaunchFromShell({u"Brisel.efi"});

  EXPECT_EQ(Firmware.StartImage(), EFI_SUCCESS);
  if (Case.Found) {
    EXPECT_EQ(Firmware.Console(), (std::vector<std::u16string>{FoundLine, u"200\r\n"}));
    EXPECT_EQ(gProviderCalls.size(), 1u);
  } else {
    EXPECT_EQ(Firmware.Console(), std::vector<std::u16string>{NotFoundLine});
    EXPECT_TRUE(gProviderCalls.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PROBE_LOOKUP,
    testing::Values(LOOKUP_CASE{"Success", EFI_SUCCESS, true, true},
                    LOOKUP_CASE{"WarningUnknownGlyph", EFI_WARN_UNKNOWN_GLYPH, true, true},
                    LOOKUP_CASE{"WarningStaleData", EFI_WARN_STALE_DATA, true, true},
                    // The largest status with the top bit clear is still no error.
                    LOOKUP_CASE{"HighestWarning", EFI_ERROR_BIT - 1, true, true},
                    LOOKUP_CASE{"NotFound", EFI_NOT_FOUND, false, false},
                    // An error status overrides whatever pointer came back with it.
                    LOOKUP_CASE{"NotFoundWithRecord", EFI_NOT_FOUND, true, false},
                    LOOKUP_CASE{"InvalidParameterWithRecord", EFI_INVALID_PARAMETER, true, false},
                    LOOKUP_CASE{"BareErrorBitWithRecord", EFI_ERROR_BIT, true, false},
                    // What this firmware does for a driver that installed a null interface.
                    LOOKUP_CASE{"SuccessWithNullRecord", EFI_SUCCESS, false, false},
                    LOOKUP_CASE{"WarningWithNullRecord", EFI_WARN_UNKNOWN_GLYPH, false, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(PROBE, NothingInstalledPrintsTheOneNotFoundLine) {
  Firmware.ServeProtocols();
  Firmware.LaunchFromShell({u"Brisel.efi"});

  EXPECT_EQ(Firmware.StartImage(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.Console(), std::vector<std::u16string>{NotFoundLine});
}

TEST_F(PROBE, AsksForPrint9WithNoRegistrationKey) {
  Firmware.InstallProtocol(gPrint9ProtocolGuid, &gCharacterProvider);
  Firmware.LaunchFromShell({u"Brisel.efi"});

  EXPECT_EQ(Firmware.StartImage(), EFI_SUCCESS);
  ASSERT_EQ(Firmware.LocateCalls().size(), 1u);
  const auto &Call = Firmware.LocateCalls()[0];
  EXPECT_TRUE(SameGuid(Call.Protocol, gPrint9ProtocolGuid));
  EXPECT_EQ(Call.Registration, nullptr);
}

// --- A provider under any other GUID is not the one the probe asks for.

struct OTHER_GUID_CASE {
  const char *Name;
  EFI_GUID Protocol;
};

class PROBE_OTHER_GUID : public PROBE, public testing::WithParamInterface<OTHER_GUID_CASE> {};

EFI_GUID LastBitFlipped(EFI_GUID Guid) {
  Guid.Data4[7] ^= 0x01;
  return Guid;
}

// The text's bytes in reading order: the mistake of ignoring the little-endian fields.
EFI_GUID FieldsByteSwapped(EFI_GUID Guid) {
  Guid.Data1 = __builtin_bswap32(Guid.Data1);
  Guid.Data2 = __builtin_bswap16(Guid.Data2);
  Guid.Data3 = __builtin_bswap16(Guid.Data3);
  return Guid;
}

TEST_P(PROBE_OTHER_GUID, IsNotFound) {
  Firmware.InstallProtocol(GetParam().Protocol, &gCharacterProvider);
  Firmware.LaunchFromShell({u"Brisel.efi"});

  EXPECT_EQ(Firmware.StartImage(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.Console(), std::vector<std::u16string>{NotFoundLine});
  EXPECT_TRUE(gProviderCalls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Guids, PROBE_OTHER_GUID,
    testing::Values(OTHER_GUID_CASE{"LastBitFlipped", LastBitFlipped(gPrint9ProtocolGuid)},
                    OTHER_GUID_CASE{"FieldsByteSwapped", FieldsByteSwapped(gPrint9ProtocolGuid)},
                    OTHER_GUID_CASE{"ShellParameters", gEfiShellParametersProtocolGuid}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// --- However the shell hands over the command line, the run is the same.

enum SHELL_KIND { NEW_SHELL, OLDER_SHELL };

struct LAUNCH_CASE {
  const char *Name;
  SHELL_KIND Shell;
  std::vector<std::u16string> Args;
};

class PROBE_LAUNCH : public PROBE, public testing::WithParamInterface<LAUNCH_CASE> {};

TEST_P(PROBE_LAUNCH, RunsTheSame) {
  const auto &Case = GetParam();
  Firmware.InstallProtocol(gPrint9ProtocolGuid, &gCharacterProvider);
  if (Case.Shell == NEW_SHELL) {
    Firmware.LaunchFromShell(Case.Args);
  } else {
    Firmware.LaunchFromOlderShell(Case.Args);
  }

  EXPECT_EQ(Firmware.StartImage(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.Console(), (std::vector<std::u16string>{FoundLine, u"200\r\n"}));
  ASSERT_EQ(gProviderCalls.size(), 1u);
  EXPECT_EQ(gProviderCalls[0].Value, 200);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, PROBE_LAUNCH,
    testing::Values(LAUNCH_CASE{"NameOnly", NEW_SHELL, {u"Brisel.efi"}},
                    LAUNCH_CASE{"WithArguments", NEW_SHELL, {u"Brisel.efi", u"-v", u"%d", u"201"}},
                    LAUNCH_CASE{"NoArgumentsAtAll", NEW_SHELL, {}},
                    LAUNCH_CASE{"OlderShellNameOnly", OLDER_SHELL, {u"Brisel.efi"}},
                    LAUNCH_CASE{"OlderShellWithArguments", OLDER_SHELL, {u"Brisel.efi", u"extra", u"%s"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(PROBE, ShellEntryAsksTheImageHandleForEachShellInTurn) {
  Firmware.InstallProtocol(gPrint9ProtocolGuid, &gCharacterProvider);
  Firmware.LaunchFromOlderShell({u"Brisel.efi"});

  EXPECT_EQ(Firmware.StartImage(), EFI_SUCCESS);
  const auto &Calls = Firmware.OpenCalls();
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_TRUE(SameGuid(Calls[0].Protocol, gEfiShellParametersProtocolGuid));
  EXPECT_TRUE(SameGuid(Calls[1].Protocol, gEfiShellInterfaceGuid));
  for (const auto &Call : Calls) {
    EXPECT_EQ(Call.Handle, Firmware.ImageHandle());
    EXPECT_EQ(Call.AgentHandle, Firmware.ImageHandle());
    EXPECT_EQ(Call.ControllerHandle, nullptr);
    EXPECT_EQ(Call.Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  }
}

TEST_F(PROBE, NewShellIsPreferredOverTheOlderOne) {
  Firmware.InstallProtocol(gPrint9ProtocolGuid, &gCharacterProvider);
  Firmware.LaunchFromShell({u"Brisel.efi"});
  Firmware.LaunchFromOlderShell({u"Brisel.efi"});

  EXPECT_EQ(Firmware.StartImage(), EFI_SUCCESS);
  ASSERT_EQ(Firmware.OpenCalls().size(), 1u);
  EXPECT_TRUE(SameGuid(Firmware.OpenCalls()[0].Protocol, gEfiShellParametersProtocolGuid));
}

// --- Without a command line the probe never runs.

struct NO_SHELL_CASE {
  const char *Name;
  bool FailedOpenHandsBackPointer;
};

class PROBE_NO_SHELL : public PROBE, public testing::WithParamInterface<NO_SHELL_CASE> {};

TEST_P(PROBE_NO_SHELL, ReturnsUnsupportedWithoutRunningMain) {
  // A valid-looking record behind a failed open: using it anyway would run main.
  static EFI_SHELL_PARAMETERS_PROTOCOL Poison = {};
  Firmware.InstallProtocol(gPrint9ProtocolGuid, &gCharacterProvider);
  if (GetParam().FailedOpenHandsBackPointer) {
    Firmware.FailOpenProtocol(gEfiShellParametersProtocolGuid, EFI_UNSUPPORTED, &Poison);
    Firmware.FailOpenProtocol(gEfiShellInterfaceGuid, EFI_INVALID_PARAMETER, &Poison);
  } else {
    Firmware.LaunchWithoutShell();
  }

  EXPECT_EQ(Firmware.StartImage(), EFI_UNSUPPORTED);
  EXPECT_TRUE(Firmware.Console().empty());
  EXPECT_TRUE(Firmware.LocateCalls().empty());
  EXPECT_TRUE(gProviderCalls.empty());
}

INSTANTIATE_TEST_SUITE_P(Shells, PROBE_NO_SHELL,
                         testing::Values(NO_SHELL_CASE{"NoShellProtocols", false},
                                         NO_SHELL_CASE{"FailedOpensHandBackPointers", true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// --- No console: the probe still runs to its end and succeeds.

class PROBE_NO_CONSOLE : public PROBE, public testing::WithParamInterface<bool> {};

TEST_P(PROBE_NO_CONSOLE, StillSucceeds) {
  const bool Installed = GetParam();
  if (Installed) {
    Firmware.InstallProtocol(gPrint9ProtocolGuid, &gCharacterProvider);
  } else {
    Firmware.ServeProtocols();
  }
  Firmware.LaunchFromShell({u"Brisel.efi"});
  Firmware.RemoveConsole();

  EXPECT_EQ(Firmware.StartImage(), EFI_SUCCESS);
  EXPECT_TRUE(Firmware.Console().empty());
  EXPECT_EQ(gProviderCalls.size(), Installed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Provider, PROBE_NO_CONSOLE, testing::Values(true, false),
                         [](const auto &Info) { return std::string(Info.param ? "Installed" : "Absent"); });

// --- The simulated firmware itself: a slot nobody set up names itself instead of crashing.

TEST_F(PROBE, UnsetSlotFailsWithItsName) {
  Firmware.LaunchFromShell({u"Brisel.efi"});
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(Firmware.StartImage(), EFI_SUCCESS), "LocateProtocol called but not set up");
  EXPECT_EQ(Firmware.Console(), std::vector<std::u16string>{NotFoundLine});
}

// --- Tables the image cannot use: the entry refuses them before anything runs.

TEST_F(PROBE, EntryRefusesUnusableTables) {
  Firmware.InstallProtocol(gPrint9ProtocolGuid, &gCharacterProvider);
  Firmware.LaunchFromShell({u"Brisel.efi"});

  EXPECT_EQ(efi_main(nullptr, Firmware.SystemTable()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi_main(Firmware.ImageHandle(), nullptr), EFI_INVALID_PARAMETER);
  EFI_SYSTEM_TABLE NoBootServices = *Firmware.SystemTable();
  NoBootServices.BootServices = nullptr;
  EXPECT_EQ(efi_main(Firmware.ImageHandle(), &NoBootServices), EFI_INVALID_PARAMETER);

  EXPECT_TRUE(Firmware.Console().empty());
  EXPECT_TRUE(Firmware.OpenCalls().empty());
  EXPECT_TRUE(Firmware.LocateCalls().empty());
}

}  // namespace

// ProbeHarness.efi on a simulated firmware: how it loads and starts the image it is given,
// what it reports for each way that image ends, and that every way it fails leaves the
// firmware as it found it (the boot services table's Exit and checksum, the image, the
// parameters it installed, the pool it took) and reports no success.
//
// The started image and the provider are functions in sections of their own, which stand
// for their images' code: the harness tells who called gBS->Exit by the caller's address.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "SimulatedFirmware.h"
#include "kit/DevicePath.h"
#include "kit/SerialIo.h"

extern "C" const UINT8 __start_harness_image_code[], __stop_harness_image_code[];
extern "C" const UINT8 __start_harness_provider_code[], __stop_harness_provider_code[];

namespace {

#define IMAGE_CODE __attribute__((section("harness_image_code"), noinline))
#define PROVIDER_CODE __attribute__((section("harness_provider_code"), noinline))

UINT32 Crc32(const VOID *Data, UINTN Size) {
  UINT32 Crc = 0xFFFFFFFF;
  for (UINTN Index = 0; Index < Size; Index++) {
    Crc ^= static_cast<const UINT8 *>(Data)[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = Crc >> 1 ^ (0xEDB88320 & (0 - (Crc & 1)));
    }
  }
  return ~Crc;
}

// The table's checksum as UEFI defines it: over the header's HeaderSize bytes with the
// CRC32 field itself zero.
bool ChecksumHolds(const EFI_BOOT_SERVICES &Services) {
  EFI_BOOT_SERVICES Copy = Services;
  Copy.Hdr.CRC32 = 0;
  return Crc32(&Copy, Copy.Hdr.HeaderSize) == Services.Hdr.CRC32;
}

enum HOW_IT_ENDS { RETURNS, EXITS_ITSELF, PROVIDER_EXITS, FIRMWARE_EXITS };

// What the firmware does and records beyond the simulated one's console and protocols.
struct WORLD {
  // Set up by a case.
  HOW_IT_ENDS Ends = RETURNS;
  EFI_STATUS ImageStatus = EFI_SUCCESS;
  bool ExitData = false;               // the image's Exit hands back exit data
  EFI_STATUS LoadStatus = EFI_SUCCESS;
  bool LoadGivesHandle = true;         // a refused load may still hand back a handle
  EFI_STATUS InstallStatus = EFI_SUCCESS;
  EFI_STATUS FreeStatus = EFI_SUCCESS;  // of every FreePool, which frees all the same
  UINTN CrcFailsFromCall = ~UINTN(0);   // CalculateCrc32 fails from this call on, counted from 0
  EFI_STATUS LocateHandlesStatus = EFI_SUCCESS;

  // Recorded.
  std::set<VOID *> Pool;
  std::vector<UINT8> LoadedPath;
  bool Unloaded = false;
  bool Installed = false;
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  std::vector<std::u16string> Argv;
  EFI_SHELL_PARAMETERS_PROTOCOL *ParametersGiven = nullptr;
  bool Started = false;                // in StartImage now
  bool Ran = false;                    // StartImage was called
  CHAR16 *ExitDataGiven = nullptr;
  bool ExitHookedInRun = false;
  bool ChecksumHeldInRun = false;
  UINTN CrcCalls = 0;

  EFI_BOOT_SERVICES *Services = nullptr;
  EFI_IMAGE_EXIT FirmwareExit = nullptr;
  std::jmp_buf StartJump;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
};
WORLD *gWorld = nullptr;

// Handles: the harness's own is the simulated firmware's image handle.
UINT8 DeviceTag, ImageTag, ProviderTag;
EFI_HANDLE const Device = &DeviceTag;
EFI_HANDLE const Image = &ImageTag;
EFI_HANDLE const Provider = &ProviderTag;

// The harness's volume: a PCI node, then the end.
constexpr UINT8 DEVICE_PATH[] = {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F, 0x7F, 0xFF, 0x04, 0x00};

// --- The started image and the provider it calls.

PROVIDER_CODE EFI_STATUS ProviderEndsItsCaller() {
  const EFI_STATUS Status = gBS->Exit(Image, EFI_SUCCESS, 0, nullptr);
  ADD_FAILURE() << "Exit returned " << Status;  // and no tail call: the caller is this code
  return Status;
}

IMAGE_CODE EFI_STATUS ImageEntry() {
  switch (gWorld->Ends) {
    case RETURNS:
      break;
    case EXITS_ITSELF: {
      CHAR16 *Data = nullptr;
      if (gWorld->ExitData) {
        gBS->AllocatePool(EfiLoaderData, 8, reinterpret_cast<VOID **>(&Data));
      }
      const EFI_STATUS Status = gBS->Exit(Image, gWorld->ImageStatus, Data != nullptr ? 8 : 0, Data);
      ADD_FAILURE() << "Exit returned " << Status;
      return Status;
    }
    case PROVIDER_EXITS:
      return ProviderEndsItsCaller();
    case FIRMWARE_EXITS:
      break;
  }
  return gWorld->ImageStatus;
}

// --- The boot services the harness uses.

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size);
  gWorld->Pool.insert(*Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  if (gWorld->Pool.erase(Buffer) == 0) {
    ADD_FAILURE() << "FreePool of memory not allocated from the pool, or freed twice";
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  return gWorld->FreeStatus;
}

EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source, UINTN,
                            EFI_HANDLE *Loaded) {
  EXPECT_EQ(Parent, SIMULATED_FIRMWARE::Current().ImageHandle());
  EXPECT_EQ(Source, nullptr) << "loaded from its path, not from a buffer";
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN At = 0;; At += Bytes[At + 2] | Bytes[At + 3] << 8) {
    const UINTN Length = Bytes[At + 2] | Bytes[At + 3] << 8;
    gWorld->LoadedPath.insert(gWorld->LoadedPath.end(), Bytes + At, Bytes + At + Length);
    if (Bytes[At] == END_DEVICE_PATH_TYPE || Length < 4) {
      break;
    }
  }
  if (gWorld->LoadGivesHandle) {
    *Loaded = Image;
  }
  return gWorld->LoadStatus;
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE Handle) {
  EXPECT_EQ(Handle, Image);
  EXPECT_FALSE(gWorld->Installed) << "unloaded with the parameters still installed";
  gWorld->Unloaded = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE,
                                           VOID *Interface) {
  EXPECT_EQ(*Handle, Image);
  EXPECT_TRUE(SameGuid(*Protocol, gEfiShellParametersProtocolGuid));
  if (EFI_ERROR(gWorld->InstallStatus)) {
    return gWorld->InstallStatus;
  }
  gWorld->Installed = true;
  gWorld->ParametersGiven = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Interface);
  gWorld->Parameters = *gWorld->ParametersGiven;
  gWorld->Argv.assign(gWorld->Parameters.Argv, gWorld->Parameters.Argv + gWorld->Parameters.Argc);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  EXPECT_EQ(Handle, Image);
  EXPECT_TRUE(SameGuid(*Protocol, gEfiShellParametersProtocolGuid));
  EXPECT_EQ(Interface, gWorld->ParametersGiven);
  EXPECT_TRUE(gWorld->Installed);
  gWorld->Installed = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  if (Handle != Image || !SameGuid(*Protocol, gEfiShellParametersProtocolGuid) || !gWorld->Installed) {
    return EFI_UNSUPPORTED;
  }
  *Interface = gWorld->ParametersGiven;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *Protocol, VOID *, UINTN *Count,
                                     EFI_HANDLE **Handles) {
  EXPECT_TRUE(SameGuid(*Protocol, gEfiLoadedImageProtocolGuid));
  if (EFI_ERROR(gWorld->LocateHandlesStatus)) {
    return gWorld->LocateHandlesStatus;
  }
  AllocatePool(EfiLoaderData, 3 * sizeof(EFI_HANDLE), reinterpret_cast<VOID **>(Handles));
  (*Handles)[0] = SIMULATED_FIRMWARE::Current().ImageHandle();
  (*Handles)[1] = Image;
  (*Handles)[2] = Provider;
  *Count = 3;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN Size, UINT32 *Crc) {
  if (gWorld->CrcCalls++ >= gWorld->CrcFailsFromCall) {
    return EFI_DEVICE_ERROR;
  }
  *Crc = Crc32(Data, Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE Handle, EFI_STATUS Status, UINTN, CHAR16 *Data) {
  if (Handle != Image || !gWorld->Started) {
    return EFI_INVALID_PARAMETER;
  }
  gWorld->ExitStatus = Status;
  gWorld->ExitDataGiven = Data;
  std::longjmp(gWorld->StartJump, 1);
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE Handle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  EXPECT_EQ(Handle, Image);
  gWorld->Started = gWorld->Ran = true;
  gWorld->ExitHookedInRun = gWorld->Services->Exit != gWorld->FirmwareExit;
  gWorld->ChecksumHeldInRun = ChecksumHolds(*gWorld->Services);
  EFI_STATUS Status;
  if (setjmp(gWorld->StartJump) == 0) {
    Status = ImageEntry();
    if (gWorld->Ends == FIRMWARE_EXITS) {
      // The firmware ends an image whose entry returned through the table (U-Boot does).
      gBS->Exit(Image, Status, 0, nullptr);
    }
  } else {
    Status = gWorld->ExitStatus;
  }
  gWorld->Started = false;
  if (gWorld->ExitDataGiven != nullptr) {
    *ExitData = gWorld->ExitDataGiven;
    *ExitDataSize = 8;
  }
  return Status;
}

// --- One run of the harness: the shell's command line, what it printed on standard error,
// and its status.

struct RUN {
  EFI_STATUS Status;
  std::vector<std::u16string> Report;
};

const std::vector<std::u16string> COMMAND_LINE = {u"ProbeHarness.efi", u"T9", u"Brisel.efi", u"one", u"two"};

RUN RunHarness(WORLD &World, const std::function<void(SIMULATED_FIRMWARE &)> &Change = {},
               const std::vector<std::u16string> &CommandLine = COMMAND_LINE) {
  SIMULATED_FIRMWARE Firmware;
  gWorld = &World;
  Firmware.LaunchFromShell(CommandLine);
  Firmware.ConsoleAsStdErr();
  static UINT8 In, Out, Err;
  Firmware.SetShellStreams(&In, &Out, &Err);

  static EFI_LOADED_IMAGE_PROTOCOL Harness, Started, Other;
  static UINT8 HarnessCode[64];
  Harness = {};
  Harness.DeviceHandle = Device;
  Harness.ImageBase = HarnessCode;
  Harness.ImageSize = sizeof(HarnessCode);
  Started = {};
  Started.ImageBase = const_cast<UINT8 *>(__start_harness_image_code);
  Started.ImageSize = __stop_harness_image_code - __start_harness_image_code;
  Other = {};
  Other.ImageBase = const_cast<UINT8 *>(__start_harness_provider_code);
  Other.ImageSize = __stop_harness_provider_code - __start_harness_provider_code;
  Firmware.InstallOnHandle(Firmware.ImageHandle(), gEfiLoadedImageProtocolGuid, &Harness);
  Firmware.InstallOnHandle(Device, gEfiDevicePathProtocolGuid, const_cast<UINT8 *>(DEVICE_PATH));
  Firmware.InstallOnHandle(Image, gEfiLoadedImageProtocolGuid, &Started);
  Firmware.InstallOnHandle(Provider, gEfiLoadedImageProtocolGuid, &Other);
  // No serial port unless a test installs one.
  Firmware.ServeProtocols();

  EFI_BOOT_SERVICES &Services = *Firmware.SystemTable()->BootServices;
  Services.AllocatePool = AllocatePool;
  Services.FreePool = FreePool;
  Services.LoadImage = LoadImage;
  Services.StartImage = StartImage;
  Services.UnloadImage = UnloadImage;
  Services.Exit = Exit;
  Services.InstallProtocolInterface = InstallProtocolInterface;
  Services.UninstallProtocolInterface = UninstallProtocolInterface;
  Services.HandleProtocol = HandleProtocol;
  Services.LocateHandleBuffer = LocateHandleBuffer;
  Services.CalculateCrc32 = CalculateCrc32;
  Services.Hdr.CRC32 = 0;
  Services.Hdr.CRC32 = Crc32(&Services, Services.Hdr.HeaderSize);
  World.Services = &Services;
  World.FirmwareExit = Exit;
  if (Change) {
    Change(Firmware);
  }
  const EFI_BOOT_SERVICES Before = Services;

  RUN Run = {Firmware.StartImage(), {}};
  for (const auto &Line : Firmware.Console()) {
    Run.Report.push_back(Line);
  }
  // However the run went, the firmware's table is as it was: its Exit back, its checksum
  // true; and nothing of the pool, the image or its parameters is left over.
  EXPECT_EQ(Services.Exit, Exit) << "the firmware's Exit is not back in the table";
  EXPECT_EQ(Services.Hdr.CRC32, Before.Hdr.CRC32) << "the table's checksum changed";
  EXPECT_TRUE(ChecksumHolds(Services));
  EXPECT_TRUE(World.Pool.empty()) << World.Pool.size() << " pool allocations left";
  EXPECT_FALSE(World.Installed) << "the image's parameters are left installed";
  gWorld = nullptr;
  return Run;
}

std::vector<std::u16string> ReportOf(const std::u16string &End) {
  // Each Say is six OutputString calls: the tag, a space, the word, a space, the text, CR LF.
  std::vector<std::u16string> Out;
  for (const auto &[What, Text] : std::vector<std::pair<std::u16string, std::u16string>>{
           {u"argument", u"one"}, {u"argument", u"two"}, {End.substr(0, End.find(u' ')), End.substr(End.find(u' ') + 1)}}) {
    for (const auto &Part : {std::u16string(u"T9"), std::u16string(u" "), What, std::u16string(u" "), Text,
                             std::u16string(u"\r\n")}) {
      Out.push_back(Part);
    }
  }
  return Out;
}

std::string Narrow(const std::vector<std::u16string> &Parts) {
  std::string Out;
  for (const auto &Part : Parts) {
    for (const CHAR16 Character : Part) {
      Out.push_back(Character < 0x80 ? static_cast<char>(Character) : '?');
    }
  }
  return Out;
}

// --- How the image ends, and how the harness tells it.

struct END_CASE {
  const char *Name;
  HOW_IT_ENDS Ends;
  EFI_STATUS ImageStatus;
  EFI_STATUS LocateHandlesStatus;
  bool ExitData;
  const char16_t *Reported;
};

void PrintTo(const END_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class HARNESS_END : public testing::TestWithParam<END_CASE> {};

TEST_P(HARNESS_END, IsReportedAsWhatItWas) {
  const auto &Case = GetParam();
  WORLD World;
  World.Ends = Case.Ends;
  World.ImageStatus = Case.ImageStatus;
  World.LocateHandlesStatus = Case.LocateHandlesStatus;
  World.ExitData = Case.ExitData;
  const RUN Run = RunHarness(World);

  EXPECT_EQ(Run.Status, EFI_SUCCESS);
  EXPECT_EQ(Narrow(Run.Report), Narrow(ReportOf(Case.Reported)));
  // While the image ran: the harness's Exit in the table, and the table's checksum true.
  EXPECT_TRUE(World.ExitHookedInRun);
  EXPECT_TRUE(World.ChecksumHeldInRun) << "the table's checksum was wrong while the image ran";
  // Started as the shell starts a command: its name and arguments, the shell's streams.
  ASSERT_NE(World.ParametersGiven, nullptr);
  EXPECT_EQ(World.Argv, (std::vector<std::u16string>{u"Brisel.efi", u"one", u"two"}));
  EXPECT_NE(World.Parameters.StdIn, nullptr);
  EXPECT_NE(World.Parameters.StdErr, World.Parameters.StdOut);
  // From the harness's own volume: the device's path, then the file's node and the end.
  std::vector<UINT8> Expected(DEVICE_PATH, DEVICE_PATH + 6);
  const std::u16string File = u"\\Brisel.efi";
  const UINTN NodeBytes = 4 + (File.size() + 1) * 2;
  Expected.insert(Expected.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(NodeBytes), 0});
  for (const CHAR16 Character : File + u'\0') {
    Expected.insert(Expected.end(), {UINT8(Character), UINT8(Character >> 8)});
  }
  Expected.insert(Expected.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EXPECT_EQ(World.LoadedPath, Expected);
  EXPECT_FALSE(World.Unloaded) << "the firmware unloads an application that ran, not the harness";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HARNESS_END,
    testing::Values(
        END_CASE{"Returns", RETURNS, EFI_SUCCESS, EFI_SUCCESS, false, u"returned 0x0000000000000000"},
        END_CASE{"ReturnsAnError", RETURNS, EFI_DEVICE_ERROR, EFI_SUCCESS, false, u"returned 0x8000000000000007"},
        // Exit from the image's own code is its own end, exit data and all.
        END_CASE{"ExitsItself", EXITS_ITSELF, EFI_ABORTED, EFI_SUCCESS, true, u"returned 0x8000000000000015"},
        // Exit from code in no image: the firmware ending an image whose entry returned.
        END_CASE{"FirmwareExitsIt", FIRMWARE_EXITS, EFI_SUCCESS, EFI_SUCCESS, false, u"returned 0x0000000000000000"},
        END_CASE{"ProviderExitsIt", PROVIDER_EXITS, EFI_SUCCESS, EFI_SUCCESS, false, u"exited 0x0000000000000000"},
        // With no list of images to tell by, an Exit from outside the image is another's.
        END_CASE{"NoListOfImages", FIRMWARE_EXITS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, false,
                 u"exited 0x0000000000000000"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// --- Every way the start fails: reported as not started with the firmware's status, the
// image unloaded where it was loaded, and the firmware's table as it was.

struct FAILURE_CASE {
  const char *Name;
  std::function<void(WORLD &, SIMULATED_FIRMWARE &)> Fault;
  const char16_t *Reported;
  bool Unloaded;
  bool Ran;
};

void PrintTo(const FAILURE_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class HARNESS_FAILURE : public testing::TestWithParam<FAILURE_CASE> {};

TEST_P(HARNESS_FAILURE, IsReportedAndUndone) {
  const auto &Case = GetParam();
  WORLD World;
  const RUN Run = RunHarness(World, [&](SIMULATED_FIRMWARE &Firmware) { Case.Fault(World, Firmware); });
  EXPECT_EQ(Run.Status, EFI_SUCCESS);
  EXPECT_EQ(Narrow(Run.Report), Narrow(ReportOf(Case.Reported)));
  EXPECT_EQ(World.Unloaded, Case.Unloaded);
  EXPECT_EQ(World.Ran, Case.Ran);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HARNESS_FAILURE,
    testing::Values(
        FAILURE_CASE{"LoadFails", [](WORLD &W, SIMULATED_FIRMWARE &) {
                       W.LoadStatus = EFI_NOT_FOUND;
                       W.LoadGivesHandle = false;
                     }, u"unstarted 0x800000000000000E", false, false},
        // Loaded, then refused (a security policy): the image is unloaded.
        FAILURE_CASE{"LoadRefused", [](WORLD &W, SIMULATED_FIRMWARE &) { W.LoadStatus = EFI_SECURITY_VIOLATION; },
                     u"unstarted 0x800000000000001A", true, false},
        FAILURE_CASE{"PathNotFreed", [](WORLD &W, SIMULATED_FIRMWARE &) { W.FreeStatus = EFI_INVALID_PARAMETER; },
                     u"unstarted 0x8000000000000002", true, false},
        FAILURE_CASE{"InstallFails", [](WORLD &W, SIMULATED_FIRMWARE &) { W.InstallStatus = EFI_OUT_OF_RESOURCES; },
                     u"unstarted 0x8000000000000009", true, false},
        FAILURE_CASE{"NoLoadedImage", [](WORLD &, SIMULATED_FIRMWARE &F) {
                       F.InstallOnHandle(Image, gEfiLoadedImageProtocolGuid, nullptr, EFI_UNSUPPORTED);
                     }, u"unstarted 0x8000000000000003", true, false},
        FAILURE_CASE{"NoDevicePath", [](WORLD &, SIMULATED_FIRMWARE &F) {
                       F.InstallOnHandle(Device, gEfiDevicePathProtocolGuid, nullptr, EFI_UNSUPPORTED);
                     }, u"unstarted 0x8000000000000003", false, false},
        // The table's Exit cannot be set with a true checksum: the image is not started.
        FAILURE_CASE{"SetExitFails", [](WORLD &W, SIMULATED_FIRMWARE &) { W.CrcFailsFromCall = 0; },
                     u"unstarted 0x8000000000000007", true, false},
        // Nor put back after the image ran: no success is reported for it.
        FAILURE_CASE{"RestoringExitFails", [](WORLD &W, SIMULATED_FIRMWARE &) { W.CrcFailsFromCall = 1; },
                     u"unstarted 0x8000000000000007", false, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A device path with a node shorter than its header is refused before anything is loaded.
TEST(HARNESS, RefusesABrokenDevicePath) {
  WORLD World;
  static const UINT8 Broken[] = {0x01, 0x01, 0x02, 0x00};
  const RUN Run = RunHarness(World, [](SIMULATED_FIRMWARE &Firmware) {
    Firmware.InstallOnHandle(Device, gEfiDevicePathProtocolGuid, const_cast<UINT8 *>(Broken));
  });
  EXPECT_EQ(Narrow(Run.Report), Narrow(ReportOf(u"unstarted 0x8000000000000002")));
  EXPECT_TRUE(World.LoadedPath.empty());
}

// Without a tag and an image, or without standard error, it says nothing and fails.
TEST(HARNESS, NeedsATagAnImageAndStandardError) {
  WORLD World;
  RUN Run = RunHarness(World, {}, {u"ProbeHarness.efi", u"T9"});
  EXPECT_EQ(Run.Status, static_cast<EFI_STATUS>(-1));
  EXPECT_TRUE(Run.Report.empty());
  EXPECT_TRUE(World.LoadedPath.empty());

  WORLD Quiet;
  Run = RunHarness(Quiet, [](SIMULATED_FIRMWARE &Firmware) { Firmware.SystemTable()->StdErr = nullptr; });
  EXPECT_EQ(Run.Status, static_cast<EFI_STATUS>(-1));
  EXPECT_TRUE(Run.Report.empty());
  EXPECT_TRUE(Quiet.LoadedPath.empty());
}

// Where the firmware has a serial port, the harness says on it, before the image runs and
// below the shell's redirections, that it starts it; the report is the same either way.
std::string gSerial;

EFI_STATUS EFIAPI SerialWrite(EFI_SERIAL_IO_PROTOCOL *, UINTN *BufferSize, VOID *Buffer) {
  EXPECT_TRUE(gWorld->LoadedPath.empty()) << "the start is said after the image was loaded";
  gSerial.append(static_cast<const char *>(Buffer), *BufferSize);
  return EFI_SUCCESS;
}

TEST(HARNESS, SaysItStartsOnTheSerialPort) {
  WORLD World;
  static EFI_SERIAL_IO_PROTOCOL Serial = {};
  Serial.Write = SerialWrite;
  gSerial.clear();
  const RUN Run = RunHarness(World, [](SIMULATED_FIRMWARE &Firmware) {
    Firmware.InstallProtocol(gEfiSerialIoProtocolGuid, &Serial);
  });
  EXPECT_EQ(gSerial, "\r\nT9 started\r\n");
  EXPECT_EQ(Narrow(Run.Report), Narrow(ReportOf(u"returned 0x0000000000000000")));
}

}  // namespace

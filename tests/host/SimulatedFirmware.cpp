/*
 * Stands in for UEFI firmware inside a test process by filling protocol tables with static slot
 * functions. The slots receive no context of their own, so the firmware's slots reach their object
 * through one global pointer, while the volume's recover theirs from the protocol pointer they are
 * called with. Set-up methods store answers and raise a flag; a slot checks its flag, records the
 * call, then answers from what was stored. The volume hands out heap-allocated handles that each
 * work on a private copy of a file, which reaches the shared map only on flush.
 */
#include "SimulatedFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Set by the constructor and reset by the destructor, so slots can be called only while the object
// lives.
SIMULATED_FIRMWARE *gCurrentFirmware = nullptr;

// Table signatures as UEFI defines them ("IBI SYST", "BOOTSERV").
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;
// Stored little-endian, the low byte 0x42 ('B') comes first in memory, which makes the eight bytes
// read in text order.
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42;

// Runs at both ends of a firmware's life, so no test starts with, or is left holding, pointers
// into another test's tables.
void ClearKitTables() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
}

}  // namespace

// Bytewise comparison works because EFI_GUID's fields fill its 16 bytes without padding.
bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) {
  return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0;
}

SIMULATED_FIRMWARE::SIMULATED_FIRMWARE() {
  if (gCurrentFirmware != nullptr) {
    ADD_FAILURE() << "a second simulated firmware while one is running";
  }
  // ADD_FAILURE does not stop the constructor, so the newest firmware takes over the slots even
  // after the complaint.
  gCurrentFirmware = this;
  ClearKitTables();

  TextOutput.OutputString = OutputStringSlot;

  Services.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Services.Hdr.HeaderSize = sizeof(Services);
  Services.InstallProtocolInterface = InstallProtocolInterfaceSlot;
  Services.OpenProtocol = OpenProtocolSlot;
  Services.LocateProtocol = LocateProtocolSlot;

  Table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  Table.Hdr.HeaderSize = sizeof(Table);
  // The handle only needs to be a distinct non-null address; the output protocol's own address
  // serves.
  Table.ConsoleOutHandle = &TextOutput;
  Table.ConOut = &TextOutput;
  Table.BootServices = &Services;
}

SIMULATED_FIRMWARE::~SIMULATED_FIRMWARE() {
  ClearKitTables();
  gCurrentFirmware = nullptr;
}

SIMULATED_FIRMWARE &SIMULATED_FIRMWARE::Current() {
  if (gCurrentFirmware == nullptr) {
    // A slot reached through a table that outlived its firmware: nothing sane to return.
    ADD_FAILURE() << "a firmware slot called with no simulated firmware running";
    // ADD_FAILURE only records and returns, so the abort is what keeps the null pointer from being
    // dereferenced below.
    std::abort();
  }
  return *gCurrentFirmware;
}

void SIMULATED_FIRMWARE::ServeProtocols() { LocateSetUp = true; }

// Entries are searched from the oldest, so installing the same GUID twice leaves the first
// interface answering.
void SIMULATED_FIRMWARE::InstallProtocol(const EFI_GUID &Protocol, VOID *Interface) {
  LocateSetUp = true;
  Protocols.push_back({Protocol, Interface, EFI_SUCCESS, nullptr});
}

// Takes precedence over installed protocols and stays in force for the firmware's lifetime; the
// GUID is left zero because the slot doesn't compare it.
void SIMULATED_FIRMWARE::AnswerLocateProtocol(EFI_STATUS Status, VOID *Interface) {
  LocateSetUp = true;
  LocateAnswerSet = true;
  LocateAnswer = {{}, Interface, Status, nullptr};
}

// Args must be filled before Argv, whose pointers lead into Args' strings. Both are members so
// that the pointers outlast the caller's vector, and a later launch replaces what an earlier one
// pointed to.
void SIMULATED_FIRMWARE::SetCommandLine(const std::vector<std::u16string> &CommandLine) {
  Args = CommandLine;
  Argv.clear();
  for (auto &Arg : Args) {
    Argv.push_back(Arg.data());
  }
  // The closing null is not counted: two arguments give Argv three entries, while Argc, taken from
  // Args, is 2.
  Argv.push_back(nullptr);
}

void SIMULATED_FIRMWARE::LaunchFromShell(const std::vector<std::u16string> &CommandLine) {
  SetCommandLine(CommandLine);
  ShellParameters.Argv = Argv.data();
  ShellParameters.Argc = Args.size();
  OpenSetUp = true;
  HandleProtocols.push_back({gEfiShellParametersProtocolGuid, &ShellParameters, EFI_SUCCESS, ImageHandle()});
}

void SIMULATED_FIRMWARE::LaunchFromOlderShell(const std::vector<std::u16string> &CommandLine) {
  SetCommandLine(CommandLine);
  ShellInterface.ImageHandle = ImageHandle();
  ShellInterface.Argv = Argv.data();
  ShellInterface.Argc = Args.size();
  OpenSetUp = true;
  HandleProtocols.push_back({gEfiShellInterfaceGuid, &ShellInterface, EFI_SUCCESS, ImageHandle()});
}

// With no entry added, opening a protocol on the image handle gives EFI_UNSUPPORTED instead of
// failing the test.
void SIMULATED_FIRMWARE::LaunchWithoutShell() { OpenSetUp = true; }

void SIMULATED_FIRMWARE::FailOpenProtocol(const EFI_GUID &Protocol, EFI_STATUS Status, VOID *Interface) {
  OpenSetUp = true;
  HandleProtocols.push_back({Protocol, Interface, Status, ImageHandle()});
}

void SIMULATED_FIRMWARE::InstallOnHandle(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface,
                                         EFI_STATUS Status) {
  OpenSetUp = true;
  HandleProtocols.push_back({Protocol, Interface, Status, Handle});
}

void SIMULATED_FIRMWARE::SetShellStreams(VOID *In, VOID *Out, VOID *Err) {
  ShellParameters.StdIn = In;
  ShellParameters.StdOut = Out;
  ShellParameters.StdErr = Err;
}

EFI_STATUS EFIAPI SIMULATED_FIRMWARE::LocateProtocolSlot(const EFI_GUID *Protocol, VOID *Registration,
                                                         VOID **Interface) {
  auto &Firmware = Current();
  if (!Firmware.LocateSetUp) {
    ADD_FAILURE() << "LocateProtocol called but not set up";
    return EFI_UNSUPPORTED;
  }
  if (Protocol == nullptr || Interface == nullptr) {
    ADD_FAILURE() << "LocateProtocol called without a GUID or an interface pointer";
    return EFI_INVALID_PARAMETER;
  }
  // Recorded before an answer is chosen, so lookups that find nothing appear in LocateCalls too.
  Firmware.LocateRecord.push_back({*Protocol, Registration});
  if (Firmware.LocateAnswerSet) {
    *Interface = Firmware.LocateAnswer.Interface;
    return Firmware.LocateAnswer.Status;
  }
  for (const auto &Installed : Firmware.Protocols) {
    if (SameGuid(Installed.Protocol, *Protocol)) {
      *Interface = Installed.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SIMULATED_FIRMWARE::OpenProtocolSlot(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                                       EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                                       UINT32 Attributes) {
  auto &Firmware = Current();
  if (!Firmware.OpenSetUp) {
    ADD_FAILURE() << "OpenProtocol called but not set up";
    return EFI_UNSUPPORTED;
  }
  if (Protocol == nullptr) {
    ADD_FAILURE() << "OpenProtocol called without a GUID";
    return EFI_INVALID_PARAMETER;
  }
  // Calls refused below for an unknown handle or a null Interface are still recorded.
  Firmware.OpenRecord.push_back({Handle, *Protocol, AgentHandle, ControllerHandle, Attributes});
  // The image handle, and those a test installed protocols on, are all it knows.
  bool Known = Handle == Firmware.ImageHandle();
  for (const auto &Installed : Firmware.HandleProtocols) {
    Known = Known || Installed.Handle == Handle;
  }
  if (!Known || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The last one installed for the protocol answers: a test may replace what a launch set up.
  for (auto Installed = Firmware.HandleProtocols.rbegin(); Installed != Firmware.HandleProtocols.rend(); Installed++) {
    // The stored interface is written even when the status is an error, which lets a test check
    // that callers go by the status and not the pointer.
    if (Installed->Handle == Handle && SameGuid(Installed->Protocol, *Protocol)) {
      *Interface = Installed->Interface;
      return Installed->Status;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SIMULATED_FIRMWARE::InstallProtocolInterfaceSlot(EFI_HANDLE *, const EFI_GUID *,
                                                                   EFI_INTERFACE_TYPE, VOID *) {
  ADD_FAILURE() << "InstallProtocolInterface called but not set up";
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SIMULATED_FIRMWARE::OutputStringSlot(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  auto &Firmware = Current();
  if (This != &Firmware.TextOutput) {
    // A wrong This fails the test, but the text is still recorded so the console can be compared.
    ADD_FAILURE() << "OutputString called with a This that is not the console";
  }
  if (String == nullptr) {
    ADD_FAILURE() << "OutputString called with a null string";
    return EFI_INVALID_PARAMETER;
  }
  // Copies the text up to its NUL, so the caller may reuse its buffer afterwards.
  Firmware.ConsoleRecord.emplace_back(String);
  return EFI_SUCCESS;
}

// --- The volume ------------------------------------------------------------------------------

struct SIMULATED_VOLUME::FILE {
  EFI_FILE_PROTOCOL Protocol;  // first, so a slot's This is the file
  SIMULATED_VOLUME *Volume;
  std::u16string Name;         // empty for the root
  std::string Data;            // what this handle reads and writes, flushed or not
  UINTN Position;
};

SIMULATED_VOLUME::SIMULATED_VOLUME() {
  FileSystem.Protocol.OpenVolume = OpenVolumeSlot;
  FileSystem.Volume = this;
}

// Valid only for pointers made by NewHandle, since the cast relies on Protocol being the first
// member.
SIMULATED_VOLUME::FILE *SIMULATED_VOLUME::Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<FILE *>(This); }

// Looks up with find so that asking about a slot adds no entry to Fails; a slot without one gets
// EFI_SUCCESS and does its work.
EFI_STATUS SIMULATED_VOLUME::Failing(const std::string &Slot) const {
  const auto Found = Fails.find(Slot);
  return Found == Fails.end() ? EFI_SUCCESS : Found->second;
}

// The caller owns the handle until CloseSlot or DeleteSlot frees it. Files[Name] would create a
// missing file, so OpenSlot checks that the name exists first.
SIMULATED_VOLUME::FILE *SIMULATED_VOLUME::NewHandle(const std::u16string &Name) {
  auto *File = new FILE{{}, this, Name, Name.empty() ? "" : Files[Name], 0};
  File->Protocol.Open = OpenSlot;
  File->Protocol.Close = CloseSlot;
  File->Protocol.Delete = DeleteSlot;
  File->Protocol.Read = ReadSlot;
  File->Protocol.Write = WriteSlot;
  File->Protocol.SetPosition = SetPositionSlot;
  File->Protocol.Flush = FlushSlot;
  OpenHandles++;
  return File;
}

EFI_STATUS EFIAPI SIMULATED_VOLUME::OpenVolumeSlot(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  auto *Volume = reinterpret_cast<SERVED *>(This)->Volume;
  *Root = &Volume->NewHandle(u"")->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SIMULATED_VOLUME::OpenSlot(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                             const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes) {
  auto &Volume = *Of(This)->Volume;
  if (EFI_ERROR(Volume.Failing("Open"))) {
    return Volume.Failing("Open");
  }
  // An unexpected mode or attribute fails the test without stopping the open.
  EXPECT_EQ(OpenMode, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) << "the key file is opened to be cleared";
  EXPECT_EQ(Attributes, 0u);
  const std::u16string Name = FileName;
  // Names resolve only from the root, whose own name is empty; opening from a file's handle finds
  // nothing, and a missing file isn't created.
  if (!Of(This)->Name.empty() || Volume.Files.count(Name) == 0) {
    return EFI_NOT_FOUND;
  }
  *NewHandle = &Volume.NewHandle(Name)->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SIMULATED_VOLUME::CloseSlot(EFI_FILE_PROTOCOL *This) {
  Of(This)->Volume->OpenHandles--;
  // Data that was written but not flushed is lost with the handle.
  delete Of(This);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SIMULATED_VOLUME::DeleteSlot(EFI_FILE_PROTOCOL *This) {
  auto &Volume = *Of(This)->Volume;
  const EFI_STATUS Status = Volume.Failing("Delete");
  // Compares with EFI_SUCCESS instead of using EFI_ERROR because a warning, such as UEFI's
  // EFI_WARN_DELETE_FAILURE, also means the file stayed.
  if (Status == EFI_SUCCESS) {
    Volume.Files.erase(Of(This)->Name);
  }
  // The handle is freed whatever the outcome, so Status and Volume are fetched beforehand and This
  // must not be used again.
  CloseSlot(This);
  return Status == EFI_SUCCESS ? EFI_SUCCESS : Status;
}

EFI_STATUS EFIAPI SIMULATED_VOLUME::ReadSlot(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  auto &File = *Of(This);
  // The inner min keeps the subtraction from wrapping when Position is past the end. With 10 bytes
  // of data, Position 4 and a 16-byte buffer, 6 bytes are read; at the end the result is 0 bytes
  // and still EFI_SUCCESS.
  const UINTN Size = std::min<UINTN>(*BufferSize, File.Data.size() - std::min(File.Position, File.Data.size()));
  std::memcpy(Buffer, File.Data.data() + File.Position, Size);
  File.Position += Size;
  *BufferSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SIMULATED_VOLUME::WriteSlot(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer) {
  auto &File = *Of(This);
  if (EFI_ERROR(File.Volume->Failing("Write"))) {
    *BufferSize = 0;
    return File.Volume->Failing("Write");
  }
  // Grows the data but never shortens it: 5 bytes at Position 8 of 10 give max(10, 13) = 13, while
  // 2 bytes at Position 0 leave 10. A gap after a seek past the end is filled with zero bytes.
  File.Data.resize(std::max(File.Data.size(), File.Position + *BufferSize));
  std::memcpy(File.Data.data() + File.Position, Buffer, *BufferSize);
  File.Position += *BufferSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SIMULATED_VOLUME::SetPositionSlot(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  // No bounds check here; reading and writing each deal with a position past the end.
  Of(This)->Position = static_cast<UINTN>(Position);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SIMULATED_VOLUME::FlushSlot(EFI_FILE_PROTOCOL *This) {
  auto &File = *Of(This);
  if (EFI_ERROR(File.Volume->Failing("Flush"))) {
    return File.Volume->Failing("Flush");
  }
  // Replaces the whole file with this handle's copy, so among several handles on one file the last
  // to flush wins. Flushed keeps each version, letting a test see contents that a later flush or
  // delete removed from Files.
  File.Volume->Files[File.Name] = File.Data;
  File.Volume->Flushed.push_back(File.Data);
  return EFI_SUCCESS;
}

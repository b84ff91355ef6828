// A firmware in the test process: a system table whose boot services answer from what a
// test installs, and a console that records every OutputString call exactly. A slot that
// the test did not set up fails the test with the slot's name instead of crashing, so a
// call that should never happen shows up as what it is.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "kit/Entry.h"
#include "kit/FileSystem.h"
#include "kit/Shell.h"
#include "kit/Uefi.h"

class SIMULATED_FIRMWARE {
 public:
  struct LOCATE_CALL {
    EFI_GUID Protocol;
    VOID *Registration;
  };
  struct OPEN_CALL {
    EFI_HANDLE Handle;
    EFI_GUID Protocol;
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
  };

  // One firmware at a time: the slots find it through Current(). Construction and
  // destruction clear the kit's recorded tables, as loading a fresh image would.
  SIMULATED_FIRMWARE();
  ~SIMULATED_FIRMWARE();
  SIMULATED_FIRMWARE(const SIMULATED_FIRMWARE &) = delete;
  SIMULATED_FIRMWARE &operator=(const SIMULATED_FIRMWARE &) = delete;
  static SIMULATED_FIRMWARE &Current();

  EFI_HANDLE ImageHandle() { return &ImageHandleTag; }
  EFI_SYSTEM_TABLE *SystemTable() { return &Table; }

  // Starts the image: efi_main on these tables, as the firmware calls it. Inline, so a
  // test without an application entry links without one.
  EFI_STATUS StartImage() { return efi_main(ImageHandle(), SystemTable()); }

  // LocateProtocol answers from the installed protocols (EFI_NOT_FOUND for any other).
  // Installing one sets the slot up; ServeProtocols sets it up with none installed.
  void ServeProtocols();
  void InstallProtocol(const EFI_GUID &Protocol, VOID *Interface);
  // Every LocateProtocol answers Status and hands back Interface, whatever is installed.
  void AnswerLocateProtocol(EFI_STATUS Status, VOID *Interface);

  // How the image was started; each sets OpenProtocol up on the image handle. Args is the
  // whole command line, the application's name first.
  void LaunchFromShell(const std::vector<std::u16string> &Args);
  void LaunchFromOlderShell(const std::vector<std::u16string> &Args);
  void LaunchWithoutShell();
  // OpenProtocol for Protocol fails with Status but still writes Interface.
  void FailOpenProtocol(const EFI_GUID &Protocol, EFI_STATUS Status, VOID *Interface);
  // OpenProtocol on another handle than the image's: Protocol there answers Status and Interface.
  void InstallOnHandle(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface, EFI_STATUS Status = EFI_SUCCESS);
  // The shell's own streams, as its parameters protocol hands them on.
  void SetShellStreams(VOID *In, VOID *Out, VOID *Err);
  // Standard error is the console too, recorded with it.
  void ConsoleAsStdErr() { Table.StdErr = &TextOutput; }

  void RemoveConsole() { Table.ConOut = nullptr; }

  // Each OutputString call's text, in order.
  const std::vector<std::u16string> &Console() const { return ConsoleRecord; }
  const std::vector<LOCATE_CALL> &LocateCalls() const { return LocateRecord; }
  const std::vector<OPEN_CALL> &OpenCalls() const { return OpenRecord; }

 private:
  struct INSTALLED {
    EFI_GUID Protocol;
    VOID *Interface;
    EFI_STATUS Status;
    EFI_HANDLE Handle;  // where OpenProtocol finds it
  };

  static EFI_STATUS EFIAPI LocateProtocolSlot(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  static EFI_STATUS EFIAPI OpenProtocolSlot(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                            EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
  static EFI_STATUS EFIAPI InstallProtocolInterfaceSlot(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                        EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  static EFI_STATUS EFIAPI OutputStringSlot(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);

  void SetCommandLine(const std::vector<std::u16string> &Args);

  UINT8 ImageHandleTag = 0;
  EFI_SYSTEM_TABLE Table{};
  EFI_BOOT_SERVICES Services{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL TextOutput{};

  bool LocateSetUp = false;
  bool LocateAnswerSet = false;
  INSTALLED LocateAnswer{};
  std::vector<INSTALLED> Protocols;

  bool OpenSetUp = false;
  std::vector<INSTALLED> HandleProtocols;

  std::vector<std::u16string> Args;
  std::vector<CHAR16 *> Argv;
  EFI_SHELL_PARAMETERS_PROTOCOL ShellParameters{};
  EFI_SHELL_INTERFACE ShellInterface{};

  std::vector<std::u16string> ConsoleRecord;
  std::vector<LOCATE_CALL> LocateRecord;
  std::vector<OPEN_CALL> OpenRecord;
};

bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right);

// A volume of flat files in the root directory, served through the simple file system
// protocol. Writes stay in the file until Flush puts them on the volume, as a firmware's
// cache keeps them; Delete takes the file off the volume.
class SIMULATED_VOLUME {
 public:
  SIMULATED_VOLUME();
  SIMULATED_VOLUME(const SIMULATED_VOLUME &) = delete;
  SIMULATED_VOLUME &operator=(const SIMULATED_VOLUME &) = delete;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol() { return &FileSystem.Protocol; }
  EFI_HANDLE Handle() { return &HandleTag; }

  // What is on the volume, by name.
  std::map<std::u16string, std::string> Files;
  // Each Flush's contents as they reached the volume, in order.
  std::vector<std::string> Flushed;
  // A slot's answer instead of doing its work: "Write", "Flush", "Delete" (which closes all
  // the same), "Open".
  std::map<std::string, EFI_STATUS> Fails;
  // Handles open now (a file or the root).
  int OpenHandles = 0;

 private:
  struct FILE;
  static EFI_STATUS EFIAPI OpenVolumeSlot(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  static EFI_STATUS EFIAPI OpenSlot(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                    UINT64 OpenMode, UINT64 Attributes);
  static EFI_STATUS EFIAPI CloseSlot(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI DeleteSlot(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI ReadSlot(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI WriteSlot(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
  static EFI_STATUS EFIAPI SetPositionSlot(EFI_FILE_PROTOCOL *This, UINT64 Position);
  static EFI_STATUS EFIAPI FlushSlot(EFI_FILE_PROTOCOL *This);
  static FILE *Of(EFI_FILE_PROTOCOL *This);
  FILE *NewHandle(const std::u16string &Name);
  EFI_STATUS Failing(const std::string &Slot) const;

  UINT8 HandleTag = 0;
  struct SERVED {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;  // first, so a slot's This finds the volume
    SIMULATED_VOLUME *Volume;
  } FileSystem{};
};

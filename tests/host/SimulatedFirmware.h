// A firmware in the test process: a system table whose boot services answer from what a
// test installs, and a console that records every OutputString call exactly. A slot that
// the test did not set up fails the test with the slot's name instead of crashing, so a
// call that should never happen shows up as what it is.
#pragma once
#include <string>
#include <vector>

#include "kit/Entry.h"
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

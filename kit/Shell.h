// The two ways a UEFI shell hands an application its command line, installed on the
// application's image handle: the UEFI Shell's parameters protocol, and the older EFI
// shell's interface protocol.
#pragma once
#include "kit/Guid.h"
#include "kit/Uefi.h"

inline constexpr EFI_GUID gEfiShellParametersProtocolGuid = GuidFromString("752F3136-4E16-4FDC-A22A-E5F46812F4CA");

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  UINTN Argc;
  VOID *StdIn;
  VOID *StdOut;
  VOID *StdErr;
};

inline constexpr EFI_GUID gEfiShellInterfaceGuid = GuidFromString("47C7B223-C42A-11D2-8E57-00A0C969723B");

struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  VOID *Info;
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  VOID *StdIn;
  VOID *StdOut;
  VOID *StdErr;
  VOID *ArgInfo;
  BOOLEAN EchoOn;
};

static_assert(__builtin_offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == sizeof(VOID *));
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, Argv) == 2 * sizeof(VOID *));
static_assert(__builtin_offsetof(EFI_SHELL_INTERFACE, Argc) == 3 * sizeof(VOID *));

// The UEFI Shell's own protocol, as far as its variables: GetEnv answers any of them to any
// image that asks.
inline constexpr EFI_GUID gEfiShellProtocolGuid = GuidFromString("6302D008-7F9B-4F30-87AC-60C9FEF5DA4E");

struct EFI_SHELL_PROTOCOL {
  VOID *Execute;
  const CHAR16 *(EFIAPI *GetEnv)(const CHAR16 *Name);
  EFI_STATUS(EFIAPI *SetEnv)(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile);
};

static_assert(__builtin_offsetof(EFI_SHELL_PROTOCOL, GetEnv) == sizeof(VOID *));

// The application's own entry, called once with the shell's command line. A host test
// process has a main of its own, so there the application's runs under another name.
#if defined(KIT_HOST)
#define main ApplicationMain
#endif
extern "C" int main(int Argc, CHAR16 **Argv);

// Finds the command line on the image handle and runs main with it; the image's status.
EFI_STATUS ShellCEntry(EFI_HANDLE ImageHandle);

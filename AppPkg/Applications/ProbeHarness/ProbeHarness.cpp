// Starts an application the way the shell starts one and tells how it ended:
//
//   ProbeHarness.efi TAG IMAGE [ARGS...]
//
// loads IMAGE from this harness's own volume and starts it with the command line IMAGE
// ARGS and the shell's console (so the shell's redirections hold for it too). In
// HarnessWords.def's words: first, where the firmware has a serial port, TAG and "started"
// on a line of its own on that port, below the redirected console: the shell has done with
// the command line (a long one takes it seconds) and the image is about to run. On
// standard error, after TAG, each argument the image gets, then how it ended: it returned,
// another image ended it with gBS->Exit (a provider ending its caller: the image never got
// its answer), or it could not be loaded or started.
//
// An image that ends itself calls gBS->Exit from its own code, and the firmware ends one
// whose entry returned from its own (EDK II without gBS->Exit, U-Boot through it): an Exit
// naming the image from the code of another loaded image is that image's.
#include "kit/DevicePath.h"
#include "kit/Print.h"
#include "kit/SerialIo.h"
#include "kit/Shell.h"

#define HARNESS_WORD(Enum, Word) inline constexpr CHAR16 HARNESS_##Enum[] = u"" Word;
#include "AppPkg/Applications/ProbeHarness/HarnessWords.def"

namespace {

struct WATCHED_IMAGE {
  EFI_HANDLE Handle;
  UINTN CodeStart;
  UINTN CodeEnd;
  EFI_IMAGE_EXIT FirmwareExit;
  UINT32 FirmwareCrc;  // the table's checksum with the firmware's own Exit in it
  bool EndedByAnother;
  EFI_STATUS ExitStatus;
};

WATCHED_IMAGE gWatched;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gReport;
const CHAR16 *gTag;

void Say(const CHAR16 *What, const CHAR16 *Text) {
  const CHAR16 *const Parts[] = {gTag, u" ", What, u" ", Text, u"\r\n"};
  for (const CHAR16 *Part : Parts) {
    gReport->OutputString(gReport, Part);
  }
}

void SayStatus(const CHAR16 *What, EFI_STATUS Status) {
  CHAR16 Hex[19];
  UnicodeSPrint(Hex, u"0x%08X%08X", UINT32(UINT64(Status) >> 32), UINT32(Status));
  Say(What, Hex);
}

// Whether Address lies in the code of a loaded image other than the watched one. The
// firmware itself may end an image whose entry returned through the table's Exit (U-Boot
// does): that is no other image's Exit.
bool InAnotherImage(UINTN Address) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count, &Handles))) {
    return true;  // no telling: outside the image stands for another's
  }
  bool Found = false;
  for (UINTN Index = 0; Index < Count && !Found; Index++) {
    VOID *Interface = nullptr;
    if (Handles[Index] == gWatched.Handle ||
        EFI_ERROR(gBS->OpenProtocol(Handles[Index], &gEfiLoadedImageProtocolGuid, &Interface, gImageHandle, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    const auto *Loaded = static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
    const UINTN Start = reinterpret_cast<UINTN>(Loaded->ImageBase);
    Found = Address >= Start && Address - Start < UINTN(Loaded->ImageSize);
  }
  gBS->FreePool(Handles);
  return Found;
}

EFI_STATUS EFIAPI WatchedExit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                              CHAR16 *ExitData) {
  const UINTN Caller = reinterpret_cast<UINTN>(__builtin_return_address(0));
  const bool Before = gWatched.EndedByAnother;
  if (ImageHandle == gWatched.Handle && (Caller < gWatched.CodeStart || Caller >= gWatched.CodeEnd) &&
      InAnotherImage(Caller)) {
    gWatched.EndedByAnother = true;
    gWatched.ExitStatus = ExitStatus;
  }
  // On success the firmware goes straight back to StartImage; a return means it refused.
  const EFI_STATUS Status = gWatched.FirmwareExit(ImageHandle, ExitStatus, ExitDataSize, ExitData);
  gWatched.EndedByAnother = Before;
  return Status;
}

// Puts Exit in the boot services table, its checksum kept true. Where the firmware cannot
// compute it, the table keeps the checksum it had with its own Exit, true again once the
// caller has put that back, rather than none at all.
EFI_STATUS SetExit(EFI_IMAGE_EXIT Exit) {
  gBS->Exit = Exit;
  gBS->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  const EFI_STATUS Status = gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &Crc);
  gBS->Hdr.CRC32 = EFI_ERROR(Status) ? gWatched.FirmwareCrc : Crc;
  return Status;
}

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Length[0] | UINTN(Node->Length[1]) << 8; }

// The device path of the file Name on Device: the device's own path, a file path node and
// the end node, in pool memory the caller frees.
EFI_STATUS FileOnDevice(EFI_HANDLE Device, const CHAR16 *Name, EFI_DEVICE_PATH_PROTOCOL **Path) {
  VOID *Found = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Device, &gEfiDevicePathProtocolGuid, &Found, gImageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const auto *DevicePath = static_cast<const UINT8 *>(Found);
  UINTN DeviceBytes = 0;
  while (reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(DevicePath + DeviceBytes)->Type != END_DEVICE_PATH_TYPE) {
    const UINTN Length = NodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(DevicePath + DeviceBytes));
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return EFI_INVALID_PARAMETER;
    }
    DeviceBytes += Length;
  }
  const bool Rooted = Name[0] == u'\\';
  UINTN NameCharacters = Rooted ? 1 : 2;  // the terminator, and the root's backslash when missing
  for (const CHAR16 *Character = Name; *Character != 0; Character++) {
    NameCharacters++;
  }
  const UINTN FileNodeBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameCharacters * sizeof(CHAR16);
  if (FileNodeBytes > 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Buffer = nullptr;
  Status = gBS->AllocatePool(EfiLoaderData, DeviceBytes + FileNodeBytes + sizeof(EFI_DEVICE_PATH_PROTOCOL), &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < DeviceBytes; Index++) {
    Bytes[Index] = DevicePath[Index];
  }
  auto *FileNode = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(static_cast<UINT8 *>(Buffer) + DeviceBytes);
  *FileNode = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {UINT8(FileNodeBytes), UINT8(FileNodeBytes >> 8)}};
  auto *FileName = reinterpret_cast<CHAR16 *>(FileNode + 1);
  if (!Rooted) {
    *FileName++ = u'\\';
  }
  for (const CHAR16 *Character = Name;; Character++) {
    *FileName++ = *Character;
    if (*Character == 0) {
      break;
    }
  }
  *reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FileName) = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                                             {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
  return EFI_SUCCESS;
}

// TAG and "started" on the serial port, as ASCII; nothing where the firmware has no port.
CHAR8 gSerialLine[96];

UINTN AppendAscii(UINTN Length, const CHAR16 *Text) {
  for (; *Text != 0 && Length < sizeof(gSerialLine); Text++) {
    gSerialLine[Length++] = *Text < 0x80 ? CHAR8(*Text) : '?';
  }
  return Length;
}

void SayStartedOnSerial() {
  EFI_SERIAL_IO_PROTOCOL *Serial = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSerialIoProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Serial)))) {
    return;
  }
  UINTN Length = AppendAscii(AppendAscii(AppendAscii(AppendAscii(0, u"\r\n"), gTag), u" "), HARNESS_STARTED);
  Length = AppendAscii(Length, u"\r\n");
  Serial->Write(Serial, &Length, gSerialLine);
}

template <typename INTERFACE>
EFI_STATUS OpenOn(EFI_HANDLE Handle, const EFI_GUID &Protocol, INTERFACE **Interface) {
  return gBS->OpenProtocol(Handle, &Protocol, reinterpret_cast<VOID **>(Interface), gImageHandle, nullptr,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// Loads and starts the image Argv[0] with the command line Argv; its status, or why it
// could not start (Started false then).
EFI_STATUS RunImage(const EFI_SHELL_PARAMETERS_PROTOCOL &Own, CHAR16 **Argv, UINTN Argc, bool *Started) {
  *Started = false;
  EFI_LOADED_IMAGE_PROTOCOL *Harness = nullptr;
  EFI_STATUS Status = OpenOn(gImageHandle, gEfiLoadedImageProtocolGuid, &Harness);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  Status = FileOnDevice(Harness->DeviceHandle, Argv[0], &Path);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Image = nullptr;
  Status = gBS->LoadImage(0, gImageHandle, Path, nullptr, 0, &Image);
  const EFI_STATUS Freed = gBS->FreePool(Path);
  if (EFI_ERROR(Status) || EFI_ERROR(Freed)) {
    if (Image != nullptr) {
      gBS->UnloadImage(Image);  // loaded but refused (a security policy): nothing to add
    }
    return EFI_ERROR(Status) ? Status : Freed;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = OpenOn(Image, gEfiLoadedImageProtocolGuid, &Loaded);
  // The shell's own handles stand for the image's console, as for any command it starts.
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {Argv, Argc, Own.StdIn, Own.StdOut, Own.StdErr};
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallProtocolInterface(&Image, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Parameters);
  }
  if (EFI_ERROR(Status)) {
    gBS->UnloadImage(Image);
    return Status;
  }
  const UINTN CodeStart = reinterpret_cast<UINTN>(Loaded->ImageBase);
  gWatched = {Image, CodeStart, CodeStart + UINTN(Loaded->ImageSize), gBS->Exit, gBS->Hdr.CRC32, false, EFI_SUCCESS};
  Status = SetExit(WatchedExit);
  if (EFI_ERROR(Status)) {
    SetExit(gWatched.FirmwareExit);
    gBS->UninstallProtocolInterface(Image, &gEfiShellParametersProtocolGuid, &Parameters);
    gBS->UnloadImage(Image);
    return Status;
  }
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  *Started = true;
  const EFI_STATUS ImageStatus = gBS->StartImage(Image, &ExitDataSize, &ExitData);
  const EFI_STATUS Restored = SetExit(gWatched.FirmwareExit);
  // U-Boot deletes an application's handle, and every protocol on it, once the image has
  // returned (EDK II keeps a handle that still carries protocols): then nothing is left to
  // uninstall, and the handle is no longer one to name.
  VOID *Still = nullptr;
  const bool Kept = !EFI_ERROR(gBS->HandleProtocol(Image, &gEfiShellParametersProtocolGuid, &Still));
  const EFI_STATUS Uninstalled =
      Kept ? gBS->UninstallProtocolInterface(Image, &gEfiShellParametersProtocolGuid, &Parameters) : EFI_SUCCESS;
  const EFI_STATUS Released = ExitData != nullptr ? gBS->FreePool(ExitData) : EFI_SUCCESS;
  const EFI_STATUS Steps[] = {Restored, Uninstalled, Released};
  for (const EFI_STATUS Step : Steps) {
    if (EFI_ERROR(Step)) {
      *Started = false;
      return Step;
    }
  }
  return ImageStatus;
}

}  // namespace

extern "C" int main(int Argc, CHAR16 **Argv) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Own = nullptr;
  if (Argc < 3 || EFI_ERROR(OpenOn(gImageHandle, gEfiShellParametersProtocolGuid, &Own)) || gST->StdErr == nullptr) {
    return -1;
  }
  gReport = gST->StdErr;
  gTag = Argv[1];
  SayStartedOnSerial();
  for (int Index = 3; Index < Argc; Index++) {
    Say(HARNESS_ARGUMENT, Argv[Index]);
  }
  bool Started = false;
  const EFI_STATUS Status = RunImage(*Own, Argv + 2, UINTN(Argc - 2), &Started);
  if (!Started) {
    SayStatus(HARNESS_UNSTARTED, Status);
  } else if (gWatched.EndedByAnother) {
    SayStatus(HARNESS_EXITED, gWatched.ExitStatus);
  } else {
    SayStatus(HARNESS_RETURNED, Status);
  }
  return 0;
}

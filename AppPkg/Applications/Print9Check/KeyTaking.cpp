/*
 * Reads the checker's key from the command line or a file and erases it there before reporting
 * success. TakeKey picks the source by argument count. FromArgument and FromFile parse first and
 * erase only what parsed, so text that is no key stays as it was. FromFile hands its open handle
 * to Clear, which gives it up whether or not the erasing works.
 */
#include "AppPkg/Applications/Print9Check/KeyTaking.h"

#include "kit/Entry.h"
#include "kit/FileSystem.h"

namespace {

bool SameText(const CHAR16 *Left, const CHAR16 *Right) {
  // Stops at the first difference or at Left's end, so the last comparison holds only if both end
  // together: "-k" against "-kx" compares NUL with x.
  for (; *Left != 0 && *Left == *Right; Left++, Right++) {
  }
  return *Left == *Right;
}

// The shell hands an image its whole command line as load options too.
VOID WipeFromLoadOptions(const CHAR16 *Text, UINTN Length) {
  auto *Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(OpenOnHandle(gImageHandle, gEfiLoadedImageProtocolGuid));
  if (Image == nullptr || Image->LoadOptions == nullptr) {
    return;
  }
  auto *Options = static_cast<volatile CHAR16 *>(Image->LoadOptions);
  const UINTN Count = Image->LoadOptionsSize / sizeof(CHAR16);
  // The bound comes from the size, not from a NUL: with Count 10 and Length 4, Start runs from 0
  // to 6, and with Count below Length nothing is read.
  for (UINTN Start = 0; Start + Length <= Count; Start++) {
    UINTN Same = 0;
    while (Same < Length && Options[Start + Same] == Text[Same]) {
      Same++;
    }
    for (UINTN Index = 0; Same == Length && Index < Length; Index++) {
      Options[Start + Index] = u' ';
    }
  }
}

KEY_TAKEN FromArgument(CHAR16 *Text, LINE_KEY &Key) {
  if (!ParseLineKey(Text, Key)) {
    return {EFI_INVALID_PARAMETER, nullptr};
  }
  // Text is the pattern searched for, so this must come before its own digits are overwritten.
  WipeFromLoadOptions(Text, 2 * LINE_KEY_BYTES);
  for (volatile CHAR16 *Digit = Text; *Digit != 0; Digit++) {
    *Digit = u'0';
  }
  return {EFI_SUCCESS, nullptr};
}

EFI_FILE_PROTOCOL *OpenOnOwnVolume(const CHAR16 *Name, EFI_STATUS &Status) {
  auto *Image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(OpenOnHandle(gImageHandle, gEfiLoadedImageProtocolGuid));
  auto *Volume = Image == nullptr ? nullptr
                                  : static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
                                        OpenOnHandle(Image->DeviceHandle, gEfiSimpleFileSystemProtocolGuid));
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (Volume == nullptr) {
    Status = EFI_NOT_FOUND;
    return nullptr;
  }
  if (EFI_ERROR(Status = Volume->OpenVolume(Volume, &Root))) {
    return nullptr;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  // Write access is needed from the start, because Clear overwrites and deletes through this same
  // handle.
  Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  Root->Close(Root);
  return EFI_ERROR(Status) ? nullptr : File;
}

// The key's digits, with a line end after them or none.
bool ParseKeyFile(const CHAR8 *Bytes, UINTN Size, LINE_KEY &Key) {
  constexpr UINTN Digits = 2 * LINE_KEY_BYTES;
  // Size is tested before each byte past the digits is read. A lone carriage return or a second
  // line feed is refused.
  const bool Ends = Size == Digits || (Size == Digits + 1 && Bytes[Digits] == '\n') ||
                    (Size == Digits + 2 && Bytes[Digits] == '\r' && Bytes[Digits + 1] == '\n');
  CHAR16 Text[Digits + 1] = {};
  for (UINTN Index = 0; Ends && Index < Digits; Index++) {
    // Going through UINT8 stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    Text[Index] = static_cast<UINT8>(Bytes[Index]);
  }
  const bool Parsed = Ends && ParseLineKey(Text, Key);
  for (volatile CHAR16 &Digit : Text) {
    Digit = 0;
  }
  return Parsed;
}

// Zeros over the key in place, written through to the volume, then the file gone: a
// deleted file's clusters keep their bytes, a zeroed one's do not.
EFI_STATUS Clear(EFI_FILE_PROTOCOL *File, UINTN Size) {
  const CHAR8 Zeros[KEY_FILE_BYTES] = {};
  UINTN Written = Size;
  EFI_STATUS Status = File->SetPosition(File, 0);
  if (!EFI_ERROR(Status)) {
    Status = File->Write(File, &Written, Zeros);
  }
  if (!EFI_ERROR(Status) && Written != Size) {
    Status = EFI_DEVICE_ERROR;
  }
  if (!EFI_ERROR(Status)) {
    // Without the flush, the zeros could still be in a cache when the file is deleted and never
    // reach the volume.
    Status = File->Flush(File);
  }
  if (EFI_ERROR(Status)) {
    File->Close(File);
    return Status;
  }
  // A file that stays, zeroed (a warning), no longer holds the key.
  return File->Delete(File);
}

KEY_TAKEN FromFile(const CHAR16 *Name, LINE_KEY &Key) {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_FILE_PROTOCOL *File = OpenOnOwnVolume(Name, Status);
  if (File == nullptr) {
    return {Status, u"cannot open the key file on the checker's volume"};
  }
  // One byte more than a key file holds tells a longer file apart.
  CHAR8 Bytes[KEY_FILE_BYTES + 1] = {};
  UINTN Size = sizeof(Bytes);
  Status = File->Read(File, &Size, Bytes);
  // Size is now the count of bytes read; capping it also keeps Clear within its array of zeros.
  const bool Parsed = !EFI_ERROR(Status) && Size <= KEY_FILE_BYTES && ParseKeyFile(Bytes, Size, Key);
  for (volatile CHAR8 &Byte : Bytes) {
    Byte = 0;
  }
  if (!Parsed) {
    File->Close(File);
    return {EFI_ERROR(Status) ? Status : EFI_INVALID_PARAMETER, u"the key file holds no key"};
  }
  Status = Clear(File, Size);
  if (EFI_ERROR(Status)) {
    return {Status, u"cannot overwrite and delete the key file: it may still be readable"};
  }
  return {EFI_SUCCESS, nullptr};
}

}  // namespace

KEY_TAKEN TakeKey(UINTN Argc, CHAR16 **Argv, LINE_KEY &Key) {
  Key = {};
  KEY_TAKEN Taken = {EFI_INVALID_PARAMETER, nullptr};
  if (Argc == 1) {
    Taken = {EFI_SUCCESS, nullptr};
  } else if (Argc == 2) {
    Taken = FromArgument(Argv[1], Key);
  } else if (Argc == 3 && SameText(Argv[1], KEY_FILE_OPTION)) {
    Taken = FromFile(Argv[2], Key);
  }
  // Key may already hold the parsed key here, if clearing its file failed; the caller must not get
  // a key that may still be readable elsewhere.
  if (EFI_ERROR(Taken.Status)) {
    Key = {};
  }
  return Taken;
}

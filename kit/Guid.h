// An EFI_GUID written as its registry string, "F05976EF-83F1-4F3D-8619-F7595D41E561", and
// turned into the structure while compiling: the string is the one place its value is said.
#pragma once
#include "kit/Uefi.h"

namespace GuidString {

inline constexpr UINTN LENGTH = 36;

constexpr bool IsHyphenPlace(UINTN Index) { return Index == 8 || Index == 13 || Index == 18 || Index == 23; }

// The digit's value, or -1 for a character that is no hex digit.
constexpr int HexDigit(CHAR8 Character) {
  if (Character >= '0' && Character <= '9') {
    return Character - '0';
  }
  if (Character >= 'A' && Character <= 'F') {
    return Character - 'A' + 10;
  }
  if (Character >= 'a' && Character <= 'f') {
    return Character - 'a' + 10;
  }
  return -1;
}

// Never defined: only a malformed string reaches it, while compiling, and the build stops
// there with its name.
void MalformedGuidString();

}  // namespace GuidString

// Whether Text reads as a registry GUID: 36 characters, hex digits (either case) in groups of
// 8-4-4-4-12 joined by hyphens, nothing around them.
template <UINTN Size>
constexpr bool IsGuidString(const CHAR8 (&Text)[Size]) {
  using namespace GuidString;
  // Decided while compiling, so a string of another length never has Text[LENGTH] read
  // (clang's Thumb target warns about that read even behind the size test).
  if constexpr (Size != LENGTH + 1) {
    return false;
  }
  if (Text[LENGTH] != 0) {
    return false;
  }
  for (UINTN Index = 0; Index < LENGTH; Index++) {
    if (IsHyphenPlace(Index) ? Text[Index] != '-' : HexDigit(Text[Index]) < 0) {
      return false;
    }
  }
  return true;
}

// Data1, Data2 and Data3 are the first three groups read as numbers; Data4 the last two
// groups' bytes in the order written.
template <UINTN Size>
consteval EFI_GUID GuidFromString(const CHAR8 (&Text)[Size]) {
  using namespace GuidString;
  if (!IsGuidString(Text)) {
    MalformedGuidString();
  }
  const auto Number = [&Text](UINTN Start, UINTN Digits) {
    UINT32 Value = 0;
    for (UINTN Index = Start; Index < Start + Digits; Index++) {
      Value = Value * 16 + static_cast<UINT32>(HexDigit(Text[Index]));
    }
    return Value;
  };
  EFI_GUID Guid{Number(0, 8), static_cast<UINT16>(Number(9, 4)), static_cast<UINT16>(Number(14, 4)), {}};
  constexpr UINTN Data4Start[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (UINTN Index = 0; Index < 8; Index++) {
    Guid.Data4[Index] = static_cast<UINT8>(Number(Data4Start[Index], 2));
  }
  return Guid;
}

static_assert(IsGuidString("F05976EF-83F1-4F3D-8619-F7595D41E561"));
static_assert(IsGuidString("f05976ef-83f1-4f3d-8619-f7595d41e561"));
static_assert(!IsGuidString("F05976EF-83F1-4F3D-8619-F7595D41E56"));
static_assert(!IsGuidString("F05976EF-83F1-4F3D-8619-F7595D41E5610"));
static_assert(!IsGuidString("F05976EF83F1-4F3D-8619-F7595D41E561-"));
static_assert(!IsGuidString("F05976EF-83F1-4F3D-8619-F7595D41E56G"));
static_assert(!IsGuidString("{F05976EF-83F1-4F3D-8619-F7595D41E561}"));
static_assert(!IsGuidString(" F05976EF-83F1-4F3D-8619-F7595D41E56"));
static_assert([] {
  constexpr EFI_GUID Guid = GuidFromString("0123abcd-4567-89Ab-CDef-0123456789aB");
  return Guid.Data1 == 0x0123ABCD && Guid.Data2 == 0x4567 && Guid.Data3 == 0x89AB && Guid.Data4[0] == 0xCD &&
         Guid.Data4[1] == 0xEF && Guid.Data4[2] == 0x01 && Guid.Data4[7] == 0xAB;
}());

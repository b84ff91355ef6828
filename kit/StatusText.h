// The %r text of each status in kit/EfiStatus.def, packed while compiling into one array of
// NUL-separated texts indexed by code: no pointers, so no relocations. Included by the
// formatter only.
#pragma once
#include "kit/Uefi.h"

namespace {
namespace StatusText {

struct ENTRY {
  bool Error;
  UINTN Code;
  const CHAR8 *Text;
};

// Read only while compiling: nothing of it but the packed texts reaches an image.
constexpr ENTRY Entries[] = {
#define EFI_STATUS_CODE(Code, Name, Text) {false, Code, Text},
#define EFI_ERROR_CODE(Code, Name, Text) {true, Code, Text},
#include "kit/EfiStatus.def"
#undef EFI_STATUS_CODE
#undef EFI_ERROR_CODE
};

// A code given twice would hide behind its first entry.
consteval bool EachCodeOnce() {
  for (const ENTRY &Entry : Entries) {
    for (const ENTRY &Other : Entries) {
      if (&Other != &Entry && Other.Error == Entry.Error && Other.Code == Entry.Code) {
        return false;
      }
    }
  }
  return true;
}
static_assert(EachCodeOnce(), "kit/EfiStatus.def gives a status code twice");

// One place for each code from 0 to the highest one, the warnings' places first.
consteval UINTN PlaceCount(bool Error) {
  UINTN Count = 0;
  for (const ENTRY &Entry : Entries) {
    if (Entry.Error == Error && Entry.Code >= Count) {
      Count = Entry.Code + 1;
    }
  }
  return Count;
}
constexpr UINTN WARNING_PLACES = PlaceCount(false);
constexpr UINTN ERROR_PLACES = PlaceCount(true);

// The text at Place, or an empty one for a code the table leaves out.
consteval const CHAR8 *TextAt(UINTN Place) {
  const bool Error = Place >= WARNING_PLACES;
  const UINTN Code = Error ? Place - WARNING_PLACES : Place;
  for (const ENTRY &Entry : Entries) {
    if (Entry.Error == Error && Entry.Code == Code) {
      return Entry.Text;
    }
  }
  return "";
}

consteval UINTN PackedSize() {
  UINTN Size = 0;
  for (UINTN Place = 0; Place < WARNING_PLACES + ERROR_PLACES; Place++) {
    for (const CHAR8 *Text = TextAt(Place); *Text != 0; Text++) {
      Size++;
    }
    Size++;
  }
  return Size;
}

struct PACKED {
  CHAR8 Texts[PackedSize()];
};

consteval PACKED Pack() {
  PACKED Packed{};
  UINTN Length = 0;
  for (UINTN Place = 0; Place < WARNING_PLACES + ERROR_PLACES; Place++) {
    for (const CHAR8 *Text = TextAt(Place); *Text != 0; Text++) {
      Packed.Texts[Length++] = *Text;
    }
    Packed.Texts[Length++] = 0;
  }
  return Packed;
}

constexpr PACKED Packed = Pack();

}  // namespace StatusText

// Status's %r text, or null for a status the table does not name.
inline const CHAR8 *StatusName(EFI_STATUS Status) {
  using namespace StatusText;
  const bool Error = EFI_ERROR(Status);
  const UINTN Code = Status & ~EFI_ERROR_BIT;
  if (Code >= (Error ? ERROR_PLACES : WARNING_PLACES)) {
    return nullptr;
  }
  const CHAR8 *Text = Packed.Texts;
  for (UINTN Place = Error ? WARNING_PLACES + Code : Code; Place != 0; Place--) {
    while (*Text++ != 0) {
    }
  }
  return *Text != 0 ? Text : nullptr;
}

}  // namespace

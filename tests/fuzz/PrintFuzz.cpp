// The kit formatter on any format and argument values, into a buffer of any size from 0 to
// MAX_BUFFER_CHARACTERS with guard cells on both sides. Whatever the input, nothing is
// written outside the buffer, the text is terminated, the length returned is the text's,
// and the text is the start of the same formatting into a buffer with room to spare: a
// small buffer only ends the text early.
//
// Input: the buffer's CHAR16 count (2 bytes, little-endian), the format as UTF-16LE up to a
// NUL CHAR16 (the target terminates it when the input does not), then 8 bytes for each
// conversion's argument: an integer, a status, or which of a few fixed strings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/FormatCall.h"

namespace {

constexpr UINTN MAX_BUFFER_CHARACTERS = 512;
constexpr UINTN GUARD_CHARACTERS = 16;
constexpr CHAR16 GUARD = 0xBEEF;
// The roomy buffer. Widths make text of any length, so this one may be cut too: the small
// buffer's text is then checked against as much as it holds.
constexpr UINTN REFERENCE_CHARACTERS = 1 << 16;

const std::u16string LongWide(300, u'w');
const std::string LongNarrow(300, 'n');
const CHAR16 *const WideTexts[] = {nullptr, u"", u"a", u"wide \u00E9\u4E2D", u"\xD800 lone half", u"%d\n",
                                   LongWide.c_str()};
const CHAR8 *const NarrowTexts[] = {nullptr, "", "ascii", "\xE9\xFF high", "%s\n", LongNarrow.c_str()};

void Check(bool Holds, const char *What) {
  if (!Holds) {
    std::fprintf(stderr, "formatter fault: %s\n", What);
    std::abort();
  }
}

// The argument a conversion takes, by kit/Print.h's list; none for %% and for a character
// the formatter does not know, which it writes out as text.
bool ConversionArgument(CHAR16 Conversion, ARGUMENT_KIND &Kind) {
  switch (Conversion) {
    case u'c':
    case u'd':
    case u'i': Kind = ARGUMENT_KIND::Signed; return true;
    case u'u':
    case u'x':
    case u'X': Kind = ARGUMENT_KIND::Unsigned; return true;
    case u's': Kind = ARGUMENT_KIND::WideText; return true;
    case u'a': Kind = ARGUMENT_KIND::NarrowText; return true;
    case u'r': Kind = ARGUMENT_KIND::Status; return true;
    default: return false;
  }
}

// Walks Format as the formatter does and lists each conversion's argument kind. Cuts the
// format before a conversion that would take an argument past MAX_ARGUMENTS.
UINTN ListArguments(std::u16string &Format, ARGUMENT_KIND (&Kinds)[MAX_ARGUMENTS]) {
  UINTN Count = 0;
  UINTN Index = 0;
  while (Index < Format.size()) {
    if (Format[Index] != u'%') {
      Index++;
      continue;
    }
    UINTN Next = Index + 1;
    while (Next < Format.size() && (Format[Next] == u'-' || Format[Next] == u'0')) {
      Next++;
    }
    while (Next < Format.size() && Format[Next] >= u'0' && Format[Next] <= u'9') {
      Next++;
    }
    ARGUMENT_KIND Kind;
    if (Next < Format.size() && ConversionArgument(Format[Next], Kind)) {
      if (Count == MAX_ARGUMENTS) {
        Format.resize(Index);
        break;
      }
      Kinds[Count++] = Kind;
      Index = Next + 1;
    } else if (Next < Format.size() && Format[Next] == u'%') {
      Index = Next + 1;
    } else {
      // Written out from the '%' on, as plain text.
      Index++;
    }
  }
  return Count;
}

UINT64 Bytes8(const std::uint8_t *Data, size_t Size, size_t Offset) {
  UINT64 Value = 0;
  for (size_t Index = 0; Index < 8 && Offset + Index < Size; Index++) {
    Value |= UINT64(Data[Offset + Index]) << (8 * Index);
  }
  return Value;
}

ARGUMENT MakeArgument(ARGUMENT_KIND Kind, UINT64 Bits) {
  return {Kind,
          static_cast<INT32>(static_cast<UINT32>(Bits)),
          static_cast<UINT32>(Bits),
          WideTexts[Bits % std::size(WideTexts)],
          NarrowTexts[Bits % std::size(NarrowTexts)],
          static_cast<EFI_STATUS>(Bits),
          nullptr};
}

CHAR16 Reference[REFERENCE_CHARACTERS];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, size_t Size) {
  if (Size < 2) {
    return 0;
  }
  const UINTN BufferCharacters = (Data[0] | Data[1] << 8) % (MAX_BUFFER_CHARACTERS + 1);
  size_t Offset = 2;
  std::u16string Format;
  for (; Offset + 1 < Size; Offset += 2) {
    const CHAR16 Character = static_cast<CHAR16>(Data[Offset] | Data[Offset + 1] << 8);
    if (Character == 0) {
      Offset += 2;
      break;
    }
    Format.push_back(Character);
  }
  ARGUMENT_KIND Kinds[MAX_ARGUMENTS];
  const UINTN Count = ListArguments(Format, Kinds);
  ARGUMENT Arguments[MAX_ARGUMENTS];
  for (UINTN Index = 0; Index < Count; Index++) {
    Arguments[Index] = MakeArgument(Kinds[Index], Bytes8(Data, Size, Offset + 8 * Index));
  }

  std::vector<CHAR16> Memory(GUARD_CHARACTERS + BufferCharacters + GUARD_CHARACTERS, GUARD);
  CHAR16 *const Buffer = Memory.data() + GUARD_CHARACTERS;
  const UINTN ReferenceLength =
      FormatWithArguments(Reference, REFERENCE_CHARACTERS, Format.c_str(), Arguments, Count);
  const UINTN Length = FormatWithArguments(Buffer, BufferCharacters, Format.c_str(), Arguments, Count);

  for (UINTN Index = 0; Index < GUARD_CHARACTERS; Index++) {
    Check(Memory[Index] == GUARD, "wrote before the buffer");
    Check(Memory[GUARD_CHARACTERS + BufferCharacters + Index] == GUARD, "wrote past the buffer");
  }
  Check(ReferenceLength < REFERENCE_CHARACTERS && Reference[ReferenceLength] == 0,
        "the roomy buffer's text is not terminated at its length");
  for (UINTN Index = 0; Index < ReferenceLength; Index++) {
    Check(Reference[Index] != 0, "the roomy buffer's text ends before its length");
  }
  if (BufferCharacters == 0) {
    Check(Length == 0, "a buffer of no characters got text");
    return 0;
  }
  Check(Length == (ReferenceLength < BufferCharacters - 1 ? ReferenceLength : BufferCharacters - 1),
        "the length is not that of the text cut to the buffer");
  Check(Buffer[Length] == 0, "the text is not terminated at its length");
  for (UINTN Index = 0; Index < Length; Index++) {
    Check(Buffer[Index] == Reference[Index], "the cut text is not the start of the whole text");
  }
  return 0;
}

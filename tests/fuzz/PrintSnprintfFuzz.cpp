// The kit formatter against the host's snprintf, on formats made only of what the two agree
// on: text (any byte but a line end, which ours writes as CR LF), %d %i %u %x %X with the
// flags '-' and '0' and a width, %c of a non-zero byte and %s or %a of plain text with '-' and
// a width, and %%. Both texts must match, cut to any buffer size from 0 to
// MAX_BUFFER_CHARACTERS as snprintf cuts, with the length ours returns.
//
// Input: the buffer's CHAR16 count (2 bytes, little-endian), a format up to a NUL byte,
// which is made to fit the subset above (whatever does not fit is left out), then 8 bytes
// for each conversion's argument.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/FormatCall.h"

namespace {

constexpr UINTN MAX_BUFFER_CHARACTERS = 512;
constexpr UINTN GUARD_CHARACTERS = 16;
constexpr CHAR16 GUARD = 0xBEEF;
// Ours stops reading a width's digits once it reaches 4096; any four digits agree.
constexpr UINTN MAX_WIDTH_DIGITS = 4;

struct TEXT {
  std::string Narrow;
  std::u16string Wide;
};

TEXT Text(const std::string &Narrow) {
  TEXT Made{Narrow, {}};
  for (const char Character : Narrow) {
    Made.Wide.push_back(static_cast<UINT8>(Character));
  }
  return Made;
}

const TEXT Texts[] = {Text(""), Text("a"), Text("hello, world"), Text("100%d\t\r"), Text("\xE9\xFF"),
                      Text(std::string(300, 't'))};

void Check(bool Holds, const char *What, const std::string &Format) {
  if (!Holds) {
    std::fprintf(stderr, "formatter differs from snprintf: %s, format \"%s\"\n", What, Format.c_str());
    std::abort();
  }
}

UINT64 Bytes8(const std::uint8_t *Data, size_t Size, size_t Offset) {
  UINT64 Value = 0;
  for (size_t Index = 0; Index < 8 && Offset + Index < Size; Index++) {
    Value |= UINT64(Data[Offset + Index]) << (8 * Index);
  }
  return Value;
}

// The format, both ways: ours in CHAR16, the host's in bytes (%a written as %s).
struct FORMAT {
  std::u16string Ours;
  std::string Host;
  CHAR8 Conversions[MAX_ARGUMENTS];
  UINTN Count = 0;

  void Add(const std::string &Piece, const std::string &HostPiece) {
    for (const char Character : Piece) {
      Ours.push_back(static_cast<UINT8>(Character));
    }
    Host += HostPiece;
  }
};

// Reads Raw as a format and keeps the parts of it that ours and snprintf agree on.
FORMAT Agreed(const std::string &Raw) {
  FORMAT Made;
  for (size_t Index = 0; Index < Raw.size();) {
    const char Character = Raw[Index++];
    if (Character == '\n') {
      continue;
    }
    if (Character != '%') {
      Made.Add(std::string(1, Character), std::string(1, Character));
      continue;
    }
    std::string Flags;
    for (; Index < Raw.size() && (Raw[Index] == '-' || Raw[Index] == '0'); Index++) {
      Flags += Raw[Index];
    }
    std::string Width;
    for (; Index < Raw.size() && Raw[Index] >= '0' && Raw[Index] <= '9'; Index++) {
      if (Width.size() < MAX_WIDTH_DIGITS) {
        Width += Raw[Index];
      }
    }
    if (Index == Raw.size()) {
      break;
    }
    const char Conversion = Raw[Index++];
    if (Conversion == '%') {
      Made.Add("%%", "%%");
      continue;
    }
    if (std::string_view("diuxXcsa").find(Conversion) == std::string_view::npos || Made.Count == MAX_ARGUMENTS) {
      continue;
    }
    // snprintf leaves '0' with %c and %s to the C library's choice.
    if (Conversion == 'c' || Conversion == 's' || Conversion == 'a') {
      std::erase(Flags, '0');
    }
    const std::string Field = "%" + Flags + Width;
    Made.Add(Field + Conversion, Field + (Conversion == 'a' ? 's' : Conversion));
    Made.Conversions[Made.Count++] = Conversion;
  }
  return Made;
}

ARGUMENT MakeArgument(CHAR8 Conversion, UINT64 Bits) {
  const TEXT &Chosen = Texts[Bits % std::size(Texts)];
  const ARGUMENT_KIND Kind = Conversion == 'd' || Conversion == 'i' || Conversion == 'c' ? ARGUMENT_KIND::Signed
                             : Conversion == 's'                                       ? ARGUMENT_KIND::WideText
                             : Conversion == 'a'                                       ? ARGUMENT_KIND::NarrowText
                                                                                       : ARGUMENT_KIND::Unsigned;
  // %c of 0 is a NUL inside snprintf's text and nothing in ours.
  const INT32 Signed =
      Conversion == 'c' ? static_cast<INT32>(Bits % 255 + 1) : static_cast<INT32>(static_cast<UINT32>(Bits));
  return {Kind, Signed, static_cast<UINT32>(Bits), Chosen.Wide.c_str(), Chosen.Narrow.c_str(), 0,
          Chosen.Narrow.c_str()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, size_t Size) {
  if (Size < 2) {
    return 0;
  }
  const UINTN BufferCharacters = (Data[0] | Data[1] << 8) % (MAX_BUFFER_CHARACTERS + 1);
  size_t Offset = 2;
  std::string Raw;
  for (; Offset < Size && Data[Offset] != 0; Offset++) {
    Raw.push_back(static_cast<char>(Data[Offset]));
  }
  Offset++;
  const FORMAT Format = Agreed(Raw);
  ARGUMENT Arguments[MAX_ARGUMENTS];
  for (UINTN Index = 0; Index < Format.Count; Index++) {
    Arguments[Index] = MakeArgument(Format.Conversions[Index], Bytes8(Data, Size, Offset + 8 * Index));
  }

  const int HostLength = HostFormatWithArguments(nullptr, 0, Format.Host.c_str(), Arguments, Format.Count);
  Check(HostLength >= 0, "snprintf failed", Format.Host);
  std::string Host(static_cast<size_t>(HostLength) + 1, '\0');
  HostFormatWithArguments(Host.data(), Host.size(), Format.Host.c_str(), Arguments, Format.Count);
  Host.resize(static_cast<size_t>(HostLength));
  std::u16string Expected;
  for (const char Character : Host) {
    Expected.push_back(static_cast<UINT8>(Character));
  }

  std::vector<CHAR16> Whole(Expected.size() + 1, GUARD);
  const UINTN WholeLength = FormatWithArguments(Whole.data(), Whole.size(), Format.Ours.c_str(), Arguments, Format.Count);
  Check(WholeLength == Expected.size(), "the length differs", Format.Host);
  Check(std::u16string(Whole.data(), WholeLength) == Expected && Whole[WholeLength] == 0, "the text differs",
        Format.Host);

  std::vector<CHAR16> Memory(GUARD_CHARACTERS + BufferCharacters + GUARD_CHARACTERS, GUARD);
  CHAR16 *const Buffer = Memory.data() + GUARD_CHARACTERS;
  const UINTN Length = FormatWithArguments(Buffer, BufferCharacters, Format.Ours.c_str(), Arguments, Format.Count);
  for (UINTN Index = 0; Index < GUARD_CHARACTERS; Index++) {
    Check(Memory[Index] == GUARD && Memory[GUARD_CHARACTERS + BufferCharacters + Index] == GUARD,
          "wrote outside the buffer", Format.Host);
  }
  const UINTN Cut = BufferCharacters == 0 ? 0 : std::min<UINTN>(BufferCharacters - 1, Expected.size());
  Check(Length == Cut, "the cut length differs from snprintf's", Format.Host);
  Check(BufferCharacters == 0 || (std::u16string(Buffer, Length) == Expected.substr(0, Cut) && Buffer[Length] == 0),
        "the cut text differs from snprintf's", Format.Host);
  return 0;
}

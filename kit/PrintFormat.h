// The formatter: pure, touches no firmware. Print hands its result to the console.
//
// Which conversions it carries is a compile-time choice: each image instantiates it once with
// the letters it declares (PrintFormat.cpp), and a letter left out costs that image no code.
#pragma once
#include "kit/Print.h"
#include "kit/StatusText.h"

// The conversion letters the formatter knows; "%%" is always a percent sign.
inline constexpr CHAR8 PRINT_CONVERSION_LETTERS[] = "diuxXcsar";

// Never defined: only an unknown letter reaches it, while compiling, and the build stops there
// with its name.
void UnknownConversionLetter();

// A set of conversion letters, one bit per entry of PRINT_CONVERSION_LETTERS.
struct CONVERSION_SET {
  UINT32 Bits;

  consteval CONVERSION_SET(const CHAR8 *Letters) : Bits(0) {
    for (; *Letters != 0; Letters++) {
      Bits |= UINT32(1) << Position(*Letters);
    }
  }
  constexpr bool Has(CHAR16 Letter) const { return (Bits >> Position(Letter) & 1) != 0; }

 private:
  static constexpr UINT32 Position(CHAR16 Letter) {
    for (UINT32 Index = 0; PRINT_CONVERSION_LETTERS[Index] != 0; Index++) {
      if (PRINT_CONVERSION_LETTERS[Index] == Letter) {
        return Index;
      }
    }
    UnknownConversionLetter();
    return 0;
  }
};

inline constexpr CONVERSION_SET ALL_CONVERSIONS{PRINT_CONVERSION_LETTERS};

// The rest is local to the file that includes it: each image compiles one formatter, which
// the compiler may then shape for that image alone.
namespace {
namespace PrintFormat {

// Where formatted text goes: a buffer that always keeps room for the terminator.
struct OUTPUT {
  CHAR16 *Buffer;
  UINTN Length;
  UINTN Limit;

  bool Full() const { return Length >= Limit; }
  void Put(CHAR16 Character) {
    if (!Full()) {
      Buffer[Length++] = Character;
    }
  }
  void Repeat(CHAR16 Character, UINTN Count) {
    while (Count-- != 0 && !Full()) {
      Buffer[Length++] = Character;
    }
  }
};

// Parsed anew for every conversion, so no flag or width leaks into the next one.
struct FIELD {
  bool LeftJustify;
  bool ZeroPad;
  UINTN Width;
};

// A width beyond any buffer we fill; the cap keeps the digit parser from overflowing.
constexpr UINTN MAX_WIDTH = 4096;

// Enough for a 64-bit value in decimal, or "0x" and 16 hex digits, and the terminator.
constexpr UINTN DIGITS_SIZE = 24;

// Writes Value right-aligned into Digits; returns where its text starts.
inline CHAR8 *ToDigits(CHAR8 (&Digits)[DIGITS_SIZE], UINTN Value, UINTN Base, bool Upper) {
  CHAR8 *Text = &Digits[DIGITS_SIZE - 1];
  *Text = 0;
  do {
    const UINTN Digit = Value % Base;
    *--Text = static_cast<CHAR8>(Digit < 10 ? '0' + Digit : (Upper ? 'A' : 'a') + Digit - 10);
    Value /= Base;
  } while (Value != 0);
  return Text;
}

// A conversion's text: CHAR16, or ASCII CHAR8 (%a, digits, status names), read through one
// accessor so that a single PutField serves both.
struct TEXT {
  const VOID *Data;
  bool Narrow;

  CHAR16 At(UINTN Index) const {
    // Widen CHAR8 without sign extension.
    return Narrow ? static_cast<CHAR16>(static_cast<const UINT8 *>(Data)[Index]) : static_cast<const CHAR16 *>(Data)[Index];
  }
};

inline TEXT Wide(const CHAR16 *Data) { return {Data, false}; }
inline TEXT Ascii(const CHAR8 *Data) { return {Data != nullptr ? Data : "(null)", true}; }

// One conversion's text with its padding. Reads the text only as far as the padding needs
// to know its length and the buffer has room for, so a long string costs nothing beyond that.
inline void PutField(OUTPUT &Out, const FIELD &Field, bool ZeroPad, CHAR16 Sign, TEXT Text) {
  UINTN Length = Sign != 0;
  for (UINTN Index = 0; Length < Field.Width && Text.At(Index) != 0; Index++) {
    Length++;
  }
  const UINTN Pad = Field.Width - (Length < Field.Width ? Length : Field.Width);
  const bool PadLeft = !Field.LeftJustify;
  if (PadLeft && !ZeroPad) {
    Out.Repeat(u' ', Pad);
  }
  if (Sign != 0) {
    Out.Put(Sign);
  }
  if (PadLeft && ZeroPad) {
    Out.Repeat(u'0', Pad);
  }
  for (UINTN Index = 0; Text.At(Index) != 0 && !Out.Full(); Index++) {
    Out.Put(Text.At(Index));
  }
  if (!PadLeft) {
    Out.Repeat(u' ', Pad);
  }
}

// Whether the formatter carries Letter, settled while compiling.
template <CONVERSION_SET Conversions, CHAR16 Letter>
inline constexpr bool CARRIES = Conversions.Has(Letter);

// Conversion is one of Letters and the formatter carries it. For a letter left out this is
// false before the program runs, so its branch leaves no code behind.
template <CONVERSION_SET Conversions, CHAR16... Letters>
bool Takes(CHAR16 Conversion) {
  return ((CARRIES<Conversions, Letters> && Conversion == Letters) || ...);
}

}  // namespace PrintFormat

// UnicodeVSPrintCharacters with the conversions in Conversions; any other reads as unknown.
template <CONVERSION_SET Conversions>
UINTN UnicodeVSPrintWith(CHAR16 *Buffer, UINTN BufferCharacterCount, const CHAR16 *Format, VA_LIST Marker) {
  using namespace PrintFormat;
  if (Buffer == nullptr || BufferCharacterCount == 0) {
    return 0;
  }
  OUTPUT Out{Buffer, 0, BufferCharacterCount - 1};
  // A null format is an empty one: a provider hands its caller's format straight in.
  while (Format != nullptr && *Format != 0 && !Out.Full()) {
    const CHAR16 *Start = Format;
    const CHAR16 Character = *Format++;
    if (Character == u'\n') {
      Out.Put(u'\r');
      Out.Put(u'\n');
      continue;
    }
    if (Character != u'%') {
      Out.Put(Character);
      continue;
    }

    FIELD Field{};
    for (;; Format++) {
      if (*Format == u'-') {
        Field.LeftJustify = true;
      } else if (*Format == u'0') {
        Field.ZeroPad = true;
      } else {
        break;
      }
    }
    for (; *Format >= u'0' && *Format <= u'9'; Format++) {
      if (Field.Width < MAX_WIDTH) {
        Field.Width = Field.Width * 10 + (*Format - u'0');
      }
    }

    const CHAR16 Conversion = *Format;
    if (Conversion != 0) {
      Format++;
    }
    if (Conversion == u'%') {
      Out.Put(u'%');
    } else if (Takes<Conversions, u'c'>(Conversion)) {
      const CHAR16 Text[2] = {static_cast<CHAR16>(VA_ARG(Marker, int)), 0};
      PutField(Out, Field, false, 0, Wide(Text));
    } else if (Takes<Conversions, u's'>(Conversion)) {
      const CHAR16 *Text = VA_ARG(Marker, const CHAR16 *);
      PutField(Out, Field, false, 0, Wide(Text != nullptr ? Text : u"(null)"));
    } else if (Takes<Conversions, u'a'>(Conversion)) {
      PutField(Out, Field, false, 0, Ascii(VA_ARG(Marker, const CHAR8 *)));
    } else if (Takes<Conversions, u'd', u'i'>(Conversion)) {
      const INT32 Value = VA_ARG(Marker, INT32);
      // Negate as unsigned: INT32's lowest value has no positive twin.
      const UINT32 Magnitude = Value < 0 ? 0u - static_cast<UINT32>(Value) : static_cast<UINT32>(Value);
      CHAR8 Digits[DIGITS_SIZE];
      PutField(Out, Field, Field.ZeroPad, Value < 0 ? u'-' : 0, Ascii(ToDigits(Digits, Magnitude, 10, false)));
    } else if (Takes<Conversions, u'u', u'x', u'X'>(Conversion)) {
      const UINT32 Value = VA_ARG(Marker, UINT32);
      CHAR8 Digits[DIGITS_SIZE];
      PutField(Out, Field, Field.ZeroPad, 0,
               Ascii(ToDigits(Digits, Value, Conversion == u'u' ? 10 : 16, Conversion == u'X')));
    } else if (Takes<Conversions, u'r'>(Conversion)) {
      const EFI_STATUS Status = VA_ARG(Marker, EFI_STATUS);
      CHAR8 Digits[DIGITS_SIZE];
      const CHAR8 *Name = StatusName(Status);
      if (Name == nullptr) {
        CHAR8 *Hex = ToDigits(Digits, Status, 16, true);
        *--Hex = 'x';
        *--Hex = '0';
        Name = Hex;
      }
      PutField(Out, Field, false, 0, Ascii(Name));
    } else {
      // Not a conversion we know or carry: write its '%' and go on with the rest as plain
      // text, taking no argument for it.
      Out.Put(u'%');
      Format = Start + 1;
    }
  }
  Buffer[Out.Length] = 0;
  return Out.Length;
}

}  // namespace

/*
 * Chains lines together with HMAC-SHA256 tags. LineTag hashes the sequence number, the previous
 * tag and the text under the key, so a line's tag depends on its place as well as its words.
 * SealLine and VerifyLine both call it and then MoveOn, so writer and reader stay in step if each
 * begins with StartChain and takes the lines in order.
 */
#include "AppPkg/Applications/Print9Check/Transcript.h"

#include "kit/HmacSha256.h"

namespace {

constexpr CHAR8 HEX_DIGITS[] = "0123456789abcdef";

int HexValue(CHAR16 Character) {
  if (Character >= u'0' && Character <= u'9') {
    return Character - u'0';
  }
  if (Character >= u'a' && Character <= u'f') {
    return Character - u'a' + 10;
  }
  if (Character >= u'A' && Character <= u'F') {
    return Character - u'A' + 10;
  }
  return -1;
}

void MoveOn(LINE_CHAIN &Chain, const CHAR8 (&Tag)[TAG_DIGITS]) {
  Chain.Sequence++;
  for (UINTN Index = 0; Index < TAG_DIGITS; Index++) {
    Chain.Previous[Index] = Tag[Index];
  }
}

}  // namespace

// Takes exactly two digits per key byte, in either case; on false, Key may already be partly
// overwritten.
bool ParseLineKey(const CHAR16 *Text, LINE_KEY &Key) {
  for (UINTN Index = 0; Index < 2 * LINE_KEY_BYTES; Index++) {
    const int High = HexValue(Text[Index]);
    // A NUL reads as no digit, so a short text stops here.
    if (High < 0) {
      return false;
    }
    if (Index % 2 == 0) {
      // The first digit of a pair sets the whole byte and the second fills its low half: "3f"
      // gives 0x30, then 0x3F.
      Key.Bytes[Index / 2] = static_cast<UINT8>(High << 4);
    } else {
      Key.Bytes[Index / 2] = static_cast<UINT8>(Key.Bytes[Index / 2] | High);
    }
  }
  return Text[2 * LINE_KEY_BYTES] == 0;
}

void StartChain(LINE_CHAIN &Chain) {
  Chain.Sequence = 0;
  for (CHAR8 &Digit : Chain.Previous) {
    Digit = '0';
  }
}

void LineTag(const LINE_KEY &Key, const LINE_CHAIN &Chain, const CHAR16 *Text, UINTN Length,
             CHAR8 (&Tag)[TAG_DIGITS]) {
  HMAC_SHA256_CONTEXT Context;
  HmacSha256Start(Context, Key.Bytes, LINE_KEY_BYTES);
  // Low byte first whatever the machine's own order: 258 is hashed as 2, 1, 0, 0.
  const UINT8 Sequence[4] = {static_cast<UINT8>(Chain.Sequence), static_cast<UINT8>(Chain.Sequence >> 8),
                             static_cast<UINT8>(Chain.Sequence >> 16), static_cast<UINT8>(Chain.Sequence >> 24)};
  HmacSha256Add(Context, Sequence, sizeof(Sequence));
  HmacSha256Add(Context, reinterpret_cast<const UINT8 *>(Chain.Previous), TAG_DIGITS);
  // The lines are printable ASCII: each CHAR16 is its low byte.
  for (UINTN Index = 0; Index < Length; Index++) {
    const UINT8 Byte = static_cast<UINT8>(Text[Index]);
    HmacSha256Add(Context, &Byte, 1);
  }
  UINT8 Mac[SHA256_DIGEST_BYTES];
  HmacSha256Finish(Context, Mac);
  static_assert(TAG_DIGITS <= 2 * SHA256_DIGEST_BYTES);
  for (UINTN Index = 0; Index < TAG_DIGITS; Index++) {
    // High half first, so a byte 0xA5 reads "a5".
    Tag[Index] = HEX_DIGITS[(Mac[Index / 2] >> (Index % 2 == 0 ? 4 : 0)) & 0xF];
  }
}

void SealLine(const LINE_KEY &Key, LINE_CHAIN &Chain, LINE &Line) {
  CHAR8 Tag[TAG_DIGITS];
  LineTag(Key, Chain, Line.Text, Line.Length, Tag);
  CHAR8 Shown[TAG_DIGITS + 1];
  for (UINTN Index = 0; Index < TAG_DIGITS; Index++) {
    Shown[Index] = Tag[Index];
  }
  Shown[TAG_DIGITS] = 0;
  // Only after LineTag has read the line: the tag covers neither itself nor the space before it.
  Line.Append(u" %a", Shown);
  MoveOn(Chain, Tag);
}

bool VerifyLine(const LINE_KEY &Key, LINE_CHAIN &Chain, const CHAR16 *Line) {
  UINTN Length = 0;
  while (Line[Length] != 0) {
    Length++;
  }
  // The length test comes first, or the index would wrap on a short line.
  if (Length < TAG_DIGITS + 1 || Line[Length - TAG_DIGITS - 1] != u' ') {
    return false;
  }
  const UINTN TextLength = Length - TAG_DIGITS - 1;
  CHAR8 Tag[TAG_DIGITS];
  LineTag(Key, Chain, Line, TextLength, Tag);
  for (UINTN Index = 0; Index < TAG_DIGITS; Index++) {
    if (Line[TextLength + 1 + Index] != static_cast<CHAR16>(Tag[Index])) {
      return false;
    }
  }
  // Only a match moves the chain; after a failure it still expects the same line.
  MoveOn(Chain, Tag);
  return true;
}

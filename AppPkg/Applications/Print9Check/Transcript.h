// The checker's lines as the rig reads them: the text CheckLines.def gives each kind, then a
// tag that chains the line to the ones before it under a key the rig makes for each boot.
// Text the provider prints on the same console carries no tag that verifies, so it can
// neither settle a check nor end the transcript, nor can a line of an earlier boot be
// replayed, or the checker's lines be reordered or cut short unseen.
#pragma once
#include "AppPkg/Applications/Print9Check/Line.h"

#define P9C_TAG_DIGITS(Count) inline constexpr UINTN TAG_DIGITS = Count;
#define P9C_PREFIX(Text) inline constexpr CHAR16 LINE_PREFIX[] = u"" Text;
#include "AppPkg/Applications/Print9Check/CheckLines.def"

#define P9C_LINE(Enum, Format, Detail) inline constexpr CHAR16 LINE_FORMAT_##Enum[] = u"" Format;
#include "AppPkg/Applications/Print9Check/CheckLines.def"

inline constexpr UINTN LINE_KEY_BYTES = 32;

struct LINE_KEY {
  UINT8 Bytes[LINE_KEY_BYTES];
};

// The key from its 2 * LINE_KEY_BYTES hex digits (either case) and nothing else; false for
// any other text.
bool ParseLineKey(const CHAR16 *Text, LINE_KEY &Key);

// Where a transcript stands: the next line's number (from 0) and the last line's tag.
struct LINE_CHAIN {
  UINT32 Sequence;
  CHAR8 Previous[TAG_DIGITS];
};

void StartChain(LINE_CHAIN &Chain);

// The tag of the first Length CHAR16 of Text as Chain's next line.
void LineTag(const LINE_KEY &Key, const LINE_CHAIN &Chain, const CHAR16 *Text, UINTN Length,
             CHAR8 (&Tag)[TAG_DIGITS]);

// Appends a space and the tag to Line, as Chain's next line, and moves Chain on past it.
void SealLine(const LINE_KEY &Key, LINE_CHAIN &Chain, LINE &Line);

// Whether Line (text, a space, the tag) is Chain's next line under Key; if so, Chain moves
// on past it. The rig's reading of the transcript, for the host tests.
bool VerifyLine(const LINE_KEY &Key, LINE_CHAIN &Chain, const CHAR16 *Line);

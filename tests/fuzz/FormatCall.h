// Calling the kit formatter from a fuzz target the way a provider does, through a VA_LIST,
// with each argument of exactly the type its conversion reads: a call made of fuzzer bytes
// then never has va_arg read an argument that was not passed, or one of another type.
#pragma once
#include <cstddef>

#include "kit/Print.h"

// What a conversion reads: %d %i %c an INT32 (int), %u %x %X a UINT32, %s a CHAR16 string,
// %a a CHAR8 string, %r an EFI_STATUS.
enum class ARGUMENT_KIND { Signed, Unsigned, WideText, NarrowText, Status };

struct ARGUMENT {
  ARGUMENT_KIND Kind;
  INT32 Signed;
  UINT32 Unsigned;
  const CHAR16 *WideText;
  const CHAR8 *NarrowText;
  EFI_STATUS Status;
  const char *HostText;  // what the host's snprintf gets for a %s or %a of plain text
};

// Every sequence of kinds is a call of its own type, so the calls number 5 to this power: it
// bounds the conversions with an argument that one fuzzed format may have.
inline constexpr UINTN MAX_ARGUMENTS = 5;

// The formatter with Arguments[0, ArgumentCount) as its variadic arguments.
UINTN FormatWithArguments(CHAR16 *Buffer, UINTN BufferCharacterCount, const CHAR16 *Format,
                          const ARGUMENT *Arguments, UINTN ArgumentCount);

// The host's snprintf with the same arguments, %s and %a both taking HostText.
int HostFormatWithArguments(char *Buffer, std::size_t Size, const char *Format, const ARGUMENT *Arguments,
                            UINTN ArgumentCount);

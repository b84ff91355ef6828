// The calls themselves: one per sequence of argument kinds, built by recursion over the
// arguments. Plain code of the harness, so it is built without the fuzzer's instrumentation.
#include "tests/fuzz/FormatCall.h"

#include <cstdio>

#include "tests/host/FormatCharacters.h"

namespace {

struct OURS {
  static const CHAR16 *WideText(const ARGUMENT &Argument) { return Argument.WideText; }
  static const CHAR8 *NarrowText(const ARGUMENT &Argument) { return Argument.NarrowText; }
};

struct HOST {
  static const char *WideText(const ARGUMENT &Argument) { return Argument.HostText; }
  static const char *NarrowText(const ARGUMENT &Argument) { return Argument.HostText; }
};

// Calls Call with Arguments[Depth, Count) appended to Values, each as its kind's type, then
// a few zeros: a formatter that reads further than its format says still reads something
// that was passed.
template <typename SIDE, UINTN Depth = 0, typename CALL, typename... VALUES>
void CallWith(const ARGUMENT *Arguments, UINTN Count, CALL &Call, VALUES... Values) {
  if constexpr (Depth == MAX_ARGUMENTS) {
    Call(Values..., UINTN(0), UINTN(0), UINTN(0), UINTN(0));
  } else {
    if (Depth == Count) {
      Call(Values..., UINTN(0), UINTN(0), UINTN(0), UINTN(0));
      return;
    }
    const ARGUMENT &Next = Arguments[Depth];
    switch (Next.Kind) {
      case ARGUMENT_KIND::Signed:
        return CallWith<SIDE, Depth + 1>(Arguments, Count, Call, Values..., Next.Signed);
      case ARGUMENT_KIND::Unsigned:
        return CallWith<SIDE, Depth + 1>(Arguments, Count, Call, Values..., Next.Unsigned);
      case ARGUMENT_KIND::WideText:
        return CallWith<SIDE, Depth + 1>(Arguments, Count, Call, Values..., SIDE::WideText(Next));
      case ARGUMENT_KIND::NarrowText:
        return CallWith<SIDE, Depth + 1>(Arguments, Count, Call, Values..., SIDE::NarrowText(Next));
      case ARGUMENT_KIND::Status:
        return CallWith<SIDE, Depth + 1>(Arguments, Count, Call, Values..., Next.Status);
    }
  }
}

}  // namespace

UINTN FormatWithArguments(CHAR16 *Buffer, UINTN BufferCharacterCount, const CHAR16 *Format,
                          const ARGUMENT *Arguments, UINTN ArgumentCount) {
  UINTN Length = 0;
  auto Call = [&](auto... Values) { Length = FormatCharacters(Buffer, BufferCharacterCount, Format, Values...); };
  CallWith<OURS>(Arguments, ArgumentCount < MAX_ARGUMENTS ? ArgumentCount : MAX_ARGUMENTS, Call);
  return Length;
}

int HostFormatWithArguments(char *Buffer, std::size_t Size, const char *Format, const ARGUMENT *Arguments,
                            UINTN ArgumentCount) {
  int Length = 0;
  auto Call = [&](auto... Values) { Length = std::snprintf(Buffer, Size, Format, Values...); };
  CallWith<HOST>(Arguments, ArgumentCount < MAX_ARGUMENTS ? ArgumentCount : MAX_ARGUMENTS, Call);
  return Length;
}

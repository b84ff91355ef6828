// pecheck on any bytes, for every machine and subsystem: an answer every time (the
// sanitizers and libFuzzer's time limit catch a read outside the file, an overflow or a walk
// that never ends), a file that cannot be parsed reported as that alone, and every message
// a line of printable text, since the run command shows it on the user's terminal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tools/pecheck/PeCheck.h"

namespace {

void Check(bool Holds, const char *What) {
  if (!Holds) {
    std::fprintf(stderr, "pecheck fault: %s\n", What);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  using namespace pecheck;
  const std::span<const std::uint8_t> File(Data, Size);
  const bool Parsed = ParseImage(File).Parsed.has_value();
  for (const Machine Target : {Machine::Ia32, Machine::X64, Machine::Aarch64, Machine::Arm}) {
    for (const Subsystem Kind : {Subsystem::Application, Subsystem::Driver}) {
      const std::vector<Violation> Found = CheckImage(File, {Target, Kind});
      for (const Violation &Each : Found) {
        Check(!Each.Message.empty(), "an empty message");
        for (const char Character : Each.Message) {
          Check(Character >= 0x20 && Character < 0x7F, "a message with a byte that is not printable text");
        }
        Check((Each.Broken == Rule::Malformed) == !Parsed, "Malformed disagrees with ParseImage");
        Check(Each.Broken != Rule::Malformed || Found.size() == 1, "Malformed along with other violations");
      }
      Check(Parsed || !Found.empty(), "a file that cannot be parsed passes");
    }
  }
  return 0;
}

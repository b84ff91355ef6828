/*
 * Turns the command line into one expectation and a list of files, then checks each file against
 * it and folds the outcomes into a single exit status. Arguments are parsed to the end before a
 * file is opened, so a usage error leaves all of them unread. Each file is loaded whole into
 * memory and handed to CheckImage, whose violations become output lines and statuses. Findings go
 * to Out, while usage errors and read failures go to Err.
 */
#include "tools/pecheck/Cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "tools/pecheck/PeCheck.h"

namespace pecheck {
namespace {

constexpr const char* USAGE =
    "usage: pecheck --machine ia32|x64|aarch64|arm --subsystem application|driver FILE...\n"
    "Checks each UEFI image against the load-time rules of strict firmware: the PE format and\n"
    "machine, the subsystem (a driver: boot service or runtime), no section over the headers,\n"
    "base relocations (HIGHLOW alone on ARM), no imports, 4 KiB section alignment, no\n"
    "writable-and-executable section and NX_COMPAT. Prints one line per broken rule, and a\n"
    "note for relocations the image's own start-up applies.\n"
    "Exit status: 0 all pass; 3 an image is of the asked kind but breaks a load rule; 1 a\n"
    "file is not a PE image of the asked machine and subsystem, or its base relocation\n"
    "directory is broken, or a section lies over its headers; 2 usage error or unreadable file. With several files the first of\n"
    "2, 1, 3 that applies wins.\n";

// Exit statuses, so that a caller can refuse a file that is not the image it wants but
// only warn about one that strict firmware alone would refuse.
constexpr int EXIT_WRONG_KIND = 1;
constexpr int EXIT_UNREADABLE = 2;
constexpr int EXIT_RULE_BROKEN = 3;

// Faults that no firmware loads past; the others only strict firmware refuses.
bool IsWrongKind(Rule Broken) {
  // A rule missing from this list counts as status 3. Notes never get here, because RunCli skips
  // them first.
  return Broken == Rule::Malformed || Broken == Rule::Format || Broken == Rule::Machine ||
         Broken == Rule::Subsystem || Broken == Rule::BrokenRelocations || Broken == Rule::HeadersOverlapped;
}

// The status that says the most: unreadable, then wrong kind, then a broken rule.
int Worse(int Current, int Next) {
  // The order of this list is the precedence, which is not numeric: Worse(3, 1) finds no 2, then
  // matches 1 and returns it, where a maximum would keep 3.
  for (const int Status : {EXIT_UNREADABLE, EXIT_WRONG_KIND, EXIT_RULE_BROKEN}) {
    if (Current == Status || Next == Status) {
      return Status;
    }
  }
  return 0;
}

int UsageError(std::ostream& Err, const std::string& Why) {
  Err << "pecheck: " << Why << "\n" << USAGE;
  return EXIT_UNREADABLE;
}

bool ReadFile(const std::string& Path, std::vector<std::uint8_t>& Contents, std::string& Error) {
  std::FILE* Stream = std::fopen(Path.c_str(), "rb");
  if (Stream == nullptr) {
    Error = std::strerror(errno);
    return false;
  }
  std::uint8_t Chunk[65536];
  std::size_t Read;
  // fread returns 0 both at the end of the file and on an error, so the loop alone cannot tell
  // them apart; ferror does that below.
  while ((Read = std::fread(Chunk, 1, sizeof Chunk, Stream)) > 0) {
    Contents.insert(Contents.end(), Chunk, Chunk + Read);
  }
  // A directory opens fine on Linux and fails only here.
  const bool Failed = std::ferror(Stream) != 0;
  // Saved before fclose, which may overwrite errno.
  const int Saved = errno;
  std::fclose(Stream);
  if (Failed) {
    Error = std::strerror(Saved);
  }
  return !Failed;
}

}  // namespace

int RunCli(std::span<const std::string> Args, std::ostream& Out, std::ostream& Err) {
  std::optional<Machine> TargetMachine;
  std::optional<Subsystem> TargetSubsystem;
  std::vector<std::string> Files;
  bool OptionsDone = false;

  for (std::size_t Index = 0; Index < Args.size(); ++Index) {
    const std::string& Arg = Args[Index];
    // An empty argument counts as a file name. After "--" so does one with a leading dash, such as
    // "-x.efi".
    if (OptionsDone || Arg.empty() || Arg[0] != '-') {
      Files.push_back(Arg);
    } else if (Arg == "--") {
      OptionsDone = true;
    } else if (Arg == "-h" || Arg == "--help") {
      Out << USAGE;
      return 0;
    } else if (Arg == "--machine" || Arg == "--subsystem") {
      if (Index + 1 == Args.size()) {
        return UsageError(Err, Arg + " needs a value");
      }
      // The value is taken whatever it looks like: "--machine --subsystem" reports an unknown
      // machine '--subsystem'. A repeated option replaces the earlier value.
      const std::string& Value = Args[++Index];
      if (Arg == "--machine") {
        TargetMachine = MachineFromName(Value);
        if (!TargetMachine) {
          return UsageError(Err, "unknown machine '" + Value + "' (ia32, x64, aarch64 or arm)");
        }
      } else {
        TargetSubsystem = SubsystemFromName(Value);
        if (!TargetSubsystem) {
          return UsageError(Err, "unknown subsystem '" + Value + "' (application or driver)");
        }
      }
    } else {
      return UsageError(Err, "unknown option '" + Arg + "'");
    }
  }
  // Tested only after the loop, so options and files may come in any order.
  if (!TargetMachine || !TargetSubsystem) {
    return UsageError(Err, "give both --machine and --subsystem");
  }
  if (Files.empty()) {
    return UsageError(Err, "no image file given");
  }

  const Expectation Expected{*TargetMachine, *TargetSubsystem};
  int Status = 0;
  for (const std::string& Path : Files) {
    // Must start empty for each file, since ReadFile appends to it.
    std::vector<std::uint8_t> Contents;
    std::string Error;
    if (!ReadFile(Path, Contents, Error)) {
      Err << "pecheck: " << Path << ": cannot read: " << Error << "\n";
      Status = Worse(Status, EXIT_UNREADABLE);
      // One unreadable file does not keep the rest from being checked.
      continue;
    }
    const std::vector<Violation> Found = CheckImage(Contents, Expected);
    bool Broken = false;
    for (const Violation& Each : Found) {
      if (IsNote(Each.Broken)) {
        Out << Path << ": note: " << Each.Message << "\n";
        // Leaves Broken and Status alone, so an image with only notes still gets its "ok" line and
        // status 0.
        continue;
      }
      Out << Path << ": " << Each.Message << "\n";
      Broken = true;
      Status = Worse(Status, IsWrongKind(Each.Broken) ? EXIT_WRONG_KIND : EXIT_RULE_BROKEN);
    }
    if (!Broken) {
      Out << Path << ": ok (" << Describe(Expected, Contents) << ")\n";
    }
  }
  return Status;
}

}  // namespace pecheck

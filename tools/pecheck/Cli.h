// The pecheck command line, apart from main so that tests can run it.
#pragma once
#include <iosfwd>
#include <span>
#include <string>

namespace pecheck {

// Args excludes the program name. Returns the exit status: 0 when every file passes; 3 when
// an image of the asked kind breaks a rule only strict firmware enforces; 1 when a file is
// not a PE image of the asked machine and subsystem, or no firmware could load it; 2 on a
// usage error or a file that cannot be read. With several files, 2 wins over 1, 1 over 3.
int RunCli(std::span<const std::string> Args, std::ostream& Out, std::ostream& Err);

}  // namespace pecheck

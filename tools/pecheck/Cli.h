// The pecheck command line, apart from main so that tests can run it.
#pragma once
#include <iosfwd>
#include <span>
#include <string>

namespace pecheck {

// Args excludes the program name. Returns the exit status: 0 when every file passes,
// 1 when any breaks a rule, 2 on a usage error or a file that cannot be read.
int RunCli(std::span<const std::string> Args, std::ostream& Out, std::ostream& Err);

}  // namespace pecheck

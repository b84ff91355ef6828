/*
 * Passes the arguments after the program name to RunCli and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/pecheck/Cli.h"

int main(int Argc, char** Argv) {
  const std::vector<std::string> Args(Argv + 1, Argv + Argc);
  return pecheck::RunCli(Args, std::cout, std::cerr);
}

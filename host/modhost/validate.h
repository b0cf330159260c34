// `modhost validate LIB`: drives instances of a module library through the stand-in host much
// harder than any real session does and reports each check as passed or failed, with a case
// seed that repeats every failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace modhost {

struct ValidateOptions {
  std::string libraryPath;
  int strictness = 5;             // 1..10: raises case counts and the ranges of values tried
  std::string seed;               // run seed; empty picks one from the clock (and prints it)
  double seconds = 0.0;           // extra time for more random cases, spread over the checks
  std::vector<std::string> only;  // run only these checks
  std::string caseSeed;           // with one check in `only`: run just that case
  bool inProcess = false;         // run checks in this process (for a debugger) instead of forking
  bool listChecks = false;
};

// Adds the "validate" subcommand to `app`. When it runs and anything failed, it ends the parse
// with CLI::RuntimeError carrying exit code 1, which CLI11_PARSE returns without printing.
void addValidateCommand(CLI::App& app);

// Runs the validation and prints the report to stdout; returns the process exit code (0 when
// every check passed, 1 when any failed, 2 when the library could not be loaded or the options
// are invalid).
int runValidate(const ValidateOptions& options);

}  // namespace modhost

// `modhost validate LIB`: drives instances of a module library through the stand-in host much
// harder than any real session does and reports each check as passed or failed, with a case
// seed that repeats every failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modhost {

struct ValidateOptions {
  std::string libraryPath;
  int strictness = 5;             // 1..10: raises case counts and the ranges of values tried
  std::string seed;               // run seed; empty picks one from the clock (and prints it)
  double seconds = 0.0;           // extra time for more random cases, spread over the checks
  std::vector<std::string> only;  // run only these checks
  std::string caseSeed;           // with one check in `only`: run just that case
  bool inProcess = false;         // run checks in this process (for a debugger) instead of forking
  double timeoutSeconds = 600.0;  // a check's process is killed after this (plus its --seconds)
  bool listChecks = false;
};

// The names of the checks, in the order they run.
std::vector<std::string> validateCheckNames();

// A seed as the report prints it: decimal, or hexadecimal after 0x.
bool parseSeed(const std::string& text, uint64_t* seed);

// Runs the validation and prints the report to stdout; returns 0 when every check passed and 1
// when any failed. A library that cannot be loaded or options that contradict each other throw
// ToolError.
int runValidate(const ValidateOptions& options);

}  // namespace modhost

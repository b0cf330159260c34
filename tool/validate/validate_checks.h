// The validator's checks: each draws random cases from a case seed and fails a case at its first
// fault (validation::fail). The table gives them in the order they run and are reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/module_library.h"
#include "tool/validate/validate_driver.h"

namespace modhost::validation {

// What a check case sees.
struct CaseContext {
  host::ModuleLibrary& library;
  int strictness;
  uint64_t caseSeed;
  Rng rng;
  std::string* note;  // a check may leave one line of information for the report
};

struct Check {
  const char* name;
  const char* summary;
  int (*caseCount)(int strictness);
  void (*run)(CaseContext& context);
  // Reports what it finds without failing the run: it drives the module outside the conditions
  // under which its outputs are judged.
  bool informational = false;
  // Draws new random cases when given more time (--seconds).
  bool extendable = true;
};

// Every check, in the order they run.
const std::vector<Check>& allChecks();

// The settling check (validate_settling.cpp): quiet inputs lead to sleep or a settled output.
int settleCases(int strictness);
void checkSettles(CaseContext& c);

}  // namespace modhost::validation

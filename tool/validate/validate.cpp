/*
 * Runs `modhost validate`. It checks the --only names and seed options before loading the library,
 * then runs each selected check in table order through runCheck under the chosen isolation. Each
 * result lands in a shared outcome slot, which the report functions read. A full run without
 * --only also does the timing pass, and that pass counts as one more failed check when it ends
 * abnormally. The exit status is 1 when any check failed.
 */
#include "tool/validate/validate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tool/module_session.h"
#include "tool/tool_error.h"
#include "tool/validate/validate_checks.h"
#include "tool/validate/validate_report.h"
#include "tool/validate/validate_runner.h"

namespace modhost {
namespace {

using namespace validation;

CaseSelection selectCases(const ValidateOptions& options, size_t checkCount) {
  CaseSelection selection;
  selection.strictness = options.strictness;
  if (options.seed.empty()) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // Without --seed the run seed comes from the clock and is printed in the run header, so the
    // run can be repeated.
    selection.runSeed = static_cast<uint64_t>(now) % 1000000007ull;
  } else if (!parseSeed(options.seed, &selection.runSeed)) {
    throw ToolError("--seed must be a whole number, not " + quoted(options.seed));
  }
  selection.hasCaseSeed = !options.caseSeed.empty();
  if (selection.hasCaseSeed &&
      (!parseSeed(options.caseSeed, &selection.caseSeed) || options.only.size() != 1)) {
    throw ToolError("--case-seed needs a whole number and exactly one --only check");
  }
  // The extra --seconds are split evenly, so 30 s over 14 checks gives each about 2.14 s. With no
  // checks selected, the budget is 0 and no division by zero happens.
  selection.budgetSeconds = checkCount == 0 ? 0.0 : options.seconds / checkCount;
  return selection;
}

std::vector<const Check*> selectChecks(const std::vector<std::string>& only) {
  for (const std::string& name : only) {
    // Every name is checked before any check is chosen, so a typo fails before the library is
    // loaded.
    const std::vector<std::string> names = validateCheckNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      throw ToolError("no check named " + quoted(name) + " (modhost validate --list shows them)");
    }
  }
  std::vector<const Check*> selected;
  for (const Check& check : allChecks()) {
    // Selection keeps the order of allChecks, not the order the names were given in.
    if (only.empty() || std::find(only.begin(), only.end(), check.name) != only.end()) {
      selected.push_back(&check);
    }
  }
  return selected;
}

}  // namespace

std::vector<std::string> validateCheckNames() {
  std::vector<std::string> names;
  for (const Check& check : allChecks()) names.emplace_back(check.name);
  return names;
}

bool parseSeed(const std::string& text, uint64_t* seed) {
  // Signs are refused because strtoull would otherwise read "-1" as a huge value that has wrapped
  // around.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads decimal, hexadecimal after 0x, and also octal after a leading 0.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // The whole text must be consumed, and errno catches values too large for the type.
  if (end == nullptr || *end != '\0' || errno != 0) return false;
  *seed = value;
  return true;
}

int runValidate(const ValidateOptions& options) {
  if (options.listChecks) {
    printCheckList();
    return 0;
  }
  if (options.libraryPath.empty()) throw ToolError("validate needs a module library (LIB)");
  const std::vector<const Check*> selected = selectChecks(options.only);
  const CaseSelection selection = selectCases(options, selected.size());
  std::unique_ptr<host::ModuleLibrary> library = loadLibrary(options.libraryPath);
  printRunHeader(options, library->identity().identifier, selection);

  Isolation isolation;
  isolation.inProcess = options.inProcess;
  // A check's process gets its share of the --seconds budget on top of the fixed timeout.
  isolation.timeoutSeconds = options.timeoutSeconds + selection.budgetSeconds;
  Shared<CheckOutcome> outcome;
  int failedChecks = 0;
  for (const Check* check : selected) {
    // A check with no cases at this strictness (fp-state below 5, for instance) is reported as
    // skipped, unless a case seed asks for one case directly.
    if (check->caseCount(options.strictness) == 0 && !selection.hasCaseSeed) {
      printSkipped(*check);
      continue;
    }
    const std::string abnormal = runCheck(*check, *library, selection, isolation, outcome);
    failedChecks += checkFailed(*check, *outcome, abnormal) ? 1 : 0;
    printCheckReport(*check, *outcome, abnormal, options);
  }
  if (options.only.empty()) {
    const std::string abnormal = runTiming(*library, isolation, outcome);
    printTimingReport(*outcome, abnormal);
    failedChecks += abnormal.empty() ? 0 : 1;
  }
  printVerdict(failedChecks, selected.size());
  return failedChecks == 0 ? 0 : 1;
}

}  // namespace modhost

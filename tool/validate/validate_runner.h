// Running the validator's checks: each check's cases in a process of its own, the outcome kept in
// shared memory so that it survives a crash or a hang of the module.
#pragma once

#include <cstdint>
#include <string>

#include "host/module_library.h"
#include "tool/isolation.h"
#include "tool/validate/validate_checks.h"
#include "tool/validate/validate_timing.h"

namespace modhost::validation {

// Which cases run: the strictness, and either the cases drawn from the run seed (at least each
// check's count, more while the time budget lasts) or the one case of `caseSeed`.
struct CaseSelection {
  int strictness = 5;
  uint64_t runSeed = 0;
  bool hasCaseSeed = false;
  uint64_t caseSeed = 0;
  double budgetSeconds = 0.0;  // per check, for more random cases
};

constexpr int kReportedFailures = 3;

// Written by the process that runs a check, read by the one that reports (a plain record in
// shared memory).
struct CheckOutcome {
  uint64_t currentCase;
  int32_t casesRun;
  int32_t casesFailed;
  uint64_t failedSeeds[kReportedFailures];
  char failures[kReportedFailures][720];
  char note[240];
  TimingRow timing[kTimingRows];
};

// Runs `check`'s cases into `outcome` (cleared first). Returns how the process running them ended
// abnormally (see runIsolated), or an empty string.
std::string runCheck(const Check& check, host::ModuleLibrary& library,
                     const CaseSelection& selection, const Isolation& isolation,
                     Shared<CheckOutcome>& outcome);

// Measures the timing report into `outcome->timing`, isolated like a check.
std::string runTiming(host::ModuleLibrary& library, const Isolation& isolation,
                      Shared<CheckOutcome>& outcome);

}  // namespace modhost::validation

/*
 * Runs a check's cases inside runIsolated and tallies them into a CheckOutcome. Case seeds come
 * from the run seed mixed with a hash of the check's name, so each check draws its own sequence.
 */
#include "tool/validate/validate_runner.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "host/fp_state.h"
#include "tool/validate/validate_driver.h"

namespace modhost::validation {
namespace {

using Clock = std::chrono::steady_clock;

// With a case seed, exactly one case runs. Otherwise at least caseCount cases run, and an
// extendable check keeps drawing seeds until budgetSeconds have passed since the loop began. Each
// case gets a fresh Rng from its own seed, so the repeat command reproduces it.
void runCheckCases(const Check& check, host::ModuleLibrary& library, const CaseSelection& selection,
                   CheckOutcome& outcome) {
  Rng caseSeeds(mixSeed(selection.runSeed, std::hash<std::string>{}(check.name)));
  const int minimum = check.caseCount(selection.strictness);
  const Clock::time_point start = Clock::now();
  std::string note;
  for (int k = 0;; ++k) {
    const uint64_t seed = selection.hasCaseSeed ? selection.caseSeed : caseSeeds.next();
    if (selection.hasCaseSeed && k > 0) break;
    if (!selection.hasCaseSeed && k >= minimum) {
      if (!check.extendable) break;
      const double spent = std::chrono::duration<double>(Clock::now() - start).count();
      if (spent >= selection.budgetSeconds) break;
    }
    // Set before the case runs so the report can name it if the process dies inside.
    outcome.currentCase = seed;
    CaseContext context{library, selection.strictness, seed, Rng(seed), &note};
    try {
      check.run(context);
    } catch (const CaseFailure& failure) {
      if (outcome.casesFailed < kReportedFailures) {
        outcome.failedSeeds[outcome.casesFailed] = seed;
        std::snprintf(outcome.failures[outcome.casesFailed], sizeof outcome.failures[0], "%s",
                      failure.what());
      }
      ++outcome.casesFailed;
    }
    ++outcome.casesRun;
    // Restores the default floating-point state after every case, passed or failed, before the
    // next one begins.
    host::writeFpControlState(defaultFpState());
  }
  std::snprintf(outcome.note, sizeof outcome.note, "%s", note.c_str());
}

}  // namespace

std::string runCheck(const Check& check, host::ModuleLibrary& library,
                     const CaseSelection& selection, const Isolation& isolation,
                     Shared<CheckOutcome>& outcome) {
  // Cleared before the isolated run, so counts from an earlier check do not carry over.
  outcome.clear();
  return runIsolated([&] { runCheckCases(check, library, selection, *outcome); }, isolation);
}

std::string runTiming(host::ModuleLibrary& library, const Isolation& isolation,
                      Shared<CheckOutcome>& outcome) {
  outcome.clear();
  return runIsolated([&] { measureTiming(library, outcome->timing); }, isolation);
}

}  // namespace modhost::validation

/*
 * Formats the validator's console output with printf. The run header names the library file
 * without its directory and shows either the case seed in hex or the run seed in decimal. Each
 * check's report gives a verdict, the case count and the note. It then lists up to
 * kReportedFailures failed cases, each with a command line that reruns that check on that seed
 * alone. The timing report and the verdict close the run.
 */
#include "tool/validate/validate_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "tool/validate/validate_driver.h"

namespace modhost::validation {
namespace {

// Only '/' is taken as a separator; a path without one is returned whole.
std::string fileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The seed is printed as 16 hex digits, the same form the case lines use, so it can be passed back
// to --case-seed.
void printRepeatCommand(const ValidateOptions& options, const Check& check, uint64_t seed) {
  std::printf(
      "        repeat: modhost validate %s --strictness %d --only %s --case-seed "
      "0x%016" PRIx64 "\n",
      options.libraryPath.c_str(), options.strictness, check.name, seed);
}

}  // namespace

void printCheckList() {
  for (const Check& check : allChecks()) std::printf("%-17s %s\n", check.name, check.summary);
}

void printRunHeader(const ValidateOptions& options, const std::string& identifier,
                    const CaseSelection& selection) {
  std::printf("validating %s (%s), strictness %d, ", fileName(options.libraryPath).c_str(),
              identifier.c_str(), options.strictness);
  if (selection.hasCaseSeed) {
    std::printf("case seed 0x%016" PRIx64 "\n", selection.caseSeed);
  } else {
    std::printf("seed %" PRIu64 "\n", selection.runSeed);
  }
  if (!allocationsCounted()) {
    std::printf(
        "  note: heap operations cannot be counted in this process; the allocation "
        "check is off\n");
  }
}

void printSkipped(const Check& check) {
  std::printf("  skip  %-17s (from strictness 5)\n", check.name);
}

// An informational check fails only when its process ended abnormally.
bool checkFailed(const Check& check, const CheckOutcome& outcome, const std::string& abnormal) {
  return (outcome.casesFailed > 0 && !check.informational) || !abnormal.empty();
}

void printCheckReport(const Check& check, const CheckOutcome& outcome, const std::string& abnormal,
                      const ValidateOptions& options) {
  const bool failed = checkFailed(check, outcome, abnormal);
  const char* verdict = failed ? "FAIL" : (check.informational ? "info" : "pass");
  // An abnormal end adds the case that was running, which never reached casesRun. Example: 4
  // finished cases and a crash report 5.
  const int cases = outcome.casesRun + (abnormal.empty() ? 0 : 1);
  std::printf("  %s  %-17s %d case%s", verdict, check.name, cases, cases == 1 ? "" : "s");
  if (outcome.casesFailed > 0) {
    std::printf(check.informational ? ", %d went beyond" : ", %d failed", outcome.casesFailed);
  }
  std::printf("\n");
  if (outcome.note[0] != '\0') std::printf("        %s\n", outcome.note);
  // Informational checks list only their first case that went beyond. Others list at most
  // kReportedFailures, the most the runner stores, even when casesFailed is higher.
  const int listed = check.informational ? 1 : kReportedFailures;
  for (int k = 0; k < std::min(outcome.casesFailed, listed); ++k) {
    std::printf("        case 0x%016" PRIx64 ": %s\n", outcome.failedSeeds[k], outcome.failures[k]);
    printRepeatCommand(options, check, outcome.failedSeeds[k]);
  }
  // currentCase was set before the case started, so it names the case during which the process
  // crashed or hung.
  if (!abnormal.empty()) {
    std::printf("        case 0x%016" PRIx64 ": the validating process %s\n", outcome.currentCase,
                abnormal.c_str());
    printRepeatCommand(options, check, outcome.currentCase);
  }
}

void printTimingReport(const CheckOutcome& outcome, const std::string& abnormal) {
  std::printf("  timing (ns per sample, 1024-sample blocks at 44100 Hz, all inputs streaming):\n");
  if (!abnormal.empty()) std::printf("        the timing run %s\n", abnormal.c_str());
  for (const TimingRow& row : outcome.timing) {
    // Rows with an empty label or marked kNotApplicable are left out; a negative time marks a row
    // that was not measured.
    if (row.label[0] == '\0' || row.nsPerSample == kNotApplicable) continue;
    if (row.nsPerSample < 0.0) {
      std::printf("        %-22s  (not measured)\n", row.label);
    } else {
      std::printf("        %-22s %8.2f\n", row.label, row.nsPerSample);
    }
  }
}

void printVerdict(int failedChecks, size_t checksRun) {
  std::printf("%s: %d of %zu checks failed\n", failedChecks == 0 ? "PASSED" : "FAILED",
              failedChecks, checksRun);
}

}  // namespace modhost::validation

// What `modhost validate` prints: the run's header, one line per check (pass, FAIL, info or
// skip) with the failed cases and the command that repeats each, the timing report and the
// verdict.
#pragma once

#include <cstddef>
#include <string>

#include "tool/validate/validate.h"
#include "tool/validate/validate_checks.h"
#include "tool/validate/validate_runner.h"

namespace modhost::validation {

void printCheckList();
void printRunHeader(const ValidateOptions& options, const std::string& identifier,
                    const CaseSelection& selection);
void printSkipped(const Check& check);

// A check fails when one of its cases failed (unless it only informs) or its process ended
// abnormally.
bool checkFailed(const Check& check, const CheckOutcome& outcome, const std::string& abnormal);
void printCheckReport(const Check& check, const CheckOutcome& outcome, const std::string& abnormal,
                      const ValidateOptions& options);

void printTimingReport(const CheckOutcome& outcome, const std::string& abnormal);
void printVerdict(int failedChecks, size_t checksRun);

}  // namespace modhost::validation

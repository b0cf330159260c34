// The validator's timing report: ns per sample at 1024-sample blocks and 44100 Hz with every
// input streaming, in three configurations.
#pragma once

#include "host/module_library.h"

namespace modhost::validation {

// A plain record: it is written by the process that measures and read by the one that reports.
struct TimingRow {
  char label[40];
  double nsPerSample;  // kNotMeasured or kNotApplicable when negative
};
constexpr double kNotMeasured = -1.0;
constexpr double kNotApplicable = -2.0;  // e.g. controls every sample, with no control input
constexpr int kTimingRows = 3;

// Defaults, every List pin at its last item, control inputs changing every sample.
void measureTiming(host::ModuleLibrary& library, TimingRow (&rows)[kTimingRows]);

}  // namespace modhost::validation

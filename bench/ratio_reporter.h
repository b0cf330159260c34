// A console reporter that also keeps every benchmark's CPU time per call, so a benchmark program
// can print ratios of benchmarks measured side by side in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const double nanoseconds =
          run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians[name] = nanoseconds;
      } else {
        singles[name] = nanoseconds;
      }
    }
  }

  // Nanoseconds of CPU time per call: the median when the run has repetitions, else the single
  // measurement; 0 when the benchmark did not run.
  double time(const std::string& name) const {
    if (auto found = medians.find(name); found != medians.end()) return found->second;
    if (auto found = singles.find(name); found != singles.end()) return found->second;
    return 0.0;
  }

 private:
  std::map<std::string, double> medians;
  std::map<std::string, double> singles;
};

// A console reporter that also keeps every benchmark's CPU time per call, so a benchmark program
// can print ratios of benchmarks measured side by side in the same run, and the "ratio" counter
// of paired measurements (paired_ratio.h).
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
      const auto ratio = run.counters.find("ratio");
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        medians[name] = nanoseconds;
        if (ratio != run.counters.end()) ratios[name] = ratio->second.value;
      } else {
        singles[name] = nanoseconds;
        if (ratio != run.counters.end() && medians.count(name) == 0) {
          ratios[name] = ratio->second.value;
        }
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

  // A paired measurement's ratio: the median over the repetitions where the run has them; 0 when
  // it did not run.
  double ratio(const std::string& name) const {
    const auto found = ratios.find(name);
    return found != ratios.end() ? found->second : 0.0;
  }

 private:
  std::map<std::string, double> medians;
  std::map<std::string, double> singles;
  std::map<std::string, double> ratios;
};

// Paired measurements: batches of calls of two processing routines, alternating, each timed with
// the thread's CPU clock, and the median of the per-pair time ratios. The other developers' jobs
// on a shared machine change its speed from one moment to the next; both sides of a pair see the
// same moment, which separate benchmarks cannot promise.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "framework/host_interface.h"

inline double threadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One side of a pair: a processing routine called as the host calls it.
struct Side {
  ProcessRoutine routine;
  void* object;
};

// Calls one side `calls` times on (0, count) and returns the thread's CPU time it took.
inline double timeBatch(const Side& side, int32_t count, int32_t calls) {
  ProcessRoutine volatile call = side.routine;
  const double start = threadSeconds();
  for (int32_t c = 0; c < calls; ++c) {
    call(side.object, 0, count);
    benchmark::ClobberMemory();
  }
  return threadSeconds() - start;
}

// Alternates a batch of `calls` calls of `numerator` with a batch of `denominator` (in
// alternating order) for every iteration of `state`, and reports the median of the per-pair time
// ratios as the counter "ratio".
inline void pairedRatio(benchmark::State& state, Side numerator, Side denominator, int32_t count,
                        int32_t calls) {
  std::vector<double> ratios;
  bool numeratorFirst = false;
  for (auto _ : state) {
    double numeratorTime = 0.0;
    double denominatorTime = 0.0;
    if (numeratorFirst) {
      numeratorTime = timeBatch(numerator, count, calls);
      denominatorTime = timeBatch(denominator, count, calls);
    } else {
      denominatorTime = timeBatch(denominator, count, calls);
      numeratorTime = timeBatch(numerator, count, calls);
    }
    numeratorFirst = !numeratorFirst;
    if (denominatorTime > 0.0) ratios.push_back(numeratorTime / denominatorTime);
  }
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
}

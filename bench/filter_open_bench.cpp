// What opening a KR_Cascadix2 instance costs, measured beside a plain per-open table build in the
// same binary:
//   - BM_OpenThroughHost: dispatcher opcode Open on an instance of the real library, as the host
//     sends it (routine selection, pin table, sample-rate fields, histories; the lookup tables were
//     built when the library was loaded);
//   - BM_LoadTimeTableBuild: the one-time build of the library's tables (what loading the library
//     pays once);
//   - BM_PerOpenTableBuild: a straightforward build of all four tables for one sample rate, with
//     the pitch limit written into the pitch table, as an open would pay if it rebuilt them.
// At the end it prints the figures the open is held to, from the medians when the run has
// repetitions. Recommended command:
//   filter_open_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filter_tables.h"
#include "host_instance.h"
#include "module_library.h"
#include "ratio_reporter.h"

namespace {

using cascade::buildFilterTables;
using cascade::FilterTables;
using cascade::GainCompKnots;

std::unique_ptr<host::ModuleLibrary> filterLibrary;

host::ModuleLibrary& library() {
  if (!filterLibrary) {
    std::string error;
    filterLibrary = host::ModuleLibrary::load(BIQUAD_CASCADE_LIBRARY, &error);
    if (!filterLibrary) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
  return *filterLibrary;
}

void BM_OpenThroughHost(benchmark::State& state) {
  std::string error;
  host::InstanceOptions options;
  options.logCapacity = 0;  // keep the request log out of the measurement
  auto instance = host::HostInstance::create(library(), options, &error);
  instance->setSampleRate(48000.0f);
  instance->open();
  for (auto _ : state) {
    instance->open();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenThroughHost);

void BM_LoadTimeTableBuild(benchmark::State& state) {
  auto tables = std::make_unique<FilterTables>();
  for (auto _ : state) {
    buildFilterTables(*tables);
    benchmark::DoNotOptimize(tables->GainCompTable[7][512]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LoadTimeTableBuild);

// The four tables for one sample rate, written down plainly.
struct PerOpenTables {
  double pitch[7002];
  double sine[4715];
  double resonance[514];
  double gain[8][514];
};

void buildPerOpenTables(PerOpenTables& t, float sampleRate) {
  const double limit = 0.99 * (static_cast<double>(sampleRate) * 0.5);
  for (int i = 0; i <= 7000; ++i) {
    const double v = 440.0 * std::pow(2.0, (i - 1000) * 0.002 - 5.0);
    t.pitch[i] = v < limit ? v : limit;
  }
  t.pitch[7001] = limit;
  for (int k = 0; k <= 4713; ++k) t.sine[k] = std::sin(k * 0.001);
  t.sine[4714] = std::sin(4.713);
  for (int i = 0; i <= 512; ++i) {
    t.resonance[i] = std::exp(0.05 * std::exp(4.5 * i * (1.0 / 512.0))) - 0.6;
  }
  t.resonance[513] = std::exp(0.05 * std::exp(4.5)) - 0.6;
  for (int i = 1; i <= 512; ++i) {
    const double l = std::log(i * 0.1748046875);
    const double b = std::exp(((-0.0041 * l - 0.0144) * l - 0.2461) * l + 0.2759);
    for (int k = 0; k < 8; ++k) {
      double m;
      if (l < 0.0) {
        m = GainCompKnots[0][k];
      } else if (l > 4.0) {
        m = GainCompKnots[8][k];
      } else {
        const int r = static_cast<int>(2.0 * l);
        m = GainCompKnots[r][k] + (GainCompKnots[r + 1][k] - GainCompKnots[r][k]) * (2.0 * l - r);
      }
      t.gain[k][i] = b * m;
    }
  }
  for (int k = 0; k < 8; ++k) {
    t.gain[k][0] = 4.5;
    t.gain[k][513] = 0.225 * GainCompKnots[8][k];
  }
}

void BM_PerOpenTableBuild(benchmark::State& state) {
  auto tables = std::make_unique<PerOpenTables>();
  for (auto _ : state) {
    buildPerOpenTables(*tables, 48000.0f);
    benchmark::DoNotOptimize(tables->gain[7][512]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PerOpenTableBuild);

void printFigures(const RatioReporter& reporter) {
  const double open = reporter.time("BM_OpenThroughHost");
  const double first = reporter.time("BM_LoadTimeTableBuild");
  const double perOpen = reporter.time("BM_PerOpenTableBuild");
  std::printf("\nOpen (CPU time per call, medians of the repetitions where there are any):\n");
  if (open > 0.0) {
    std::printf("  %-44s %10.3f us   (target: well under 1000 us)\n", "open through the host",
                open / 1000.0);
  }
  if (first > 0.0) {
    std::printf("  %-44s %10.3f us   (once, when the library is loaded)\n",
                "table build at library load", first / 1000.0);
  }
  if (perOpen > 0.0) {
    std::printf("  %-44s %10.3f us   (information)\n", "plain per-open table build",
                perOpen / 1000.0);
  }
  if (open > 0.0 && perOpen > 0.0) {
    std::printf("  %-44s %10.1fx\n", "per-open build / open through the host", perOpen / open);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printFigures(reporter);
  benchmark::Shutdown();
  return 0;
}

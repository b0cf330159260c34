// KR_Cascadix2's processing routines, called through the stand-in host exactly as the host calls
// them, measured beside plain implementations compiled into this binary with the same flags:
//   - Direct: a per-sample direct-form cascade, for each stage
//     y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2 with double histories, float in and out;
//   - Group: the plain scalar group formulation (groups of four, one stage after another, the
//     output conversion and the silence count), as the library's model in the tests;
//   - Library: processFiltering with the kernel the library picks on this processor;
//   - LibrarySse2: the same with the SSE2 kernel forced.
// Every one of them looks at the controls once per group of four and designs coefficients with
// the module's own updateCoefficients when a looked-at sample changes: "fixed" holds the controls,
// "modulated" gives the cutoff a new value on every sample (a design every four samples).
// Stage counts 1, 2, 4 and 8; calls of 64 and 512 samples and one long call of 16384. Every call
// processes the same stretch of the buffers, as a host does that hands the module buffers of its
// block size.
//
// The silent path: processWatchingInput on a block of zeros beside filling the output block with
// zeros (memset).
//
// At the end it prints ns per sample per stage and the ratios the filter is held to, from the
// medians when the run has repetitions. Recommended command (see BENCHMARKS.md):
//   cascade_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//                 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "biquad_cascade_module.h"
#include "host_instance.h"
#include "module_library.h"
#include "ratio_reporter.h"

namespace {

constexpr int32_t kLongCall = 16384;
constexpr int32_t kCapacity = kLongCall;
constexpr int32_t kBlockSizes[] = {64, 512, kLongCall};
constexpr int kStageCounts[] = {1, 2, 4, 8};
enum class Controls { Fixed, Modulated };
const char* const kControlNames[] = {"fixed", "modulated"};

// The streams every implementation reads: noise that never falls silent, a cutoff held at
// 1 kHz or moved on every sample between about 500 Hz and 1.5 kHz ("Hz/Q" mode), Q 0.7.
struct Streams {
  std::vector<float> input, cutoff, q;
  explicit Streams(Controls controls) : input(kCapacity), cutoff(kCapacity), q(kCapacity, 0.07f) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int32_t i = 0; i < kCapacity; ++i) {
      input[i] = noise(rng);
      cutoff[i] = controls == Controls::Fixed
                      ? 100.0f
                      : 100.0f + 50.0f * std::sin(0.001f * static_cast<float>(i)) +
                            0.001f * static_cast<float>(i % 7);
    }
  }
};

const Streams& streams(Controls controls) {
  static const Streams fixed(Controls::Fixed);
  static const Streams modulated(Controls::Modulated);
  return controls == Controls::Fixed ? fixed : modulated;
}

// --- the plain implementations ------------------------------------------------------------------

// The coefficient design of the module (updateCoefficients and its cache), with the plain
// implementations' own histories.
struct PlainCascade {
  explicit PlainCascade(int stageCount) : stages(stageCount) {
    design.stageCount = static_cast<int16_t>(stageCount);
    design.open();
  }
  BiquadCascadeModule design{nullptr, 0};
  int stages;
  double x1[kMaxStages] = {}, x2[kMaxStages] = {}, y1[kMaxStages] = {}, y2[kMaxStages] = {};
  int32_t silentCount = 0;
};

struct Coefficients {
  double b0, b1, b2, a1, a2, gain;
};

Coefficients look(BiquadCascadeModule& design, float cutoff, float q, const Coefficients& now) {
  if (cutoff == design.lastCutoff && q == design.lastQ) return now;
  design.updateCoefficients(cutoff, q);
  return {design.b0, design.b1, design.b2, design.a1, design.a2, design.gainFactor};
}

void directForm(PlainCascade& f, const float* in, const float* cutoff, const float* q, float* out,
                int32_t count) {
  BiquadCascadeModule& m = f.design;
  Coefficients c{m.b0, m.b1, m.b2, m.a1, m.a2, m.gainFactor};
  for (int32_t i = 0; i < count; ++i) {
    if ((i & 3) == 0) c = look(m, cutoff[i], q[i], c);
    double x = in[i];
    for (int k = 0; k < f.stages; ++k) {
      const double y = c.b0 * x + c.b1 * f.x1[k] + c.b2 * f.x2[k] - c.a1 * f.y1[k] - c.a2 * f.y2[k];
      f.x2[k] = f.x1[k];
      f.x1[k] = x;
      f.y2[k] = f.y1[k];
      f.y1[k] = y;
      x = y;
    }
    out[i] = static_cast<float>(x);
  }
}

float outputConversion(double v, double gain) {
  const float product = static_cast<float>(v * gain);
  uint32_t bits;
  std::memcpy(&bits, &product, sizeof bits);
  return (bits & 0x7F800000u) == 0 ? 0.0f : product;
}

void groupForm(PlainCascade& f, const float* in, const float* cutoff, const float* q, float* out,
               int32_t count) {
  BiquadCascadeModule& m = f.design;
  Coefficients c{m.b0, m.b1, m.b2, m.a1, m.a2, m.gainFactor};
  for (int32_t i = 0; i + 4 <= count; i += 4) {
    c = look(m, cutoff[i], q[i], c);
    double s0 = in[i], s1 = in[i + 1], s2 = in[i + 2], s3 = in[i + 3];
    for (int k = 0; k < f.stages; ++k) {
      const double f0 = c.b0 * s0 + c.b1 * f.x1[k] + c.b2 * f.x2[k];
      const double f1 = c.b0 * s1 + c.b2 * f.x1[k] + c.b1 * s0;
      const double f2 = c.b0 * s2 + c.b2 * s0 + c.b1 * s1;
      const double f3 = c.b0 * s3 + c.b2 * s1 + c.b1 * s2;
      f.x1[k] = s3;
      f.x2[k] = s2;
      const double t0 = f0 - c.a1 * f.y1[k] - c.a2 * f.y2[k] + 1e-150;
      const double t1 = f1 - c.a1 * t0 - c.a2 * f.y1[k];
      const double t2 = f2 - c.a1 * t1 - c.a2 * t0;
      const double t3 = f3 - c.a1 * t2 - c.a2 * t1;
      f.y2[k] = t2;
      f.y1[k] = t3;
      s0 = t0;
      s1 = t1;
      s2 = t2;
      s3 = t3;
    }
    out[i] = outputConversion(s0, c.gain);
    out[i + 1] = outputConversion(s1, c.gain);
    out[i + 2] = outputConversion(s2, c.gain);
    out[i + 3] = outputConversion(s3, c.gain);
    f.silentCount = out[i + 3] == 0.0f ? f.silentCount + 1 : 0;
  }
}

using PlainRoutine = void (*)(PlainCascade&, const float*, const float*, const float*, float*,
                              int32_t);

void runPlain(benchmark::State& state, PlainRoutine routine, Controls controls, int stages,
              int32_t block) {
  const Streams& s = streams(controls);
  std::vector<float> out(kCapacity);
  PlainCascade cascade(stages);
  for (auto _ : state) {
    routine(cascade, s.input.data(), s.cutoff.data(), s.q.data(), out.data(), block);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(out.data());
}

// --- the library through the stand-in host
// ----------------------------------------------------------

host::ModuleLibrary& filterLibrary() {
  static std::unique_ptr<host::ModuleLibrary> library = [] {
    std::string error;
    auto loaded = host::ModuleLibrary::load(BIQUAD_CASCADE_LIBRARY, &error);
    if (!loaded) std::fprintf(stderr, "%s\n", error.c_str());
    return loaded;
  }();
  return *library;
}

std::unique_ptr<host::HostInstance> openInstance(int32_t block) {
  host::InstanceOptions options;
  options.bufferCapacity = kCapacity;
  std::string error;
  auto instance = host::HostInstance::create(filterLibrary(), options, &error);
  instance->setBlockSize(block);
  instance->open();
  return instance;
}

void runLibrary(benchmark::State& state, bool forceSse2, Controls controls, int stages,
                int32_t block) {
  auto instance = openInstance(block);
  const Streams& s = streams(controls);
  std::memcpy(instance->buffer(BiquadCascadeModule::InputPin), s.input.data(),
              sizeof(float) * kCapacity);
  std::memcpy(instance->buffer(BiquadCascadeModule::CutoffPin), s.cutoff.data(),
              sizeof(float) * kCapacity);
  std::memcpy(instance->buffer(BiquadCascadeModule::QPin), s.q.data(), sizeof(float) * kCapacity);
  instance->setListValue(BiquadCascadeModule::FilterStagesPin, static_cast<int16_t>(stages - 1));
  instance->sendPinStatus(BiquadCascadeModule::FilterStagesPin, PinStatus::Streaming);
  instance->sendPinStatus(BiquadCascadeModule::InputPin, PinStatus::Streaming);
  instance->sendPinStatus(BiquadCascadeModule::CutoffPin,
                          PinStatus::Streaming);  // processFiltering
  auto* module = static_cast<BiquadCascadeModule*>(instance->record()->object);
  if (forceSse2) module->cascadeKernel = CascadeKernel::Sse2;
  for (auto _ : state) instance->process(0, block);
  if (module->silentCount != 0) state.SkipWithError("the output fell silent");
}

void runWatching(benchmark::State& state, int32_t block) {
  auto instance = openInstance(block);
  instance->fill(BiquadCascadeModule::InputPin, 0.0f);
  for (auto _ : state) instance->process(0, block);
}

void runFillZeros(benchmark::State& state, int32_t block) {
  std::vector<float> out(kCapacity, 1.0f);
  for (auto _ : state) {
    std::memset(out.data(), 0, sizeof(float) * static_cast<size_t>(block));
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(out.data());
}

// --- registration and ratios
// -------------------------------------------------------------------------

std::string caseName(const char* implementation, Controls controls, int stages, int32_t block) {
  return std::string(implementation) + "/" + kControlNames[static_cast<int>(controls)] +
         "/stages:" + std::to_string(stages) + "/block:" + std::to_string(block);
}

void registerAll() {
  for (Controls controls : {Controls::Fixed, Controls::Modulated}) {
    for (int stages : kStageCounts) {
      for (int32_t block : kBlockSizes) {
        benchmark::RegisterBenchmark(caseName("Direct", controls, stages, block).c_str(), runPlain,
                                     directForm, controls, stages, block);
        benchmark::RegisterBenchmark(caseName("Group", controls, stages, block).c_str(), runPlain,
                                     groupForm, controls, stages, block);
        benchmark::RegisterBenchmark(caseName("Library", controls, stages, block).c_str(),
                                     runLibrary, false, controls, stages, block);
        benchmark::RegisterBenchmark(caseName("LibrarySse2", controls, stages, block).c_str(),
                                     runLibrary, true, controls, stages, block);
      }
    }
  }
  for (int32_t block : kBlockSizes) {
    benchmark::RegisterBenchmark(("Watching/zeros/block:" + std::to_string(block)).c_str(),
                                 runWatching, block);
    benchmark::RegisterBenchmark(("FillZeros/block:" + std::to_string(block)).c_str(), runFillZeros,
                                 block);
  }
}

void printTables(const RatioReporter& reporter) {
  std::printf("\nns per sample per stage (CPU time, %s) and ratios to Direct:\n",
              "medians of the repetitions where there are any");
  std::printf("%-9s %6s %6s | %7s %7s %7s %7s | %7s %7s %7s\n", "controls", "stages", "block",
              "Direct", "Group", "Library", "LibSse2", "Lib/Dir", "Sse2/Dir", "Grp/Dir");
  for (Controls controls : {Controls::Fixed, Controls::Modulated}) {
    for (int stages : kStageCounts) {
      for (int32_t block : kBlockSizes) {
        const double perUnit = 1.0 / (static_cast<double>(block) * stages);
        const double direct = reporter.time(caseName("Direct", controls, stages, block)) * perUnit;
        const double group = reporter.time(caseName("Group", controls, stages, block)) * perUnit;
        const double library =
            reporter.time(caseName("Library", controls, stages, block)) * perUnit;
        const double sse2 =
            reporter.time(caseName("LibrarySse2", controls, stages, block)) * perUnit;
        if (direct <= 0.0) continue;
        std::printf("%-9s %6d %6d | %7.3f %7.3f %7.3f %7.3f | %6.3fx %6.3fx %6.3fx\n",
                    kControlNames[static_cast<int>(controls)], stages, block, direct, group,
                    library, sse2, library / direct, sse2 / direct, group / direct);
      }
    }
  }
  std::printf("\nmodulated / fixed cost of the library (target <= 1.3 at 1 and 2 stages):\n");
  for (int stages : kStageCounts) {
    for (int32_t block : kBlockSizes) {
      const double fixed = reporter.time(caseName("Library", Controls::Fixed, stages, block));
      const double moved = reporter.time(caseName("Library", Controls::Modulated, stages, block));
      if (fixed > 0.0 && moved > 0.0) {
        std::printf("  stages %d block %5d: %5.2fx\n", stages, block, moved / fixed);
      }
    }
  }
  std::printf("\nprocessWatchingInput on zeros / memset of the block (target <= 2):\n");
  for (int32_t block : kBlockSizes) {
    const double watching = reporter.time("Watching/zeros/block:" + std::to_string(block));
    const double fill = reporter.time("FillZeros/block:" + std::to_string(block));
    if (watching > 0.0 && fill > 0.0) {
      std::printf("  block %5d: %7.1f ns vs %7.1f ns, %5.2fx\n", block, watching, fill,
                  watching / fill);
    }
  }
  std::printf("\nkernel the library uses on this processor: %s\n",
              widestCascadeKernel() == CascadeKernel::Avx2 ? "AVX2" : "SSE2");
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printTables(reporter);
  benchmark::Shutdown();
  return 0;
}

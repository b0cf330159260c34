// KR_Cascadix2's processing routines, called through the stand-in host exactly as the host calls
// them, measured beside plain implementations compiled into this binary with the same flags:
//   - Direct: a per-sample direct-form cascade, for each stage
//     y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2 with double histories, float in and out;
//   - Group: the plain scalar group formulation (groups of four, one stage after another, the
//     output conversion and the silence count), as the library's model in the tests;
//   - Library: processFiltering with the kernel the library picks on this processor;
//   - LibrarySse2, LibraryAvx2, LibraryAvx512: the same with that kernel forced (where the
//     processor runs it).
// Every one of them looks at the controls once per group of four and designs coefficients with
// the module's design function (filter_design.h) when a looked-at sample changes: "fixed" holds the
// controls, "modulated" gives the cutoff a new value on every sample (a design every four samples).
// Stage counts 1, 2, 4 and 8; calls of 64 and 512 samples and one long call of 16384 (and, for the
// library's own choice with fixed controls, 256 and 1024, as LV2 hosts call). Every call
// processes the same stretch of the buffers, as a host does that hands the module buffers of its
// block size.
//
// The silent path: processWatchingInput on a block of zeros beside filling the output block with
// zeros (memset).
//
// The host's code after the call: a plain SSE2 mixing loop, timed on its own right after
// processFiltering with each kernel forced (8 stages, blocks of 512), and after no call at all.
// A core that lowers its clock for wide arithmetic keeps it lowered for a while, and the host's
// code pays for it; the ratios to the loop after the SSE2 kernel show it.
//
// The floating-point control scope every processing call opens: its cost beside a whole call of
// 64 samples at 1 stage, for a caller in the default state and for one with flush-to-zero set.
//
// At the end it prints ns per sample per stage and the ratios the filter is held to, from the
// medians when the run has repetitions. Recommended command (see BENCHMARKS.md):
//   cascade_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//                 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/paired_ratio.h"
#include "bench/ratio_reporter.h"
#include "host/fp_state.h"
#include "host/host_instance.h"
#include "host/module_library.h"
#include "modules/biquad_cascade/biquad_cascade_module.h"
#include "processor/fp_control_scope.h"

namespace {

using cascade::BiquadCoefficients;
using cascade::ControlDesign;
using cascade::designFromControls;
using cascade::FilterSettingCodes;
using cascade::FilterSettings;
using cascade::filterTables;
using cascade::kMaxStages;

constexpr int32_t kLongCall = 16384;
// The stand-in host's default sample rate, which the library instances run at too.
constexpr double kSampleRate = 44100.0;
constexpr int32_t kCapacity = kLongCall;
constexpr int32_t kBlockSizes[] = {64, 512, kLongCall};
constexpr int kStageCounts[] = {1, 2, 4, 8};
// The other block lengths LV2 hosts commonly run: only the library with the kernel it picks and
// fixed controls, the module's figure that lv2_plugin_bench's rows of the native plug-in are set
// beside (scripts/native_bench_table.sh).
constexpr int32_t kHostBlockSizes[] = {256, 1024};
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

// The module's coefficient design (the pure design function of filter_design.h, with the
// module's cache of the looked-at samples), with the plain implementations' own histories.
struct Coefficients {
  double b0, b1, b2, a1, a2, gain;
};

struct PlainCascade {
  explicit PlainCascade(int stageCount) : stages(stageCount) {
    settings.nyquist = 0.5 * kSampleRate;
    settings.radiansPerHz = 6.283185307179586 / kSampleRate;
    settings.inputMode = FilterSettingCodes::HzQ;
    settings.filterType = FilterSettingCodes::LowPass;
    settings.gainCompensation = 0;
    settings.stageCount = stageCount;
  }
  FilterSettings settings;
  float lastCutoff = 0.0f, lastQ = 0.0f;
  Coefficients current = {0.0, 0.0, 0.0, 0.0, 0.0, 1.0};
  int stages;
  double x1[kMaxStages] = {}, x2[kMaxStages] = {}, y1[kMaxStages] = {}, y2[kMaxStages] = {};
  int32_t silentCount = 0;
};

// The set in force after a look at the controls: designed anew when a sample differs from the
// one last used.
Coefficients look(PlainCascade& f, float cutoff, float q, const Coefficients& now) {
  if (cutoff == f.lastCutoff && q == f.lastQ) return now;
  f.lastCutoff = cutoff;
  f.lastQ = q;
  const ControlDesign design = designFromControls(cutoff, q, f.settings, filterTables());
  f.current.gain = design.gainFactor;
  if (design.hasCoefficients) {
    const BiquadCoefficients& c = design.coefficients;
    f.current = {c.b0, c.b1, c.b2, c.a1, c.a2, design.gainFactor};
  }
  return f.current;
}

void directForm(PlainCascade& f, const float* in, const float* cutoff, const float* q, float* out,
                int32_t count) {
  Coefficients c = f.current;
  for (int32_t i = 0; i < count; ++i) {
    if ((i & 3) == 0) c = look(f, cutoff[i], q[i], c);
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
  Coefficients c = f.current;
  for (int32_t i = 0; i + 4 <= count; i += 4) {
    c = look(f, cutoff[i], q[i], c);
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

// The library cases: the kernel the library picks (no row), or one row of its kernel table
// forced. The scalar row is the plain formulation every kernel is held to in the tests, not a
// choice any processor gets: the forced rows start at SSE2.
using KernelRow = const cascade::KernelSet*;

std::vector<KernelRow> libraryRows() {
  std::vector<KernelRow> rows = {nullptr};
  for (KernelRow row : cascade::kKernelTable) {
    if (row != &cascade::kScalarKernel && cascade::kernelId(*row) <= cascade::widestKernel()) {
      rows.push_back(row);
    }
  }
  return rows;
}

std::string libraryName(KernelRow row) {
  return row == nullptr ? "Library" : std::string("Library") + row->name;
}

// An instance filtering the streams in processFiltering with the kernel chosen; null (and the
// benchmark skipped) when the processor does not run it.
std::unique_ptr<host::HostInstance> filteringInstance(benchmark::State& state, KernelRow row,
                                                      Controls controls, int stages,
                                                      int32_t block) {
  if (row != nullptr && cascade::kernelId(*row) > cascade::widestKernel()) {
    state.SkipWithError("this processor does not run the kernel");
    return nullptr;
  }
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
  if (row != nullptr) module->core().selectKernel(cascade::kernelId(*row));
  return instance;
}

bool fellSilent(host::HostInstance& instance) {
  return static_cast<BiquadCascadeModule*>(instance.record()->object)->core().state().silentCount !=
         0;
}

void runLibrary(benchmark::State& state, KernelRow row, Controls controls, int stages,
                int32_t block) {
  auto instance = filteringInstance(state, row, controls, stages, block);
  if (!instance) return;
  for (auto _ : state) instance->process(0, block);
  if (fellSilent(*instance)) state.SkipWithError("the output fell silent");
}

// --- the host's code after the call
// ---------------------------------------------------------------

// A host's mixing loop in plain SSE2: out = a * gain + b over 2048 samples (24 KiB, in L1).
struct HostMix {
  static constexpr int32_t kSamples = 2048;
  std::vector<float> a = std::vector<float>(kSamples, 0.5f);
  std::vector<float> b = std::vector<float>(kSamples, 0.25f);
  std::vector<float> out = std::vector<float>(kSamples);
  void run() {
    const __m128 gain = _mm_set1_ps(0.7f);
    for (int32_t i = 0; i < kSamples; i += 4) {
      const __m128 mixed = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(&a[i]), gain), _mm_loadu_ps(&b[i]));
      _mm_storeu_ps(&out[i], mixed);
    }
    benchmark::ClobberMemory();
  }
};

// Every timing of the mixing loop, by case, over all repetitions.
std::map<std::string, std::vector<double>>& hostLoopTimes() {
  static std::map<std::string, std::vector<double>> times;
  return times;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

constexpr int kAfterStages = 8;
constexpr int32_t kAfterBlock = 512;

std::string afterName(KernelRow row) {
  return std::string("HostLoopAfter/") + (row == nullptr ? "nothing" : row->name);
}

// The mixing loop timed right after processFiltering with `row` forced (none: after no call).
void runHostLoopAfter(benchmark::State& state, KernelRow row, const std::string& name) {
  std::unique_ptr<host::HostInstance> instance;
  if (row != nullptr) {
    instance = filteringInstance(state, row, Controls::Fixed, kAfterStages, kAfterBlock);
    if (!instance) return;
  }
  HostMix mix;
  std::vector<double>& times = hostLoopTimes()[name];
  for (auto _ : state) {
    if (instance) instance->process(0, kAfterBlock);
    const auto start = std::chrono::steady_clock::now();
    mix.run();
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
}

// --- the floating-point control scope
// -------------------------------------------------------------

// A whole call of 64 samples at 1 stage, where the scope weighs most: plain, inside one more
// scope of the same kind (whose cost is what the library's own scope adds to every call), and
// from a caller with flush-to-zero set (the scope then loads the default state and restores the
// caller's).
enum class ScopeCase { Plain, ExtraScope, FlushToZeroCaller };
const char* const kScopeCaseNames[] = {"ScopeCost/plain", "ScopeCost/extra-scope",
                                       "ScopeCost/flush-to-zero-caller"};

void runScopeCost(benchmark::State& state, ScopeCase scopeCase) {
  auto instance = filteringInstance(state, nullptr, Controls::Fixed, 1, 64);
  if (!instance) return;
  const host::FpControlState original = host::readFpControlState();
  if (scopeCase == ScopeCase::FlushToZeroCaller) {
    host::writeFpControlState({original.mxcsr | kMxcsrFlushToZero, original.x87ControlWord});
  }
  for (auto _ : state) {
    if (scopeCase == ScopeCase::ExtraScope) {
      const DefaultFpControlScope scope;
      instance->process(0, 64);
    } else {
      instance->process(0, 64);
    }
  }
  host::writeFpControlState(original);
}

// --- paired measurements
// ------------------------------------------------------------------------

Side sideOf(host::HostInstance& instance) {
  return {instance.record()->processFunction, instance.record()->object};
}

// About half a millisecond of calls per batch.
int32_t callsPerBatch(int32_t block) { return std::max<int32_t>(4, (1 << 17) / block); }

// The library's modulated cost over its fixed cost, paired.
void runPairModulatedFixed(benchmark::State& state, int stages, int32_t block) {
  auto modulated = filteringInstance(state, nullptr, Controls::Modulated, stages, block);
  auto fixed = filteringInstance(state, nullptr, Controls::Fixed, stages, block);
  if (!modulated || !fixed) return;
  pairedRatio(state, sideOf(*modulated), sideOf(*fixed), block, callsPerBatch(block));
}

// The floating-point control scope's cost in a call, paired: one more scope around the call
// (what the library's own scope adds), and a caller with flush-to-zero set (the scope then loads
// the default state and gives the caller's back) beside one in the default state, both called
// through the same wrapper.
struct WrappedCall {
  Side inner;
  uint32_t callerMxcsr;
};

void callInsideOneMoreScope(void* object, int32_t startOffset, int32_t sampleCount) {
  const WrappedCall& call = *static_cast<WrappedCall*>(object);
  const DefaultFpControlScope scope;
  call.inner.routine(call.inner.object, startOffset, sampleCount);
}

void callWithCallerState(void* object, int32_t startOffset, int32_t sampleCount) {
  const WrappedCall& call = *static_cast<WrappedCall*>(object);
  const uint32_t original = host::readFpControlState().mxcsr;
  const uint32_t callerMxcsr = call.callerMxcsr;
  __asm__ volatile("ldmxcsr %0" : : "m"(callerMxcsr) : "memory");
  call.inner.routine(call.inner.object, startOffset, sampleCount);
  __asm__ volatile("ldmxcsr %0" : : "m"(original) : "memory");
}

enum class PairedScopeCase { ExtraScope, FlushToZeroCaller };
const char* const kPairedScopeNames[] = {"Pair/extra-scope/block:64",
                                         "Pair/flush-to-zero-caller/block:64"};

void runPairScope(benchmark::State& state, PairedScopeCase scopeCase) {
  constexpr int32_t kBlock = 64;
  auto instance = filteringInstance(state, nullptr, Controls::Fixed, 1, kBlock);
  if (!instance) return;
  const uint32_t mxcsr = host::readFpControlState().mxcsr;
  if (scopeCase == PairedScopeCase::ExtraScope) {
    WrappedCall call{sideOf(*instance), mxcsr};
    pairedRatio(state, {callInsideOneMoreScope, &call}, sideOf(*instance), kBlock,
                callsPerBatch(kBlock));
  } else {
    WrappedCall flushing{sideOf(*instance), mxcsr | kMxcsrFlushToZero};
    WrappedCall plain{sideOf(*instance), mxcsr};
    pairedRatio(state, {callWithCallerState, &flushing}, {callWithCallerState, &plain}, kBlock,
                callsPerBatch(kBlock));
  }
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

std::string pairName(int stages, int32_t block) {
  return "Pair/modulated-over-fixed/stages:" + std::to_string(stages) +
         "/block:" + std::to_string(block);
}

void registerAll() {
  for (Controls controls : {Controls::Fixed, Controls::Modulated}) {
    for (int stages : kStageCounts) {
      for (int32_t block : kBlockSizes) {
        benchmark::RegisterBenchmark(caseName("Direct", controls, stages, block).c_str(), runPlain,
                                     directForm, controls, stages, block);
        benchmark::RegisterBenchmark(caseName("Group", controls, stages, block).c_str(), runPlain,
                                     groupForm, controls, stages, block);
        for (KernelRow row : libraryRows()) {
          benchmark::RegisterBenchmark(
              caseName(libraryName(row).c_str(), controls, stages, block).c_str(), runLibrary, row,
              controls, stages, block);
        }
      }
    }
  }
  for (int stages : kStageCounts) {
    for (int32_t block : kHostBlockSizes) {
      benchmark::RegisterBenchmark(caseName("Library", Controls::Fixed, stages, block).c_str(),
                                   runLibrary, nullptr, Controls::Fixed, stages, block);
    }
  }
  for (int32_t block : kBlockSizes) {
    benchmark::RegisterBenchmark(("Watching/zeros/block:" + std::to_string(block)).c_str(),
                                 runWatching, block);
    benchmark::RegisterBenchmark(("FillZeros/block:" + std::to_string(block)).c_str(), runFillZeros,
                                 block);
  }
  for (KernelRow row : libraryRows()) {
    const std::string name = afterName(row);
    benchmark::RegisterBenchmark(name.c_str(), runHostLoopAfter, row, name);
  }
  for (int stages : {1, 2}) {
    for (int32_t block : kBlockSizes) {
      benchmark::RegisterBenchmark(pairName(stages, block).c_str(), runPairModulatedFixed, stages,
                                   block);
    }
  }
  for (PairedScopeCase scopeCase :
       {PairedScopeCase::ExtraScope, PairedScopeCase::FlushToZeroCaller}) {
    benchmark::RegisterBenchmark(kPairedScopeNames[static_cast<int>(scopeCase)], runPairScope,
                                 scopeCase);
  }
  for (ScopeCase scopeCase :
       {ScopeCase::Plain, ScopeCase::ExtraScope, ScopeCase::FlushToZeroCaller}) {
    benchmark::RegisterBenchmark(kScopeCaseNames[static_cast<int>(scopeCase)], runScopeCost,
                                 scopeCase);
  }
}

void printTables(const RatioReporter& reporter) {
  std::printf("\nns per sample per stage (CPU time, %s) and ratios to Direct:\n",
              "medians of the repetitions where there are any");
  std::printf("%-9s %6s %6s | %7s %7s %7s %7s %7s %7s | %7s %7s %7s %7s %7s\n", "controls",
              "stages", "block", "Direct", "Group", "Library", "LibSse2", "LibAvx2", "Lib512",
              "Lib/Dir", "Sse2/Dir", "Avx2/Dir", "512/Dir", "Grp/Dir");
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
        const double avx2 =
            reporter.time(caseName("LibraryAvx2", controls, stages, block)) * perUnit;
        const double avx512 =
            reporter.time(caseName("LibraryAvx512", controls, stages, block)) * perUnit;
        if (direct <= 0.0) continue;
        std::printf(
            "%-9s %6d %6d | %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f | %6.3fx %6.3fx %6.3fx %6.3fx "
            "%6.3fx\n",
            kControlNames[static_cast<int>(controls)], stages, block, direct, group, library, sse2,
            avx2, avx512, library / direct, sse2 / direct, avx2 / direct, avx512 / direct,
            group / direct);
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
  std::printf("paired (batches of both alternating, median of the per-pair ratios):\n");
  for (int stages : {1, 2}) {
    for (int32_t block : kBlockSizes) {
      const double ratio = reporter.ratio(pairName(stages, block));
      if (ratio > 0.0) std::printf("  stages %d block %5d: %5.2fx\n", stages, block, ratio);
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
  std::printf(
      "\nthe host's SSE2 mixing loop (2048 samples) right after processFiltering, 8 stages, "
      "blocks of 512 (median ns; ratio to the loop after the SSE2 kernel):\n");
  const double afterSse2 = median(hostLoopTimes()[afterName(&cascade::kSse2Kernel)]);
  for (KernelRow row : libraryRows()) {
    const auto found = hostLoopTimes().find(afterName(row));
    if (found == hostLoopTimes().end() || found->second.empty()) continue;
    const double loop = median(found->second);
    std::printf("  after %-8s %7.1f ns  %5.3fx\n", row == nullptr ? "nothing" : row->name, loop,
                afterSse2 > 0.0 ? loop / afterSse2 : 0.0);
  }
  const double plain = reporter.time(kScopeCaseNames[0]);
  if (plain > 0.0) {
    std::printf(
        "\nthe floating-point control scope, 1 stage, calls of 64 samples (%.1f ns per "
        "call; target <= 2 %%):\n",
        plain);
    std::printf("  one more scope around the call: %+6.2f %%\n",
                100.0 * (reporter.time(kScopeCaseNames[1]) / plain - 1.0));
    std::printf("  caller with flush-to-zero set:  %+6.2f %%\n",
                100.0 * (reporter.time(kScopeCaseNames[2]) / plain - 1.0));
  }
  const double extraScope = reporter.ratio(kPairedScopeNames[0]);
  const double flushToZero = reporter.ratio(kPairedScopeNames[1]);
  if (extraScope > 0.0 && flushToZero > 0.0) {
    std::printf("  paired, one more scope around the call: %+6.2f %%\n",
                100.0 * (extraScope - 1.0));
    std::printf("  paired, caller with flush-to-zero set:  %+6.2f %%\n",
                100.0 * (flushToZero - 1.0));
  }
  std::printf("\nkernel the library uses on this processor: %s (widest it runs: %s)\n",
              cascade::kernelSet(cascade::preferredKernel()).name,
              cascade::kernelSet(cascade::widestKernel()).name);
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

// pw:Quantizer's two processing routines, called through the stand-in host exactly as the host
// calls them (record word 6 with the object, a start offset and a sample count), measured beside
// two references in the same binary:
//   - a copy of the same input block to the output buffer (memcpy), the floor for any routine that
//     reads one block and writes one;
//   - a straightforward scalar loop doing the same rounding with lrintf.
// At the end it prints the ratios the quantizer is held to, from the medians when the run has
// repetitions. Recommended command (see BENCHMARKS.md):
//   quantizer_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//                   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fp_control_scope.h"
#include "host_instance.h"
#include "module_library.h"
#include "quantizer_kernels.h"

namespace {

constexpr int32_t kBlockSizes[] = {64, 512, 4096};
constexpr int32_t kCapacity = 4096;

// The buffers every routine of this file works on: the quantizer instance's own pin buffers, so
// every routine reads and writes the same memory.
struct Buffers {
  const float* input;
  const float* steps;
  float* output;
};

float minimumStep() {
  float step;
  std::memcpy(&step, &quantizer::kMinimumStepBits, sizeof step);
  return step;
}

// --- references, called through a pointer with the processing routine's signature ---------------

__attribute__((noinline)) void copyBlock(void* object, int32_t startOffset, int32_t sampleCount) {
  const Buffers& buffers = *static_cast<const Buffers*>(object);
  if (sampleCount <= 0) return;
  std::memcpy(buffers.output + startOffset, buffers.input + startOffset,
              static_cast<size_t>(sampleCount) * sizeof(float));
}

__attribute__((noinline)) void lrintfBlockStep(void* object, int32_t startOffset,
                                               int32_t sampleCount) {
  const Buffers& buffers = *static_cast<const Buffers*>(object);
  float step = buffers.steps[startOffset];
  if (!(step > 0.0f)) step = minimumStep();
  const float reciprocal = 1.0f / step;
  for (int32_t k = startOffset; k < startOffset + sampleCount; ++k) {
    const float scaled = buffers.input[k] * reciprocal;
    buffers.output[k] = static_cast<float>(static_cast<int32_t>(lrintf(scaled))) * step;
  }
}

__attribute__((noinline)) void lrintfSampleSteps(void* object, int32_t startOffset,
                                                 int32_t sampleCount) {
  const Buffers& buffers = *static_cast<const Buffers*>(object);
  for (int32_t k = startOffset; k < startOffset + sampleCount; ++k) {
    float step = buffers.steps[k];
    if (!(step > 0.0f)) step = minimumStep();
    const float scaled = buffers.input[k] * (1.0f / step);
    buffers.output[k] = static_cast<float>(static_cast<int32_t>(lrintf(scaled))) * step;
  }
}

// The library's SSE2 kernels wrapped as the library wraps them: what the routines cost on a
// processor without AVX2 (shown for information; the targets apply to the library as loaded).
struct Sse2Object {
  Buffers buffers;
  float reciprocal = 1.0f;
  uint32_t reciprocalStepBits = 0x3F800000;
};
__attribute__((noinline)) void sse2BlockStep(void* object, int32_t startOffset,
                                             int32_t sampleCount) {
  auto& state = *static_cast<Sse2Object*>(object);
  if (sampleCount <= 0) return;
  const quantizer::DefaultFpControlScope defaultFpControl;
  quantizer::kSse2Kernels.blockStep(state.buffers.input + startOffset,
                                    state.buffers.steps + startOffset,
                                    state.buffers.output + startOffset, sampleCount,
                                    {&state.reciprocal, &state.reciprocalStepBits});
}
__attribute__((noinline)) void sse2SampleSteps(void* object, int32_t startOffset,
                                               int32_t sampleCount) {
  auto& state = *static_cast<Sse2Object*>(object);
  if (sampleCount <= 0) return;
  const quantizer::DefaultFpControlScope defaultFpControl;
  quantizer::kSse2Kernels.sampleSteps(state.buffers.input + startOffset,
                                      state.buffers.steps + startOffset,
                                      state.buffers.output + startOffset, sampleCount,
                                      {&state.reciprocal, &state.reciprocalStepBits});
}

// --- the quantizer instance
// ------------------------------------------------------------------------

// One opened, streaming instance per resolution, its buffers filled with deterministic noise.
class Quantizer {
 public:
  explicit Quantizer(int16_t resolution) {
    std::string error;
    library = host::ModuleLibrary::load(STEP_QUANTIZER_LIBRARY, &error);
    if (!library) fail(error);
    host::InstanceOptions options;
    options.bufferCapacity = kCapacity;
    instance = host::HostInstance::create(*library, options, &error);
    if (!instance) fail(error);
    instance->open();
    instance->setListValue(QuantizerPin::Resolution, resolution);
    instance->sendPinStatus(QuantizerPin::Resolution, Streaming);
    instance->sendPinStatus(QuantizerPin::SignalIn, Streaming);
    uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<float>(seed >> 8) * (1.0f / 16777216.0f);
    };
    float* input = instance->buffer(QuantizerPin::SignalIn);
    float* steps = instance->buffer(QuantizerPin::StepSize);
    for (int32_t k = 0; k < kCapacity; ++k) {
      input[k] = (next() - 0.5f) * 8.0f;
      steps[k] = 0.05f + next();
    }
    buffers = {input, steps, instance->buffer(QuantizerPin::SignalOut)};
  }

  ProcessRoutine routine() const { return instance->record()->processFunction; }
  void* object() const { return instance->record()->object; }
  Buffers buffers{};

 private:
  struct QuantizerPin {
    static constexpr int32_t SignalIn = 0, StepSize = 1, SignalOut = 2, Resolution = 3;
  };
  [[noreturn]] static void fail(const std::string& error) {
    std::fprintf(stderr, "quantizer_bench: %s\n", error.c_str());
    std::exit(1);
  }
  std::unique_ptr<host::ModuleLibrary> library;
  std::unique_ptr<host::HostInstance> instance;
};

Quantizer& perBlockQuantizer() {
  static Quantizer quantizer(1);
  return quantizer;
}
Quantizer& perSampleQuantizer() {
  static Quantizer quantizer(0);
  return quantizer;
}

void runRoutine(benchmark::State& state, ProcessRoutine routine, void* object) {
  const auto count = static_cast<int32_t>(state.range(0));
  // The host calls through a word it re-reads each time; so does this loop.
  ProcessRoutine volatile call = routine;
  for (auto _ : state) {
    call(object, 0, count);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_Copy(benchmark::State& state) {
  Buffers buffers = perBlockQuantizer().buffers;
  runRoutine(state, copyBlock, &buffers);
}
void BM_QuantizerStepPerBlock(benchmark::State& state) {
  Quantizer& quantizer = perBlockQuantizer();
  runRoutine(state, quantizer.routine(), quantizer.object());
}
void BM_LrintfStepPerBlock(benchmark::State& state) {
  Buffers buffers = perBlockQuantizer().buffers;
  runRoutine(state, lrintfBlockStep, &buffers);
}
void BM_Sse2StepPerBlock(benchmark::State& state) {
  Sse2Object object{perBlockQuantizer().buffers};
  runRoutine(state, sse2BlockStep, &object);
}
void BM_QuantizerStepPerSample(benchmark::State& state) {
  Quantizer& quantizer = perSampleQuantizer();
  runRoutine(state, quantizer.routine(), quantizer.object());
}
void BM_LrintfStepPerSample(benchmark::State& state) {
  Buffers buffers = perSampleQuantizer().buffers;
  runRoutine(state, lrintfSampleSteps, &buffers);
}
void BM_Sse2StepPerSample(benchmark::State& state) {
  Sse2Object object{perSampleQuantizer().buffers};
  runRoutine(state, sse2SampleSteps, &object);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  for (int32_t size : kBlockSizes) benchmark->Arg(size);
}
BENCHMARK(BM_Copy)->Apply(sizes);
BENCHMARK(BM_QuantizerStepPerBlock)->Apply(sizes);
BENCHMARK(BM_LrintfStepPerBlock)->Apply(sizes);
BENCHMARK(BM_Sse2StepPerBlock)->Apply(sizes);
BENCHMARK(BM_QuantizerStepPerSample)->Apply(sizes);
BENCHMARK(BM_LrintfStepPerSample)->Apply(sizes);
BENCHMARK(BM_Sse2StepPerSample)->Apply(sizes);

// --- ratios
// ------------------------------------------------------------------------------------------

// Prints as usual and keeps each benchmark's CPU time per call: the median when the run has
// repetitions, else the single measurement.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians[name] = run.GetAdjustedCPUTime();
      } else {
        singles[name] = run.GetAdjustedCPUTime();
      }
    }
  }

  // Time per call of one benchmark at one block size, or 0 when it did not run.
  double time(const std::string& benchmark, int32_t size) const {
    const std::string name = benchmark + "/" + std::to_string(size);
    if (auto found = medians.find(name); found != medians.end()) return found->second;
    if (auto found = singles.find(name); found != singles.end()) return found->second;
    return 0.0;
  }

 private:
  std::map<std::string, double> medians;
  std::map<std::string, double> singles;
};

void printRatio(const char* label, double numerator, double denominator, const char* target) {
  if (numerator <= 0.0 || denominator <= 0.0) return;
  std::printf("  %-46s %6.2fx   %s\n", label, numerator / denominator, target);
}

void printRatios(const RatioReporter& reporter) {
  std::printf("\nRatios (CPU time per call, %s):\n",
              "medians of the repetitions where there are any");
  for (int32_t size : kBlockSizes) {
    const double copy = reporter.time("BM_Copy", size);
    const double perBlock = reporter.time("BM_QuantizerStepPerBlock", size);
    const double perSample = reporter.time("BM_QuantizerStepPerSample", size);
    std::printf("block size %d:\n", size);
    printRatio("processStepPerBlock / copy", perBlock, copy, "(target <= 1.3 at 512, 4096)");
    printRatio("lrintf loop / processStepPerBlock", reporter.time("BM_LrintfStepPerBlock", size),
               perBlock, "(target >= 15)");
    printRatio("processStepPerSample / copy", perSample, copy, "(target <= 3.5 at 512, 4096)");
    printRatio("lrintf loop / processStepPerSample", reporter.time("BM_LrintfStepPerSample", size),
               perSample, "(information)");
    printRatio("SSE2 kernels per block / copy", reporter.time("BM_Sse2StepPerBlock", size), copy,
               "(information: processor without AVX2)");
    printRatio("SSE2 kernels per sample / copy", reporter.time("BM_Sse2StepPerSample", size), copy,
               "(information: processor without AVX2)");
  }
  std::printf("kernels the library uses on this processor: %s\n", quantizer::bestKernels().name);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}

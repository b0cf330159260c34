// pw:Quantizer's two processing routines, called through the stand-in host exactly as the host
// calls them (record word 6 with the object, a start offset and a sample count), measured beside
// two references in the same binary:
//   - a copy of the same input block to the output buffer (memcpy), the floor for any routine that
//     reads one block and writes one;
//   - a straightforward scalar loop doing the same rounding with lrintf.
// The targets are judged on paired measurements (BM_Pair_*: batches of both sides alternating);
// the separate benchmarks give the times per call. At the end it prints the ratios, from the
// medians when the run has repetitions. Command used for BENCHMARKS.md:
//   quantizer_bench --benchmark_repetitions=12 --benchmark_min_time=0.2
//                   --benchmark_enable_random_interleaving=true
//                   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/paired_ratio.h"
#include "host/host_instance.h"
#include "host/module_library.h"
#include "modules/step_quantizer/quantizer_kernels.h"
#include "processor/fp_control_scope.h"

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

// One of the library's kernel sets wrapped as the library wraps them: what the routines cost on a
// processor that gets that set (shown for information; the targets apply to the library as loaded).
struct KernelObject {
  Buffers buffers;
  const quantizer::KernelSet* set;
  float reciprocal = 1.0f;
  uint32_t reciprocalStepBits = 0x3F800000;
};
__attribute__((noinline)) void kernelBlockStep(void* object, int32_t startOffset,
                                               int32_t sampleCount) {
  auto& state = *static_cast<KernelObject*>(object);
  if (sampleCount <= 0) return;
  const DefaultFpControlScope defaultFpControl;
  state.set->blockStep(state.buffers.input + startOffset, state.buffers.steps + startOffset,
                       state.buffers.output + startOffset, sampleCount, &state.reciprocal,
                       &state.reciprocalStepBits);
}
__attribute__((noinline)) void kernelSampleSteps(void* object, int32_t startOffset,
                                                 int32_t sampleCount) {
  auto& state = *static_cast<KernelObject*>(object);
  if (sampleCount <= 0) return;
  const DefaultFpControlScope defaultFpControl;
  state.set->sampleSteps(state.buffers.input + startOffset, state.buffers.steps + startOffset,
                         state.buffers.output + startOffset, sampleCount, &state.reciprocal,
                         &state.reciprocalStepBits);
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
    instance->sendPinStatus(QuantizerPin::Resolution, PinStatus::Streaming);
    instance->sendPinStatus(QuantizerPin::SignalIn, PinStatus::Streaming);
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
// Per block, for the benchmark that changes the step before every call.
Quantizer& changingStepQuantizer() {
  static Quantizer quantizer(1);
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
// The step stays as it was from block to block, as a step pin that is not streaming does.
void BM_QuantizerStepPerBlock(benchmark::State& state) {
  Quantizer& quantizer = perBlockQuantizer();
  runRoutine(state, quantizer.routine(), quantizer.object());
}
// A different step for every block: the division is not skipped.
void BM_QuantizerStepPerBlockNewStep(benchmark::State& state) {
  Quantizer& quantizer = changingStepQuantizer();
  const auto count = static_cast<int32_t>(state.range(0));
  ProcessRoutine volatile call = quantizer.routine();
  float* step = const_cast<float*>(quantizer.buffers.steps);
  const float alternatives[2] = {0.37f, 0.41f};
  uint32_t which = 0;
  for (auto _ : state) {
    which ^= 1u;
    *step = alternatives[which];
    call(quantizer.object(), 0, count);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
void BM_LrintfStepPerBlock(benchmark::State& state) {
  Buffers buffers = perBlockQuantizer().buffers;
  runRoutine(state, lrintfBlockStep, &buffers);
}
void BM_QuantizerStepPerSample(benchmark::State& state) {
  Quantizer& quantizer = perSampleQuantizer();
  runRoutine(state, quantizer.routine(), quantizer.object());
}
void BM_LrintfStepPerSample(benchmark::State& state) {
  Buffers buffers = perSampleQuantizer().buffers;
  runRoutine(state, lrintfSampleSteps, &buffers);
}
void kernelsStepPerBlock(benchmark::State& state, const quantizer::KernelSet* set) {
  KernelObject object{perBlockQuantizer().buffers, set};
  runRoutine(state, kernelBlockStep, &object);
}
void kernelsStepPerSample(benchmark::State& state, const quantizer::KernelSet* set) {
  KernelObject object{perSampleQuantizer().buffers, set};
  runRoutine(state, kernelSampleSteps, &object);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  for (int32_t size : kBlockSizes) benchmark->Arg(size);
}
BENCHMARK(BM_Copy)->Apply(sizes);
BENCHMARK(BM_QuantizerStepPerBlock)->Apply(sizes);
BENCHMARK(BM_QuantizerStepPerBlockNewStep)->Apply(sizes);
BENCHMARK(BM_LrintfStepPerBlock)->Apply(sizes);
BENCHMARK(BM_QuantizerStepPerSample)->Apply(sizes);
BENCHMARK(BM_LrintfStepPerSample)->Apply(sizes);

// --- paired measurements
// --------------------------------------------------------------------------

// Some tens of microseconds of calls per batch.
void pairedRatio(benchmark::State& state, Side numerator, Side denominator) {
  const auto count = static_cast<int32_t>(state.range(0));
  pairedRatio(state, numerator, denominator, count, std::max<int32_t>(8, (1 << 19) / count));
}

void BM_Pair_StepPerBlock_Copy(benchmark::State& state) {
  Quantizer& quantizer = perBlockQuantizer();
  static Buffers buffers = quantizer.buffers;
  pairedRatio(state, {quantizer.routine(), quantizer.object()}, {copyBlock, &buffers});
}
void BM_Pair_Lrintf_StepPerBlock(benchmark::State& state) {
  Quantizer& quantizer = perBlockQuantizer();
  static Buffers buffers = quantizer.buffers;
  pairedRatio(state, {lrintfBlockStep, &buffers}, {quantizer.routine(), quantizer.object()});
}
void BM_Pair_StepPerSample_Copy(benchmark::State& state) {
  Quantizer& quantizer = perSampleQuantizer();
  static Buffers buffers = quantizer.buffers;
  pairedRatio(state, {quantizer.routine(), quantizer.object()}, {copyBlock, &buffers});
}
BENCHMARK(BM_Pair_StepPerBlock_Copy)->Apply(sizes);
BENCHMARK(BM_Pair_Lrintf_StepPerBlock)->Apply(sizes);
BENCHMARK(BM_Pair_StepPerSample_Copy)->Apply(sizes);

// Every kernel set this processor runs, the library's own choice among them.
std::vector<const quantizer::KernelSet*> runnableKernelSets() {
  std::vector<const quantizer::KernelSet*> sets{&quantizer::kSse2Kernels};
  if (quantizer::processorHasAvx2()) sets.push_back(&quantizer::kAvx2Kernels);
  return sets;
}

void registerKernelBenchmarks() {
  for (const quantizer::KernelSet* set : runnableKernelSets()) {
    const std::string name = set->name;
    benchmark::RegisterBenchmark(("BM_Kernels_" + name + "_StepPerBlock").c_str(),
                                 kernelsStepPerBlock, set)
        ->Apply(sizes);
    benchmark::RegisterBenchmark(("BM_Kernels_" + name + "_StepPerSample").c_str(),
                                 kernelsStepPerSample, set)
        ->Apply(sizes);
  }
}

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
      const auto ratio = run.counters.find("ratio");
      const double value =
          ratio != run.counters.end() ? ratio->second.value : run.GetAdjustedCPUTime();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians[name] = value;
      } else {
        singles[name] = value;
      }
    }
  }

  // Time per call of one benchmark at one block size (its "ratio" counter for a paired one), or 0
  // when it did not run.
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

// One ratio line; `limit` > 0 is an upper target, < 0 a lower one (its magnitude), 0 none.
void printRatio(const std::string& label, double numerator, double denominator, double limit) {
  if (numerator <= 0.0 || denominator <= 0.0) return;
  const double ratio = numerator / denominator;
  std::string verdict = "(information)";
  if (limit > 0.0) verdict = (ratio <= limit ? "met: <= " : "MISSED: <= ") + std::to_string(limit);
  if (limit < 0.0)
    verdict = (ratio >= -limit ? "met: >= " : "MISSED: >= ") + std::to_string(-limit);
  if (limit != 0.0) verdict.erase(verdict.find_last_not_of('0') + 1);
  if (!verdict.empty() && verdict.back() == '.') verdict.pop_back();
  std::printf("  %-52s %6.2fx   %s\n", label.c_str(), ratio, verdict.c_str());
}

void printRatios(const RatioReporter& reporter) {
  std::printf(
      "\nRatios (medians over the repetitions where the run has them). The targets are judged on\n"
      "the paired measurements (batches of both sides alternating, thread CPU time); the ratios "
      "of\n"
      "the separate benchmarks' CPU times follow for comparison.\n");
  for (int32_t size : kBlockSizes) {
    // Targets hold at 512 and 4096 samples; at 64 the call itself dominates.
    const bool targeted = size >= 512;
    const double copy = reporter.time("BM_Copy", size);
    const double perBlock = reporter.time("BM_QuantizerStepPerBlock", size);
    const double perSample = reporter.time("BM_QuantizerStepPerSample", size);
    std::printf("block size %d:\n", size);
    printRatio("paired: processStepPerBlock / copy",
               reporter.time("BM_Pair_StepPerBlock_Copy", size), 1.0, targeted ? 1.3 : 0.0);
    printRatio("paired: lrintf loop / processStepPerBlock",
               reporter.time("BM_Pair_Lrintf_StepPerBlock", size), 1.0, targeted ? -15.0 : 0.0);
    printRatio("paired: processStepPerSample / copy",
               reporter.time("BM_Pair_StepPerSample_Copy", size), 1.0, targeted ? 3.5 : 0.0);
    printRatio("processStepPerBlock / copy", perBlock, copy, 0.0);
    printRatio("lrintf loop / processStepPerBlock", reporter.time("BM_LrintfStepPerBlock", size),
               perBlock, 0.0);
    printRatio("processStepPerSample / copy", perSample, copy, 0.0);
    printRatio("processStepPerBlock, new step every call / copy",
               reporter.time("BM_QuantizerStepPerBlockNewStep", size), copy, 0.0);
    printRatio("lrintf loop / processStepPerSample", reporter.time("BM_LrintfStepPerSample", size),
               perSample, 0.0);
    for (const quantizer::KernelSet* set : runnableKernelSets()) {
      const std::string name = set->name;
      printRatio(name + " kernels per block / copy",
                 reporter.time("BM_Kernels_" + name + "_StepPerBlock", size), copy, 0.0);
      printRatio(name + " kernels per sample / copy",
                 reporter.time("BM_Kernels_" + name + "_StepPerSample", size), copy, 0.0);
    }
  }
  std::printf("kernels the library uses on this processor: %s\n", quantizer::bestKernels().name);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerKernelBenchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}

// The real library, driven through the stand-in host with each stage kernel forced in turn,
// against the plain model of filter_processing_reference.h: random settings, controls that change
// on every sample, random block sizes and offsets, runs of zeros long enough to reach the silence
// limit, and pin status events in between. After every call the written samples, the requests to
// the host, the current routine and every field of the processing state must be identical, bit
// for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "filter_processing_reference.h"
#include "filter_processing_support.h"
#include "fp_state.h"

namespace {

using cascade::KernelId;
using cascade::kMaxStages;
using filter_test::moduleOf;
using reference::bitsOf;

constexpr int32_t kCapacity = 4096;
constexpr int32_t kPoison =
    8;  // samples around a block that the module must neither read nor write

// The input: bursts of noise at random levels, runs of zeros (some longer than the silence
// limit), the odd subnormal, negative zero and, where asked, NaN.
class InputSignal {
 public:
  InputSignal(std::mt19937& rng, bool withNaN) : rng(rng), withNaN(withNaN) { newSegment(); }

  float next() {
    if (remaining-- <= 0) newSegment();
    if (zeros) return chance(0.5) ? 0.0f : -0.0f;
    const double roll = uniform(0.0, 1.0);
    if (roll < 0.002) return 1e-41f;
    if (withNaN && roll < 0.0025) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(uniform(-level, level));
  }

 private:
  void newSegment() {
    zeros = chance(0.45);
    remaining = zeros ? static_cast<int32_t>(uniform(1.0, chance(0.5) ? 40.0 : 6000.0))
                      : static_cast<int32_t>(uniform(1.0, 700.0));
    level = std::pow(10.0, uniform(-4.0, 0.5));
  }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }

  std::mt19937& rng;
  bool withNaN;
  bool zeros = false;
  int32_t remaining = 0;
  double level = 1.0;
};

// Cutoff and Q streams: a new random value on most samples (so the coefficients change on every
// group), repeats, stretches held constant, and values past the ends of every range.
class ControlSignal {
 public:
  explicit ControlSignal(std::mt19937& rng) : rng(rng) {}

  void next(int16_t inputMode, float* cutoff, float* q) {
    if (held > 0) {
      --held;
    } else if (uniform(0.0, 1.0) < 0.002) {
      held = static_cast<int32_t>(uniform(10.0, 3000.0));
    } else if (uniform(0.0, 1.0) < 0.75) {
      const bool pitch = inputMode == 1 || inputMode == 3;
      const bool resonance = inputMode == 1 || inputMode == 2;
      lastCutoff = static_cast<float>(pitch ? uniform(-0.3, 1.3) : uniform(-10.0, 2600.0));
      lastQ = static_cast<float>(resonance ? uniform(-0.1, 1.1) : uniform(-0.01, 0.4));
      if (uniform(0.0, 1.0) < 0.001) lastCutoff = std::numeric_limits<float>::quiet_NaN();
      if (uniform(0.0, 1.0) < 0.01) lastQ = uniform(0.0, 1.0) < 0.5 ? 0.0f : -0.0f;
    }
    *cutoff = lastCutoff;
    *q = lastQ;
  }

 private:
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  std::mt19937& rng;
  float lastCutoff = 100.0f;
  float lastQ = 0.07f;
  int32_t held = 0;
};

reference::Routine routineOf(ProcessRoutine routine) {
  const filter_test::Routines& r = filter_test::filterRoutines();
  if (routine == r.filtering) return reference::Routine::Filtering;
  if (routine == r.filteringToSleep) return reference::Routine::FilteringToSleep;
  return reference::Routine::Watching;
}

// The first difference between the library's state and the model's, or "".
std::string stateDifference(const cascade::CascadeState& a, const reference::State& b) {
  std::ostringstream out;
  if (a.silentCount != b.silentCount) {
    out << "silentCount " << a.silentCount << " vs " << b.silentCount;
  } else if (a.controlPhase != b.controlPhase) {
    out << "controlPhase " << a.controlPhase << " vs " << b.controlPhase;
  } else if (bitsOf(a.lastCutoff) != bitsOf(b.lastCutoff) || bitsOf(a.lastQ) != bitsOf(b.lastQ)) {
    out << "cached controls " << a.lastCutoff << "/" << a.lastQ << " vs " << b.lastCutoff << "/"
        << b.lastQ;
  } else if (bitsOf(a.b0) != bitsOf(b.b0) || bitsOf(a.b1) != bitsOf(b.b1) ||
             bitsOf(a.b2) != bitsOf(b.b2) || bitsOf(a.a1) != bitsOf(b.a1) ||
             bitsOf(a.a2) != bitsOf(b.a2) || bitsOf(a.gainFactor) != bitsOf(b.gainFactor)) {
    out << "coefficients";
  } else if (a.stageCount != b.stageCount) {
    out << "stageCount " << a.stageCount << " vs " << b.stageCount;
  } else {
    for (int k = 0; k < kMaxStages; ++k) {
      if (bitsOf(a.stageState.x1[k]) != bitsOf(b.stageState.x1[k]) ||
          bitsOf(a.stageState.x2[k]) != bitsOf(b.stageState.x2[k]) ||
          bitsOf(a.stageState.y1[k]) != bitsOf(b.stageState.y1[k]) ||
          bitsOf(a.stageState.y2[k]) != bitsOf(b.stageState.y2[k])) {
        out << "histories of stage " << k << ": y1 " << a.stageState.y1[k] << " vs "
            << b.stageState.y1[k];
        break;
      }
    }
  }
  return out.str();
}

// The floating-point control state of the thread that calls the library. The model always runs
// under the default state; the library must give the same bits under any other, and hand the
// caller's state back exactly.
struct CallerFpState {
  const char* what;
  uint32_t mxcsr;
  uint16_t x87ControlWord;
};

constexpr uint16_t kDefaultX87 = 0x037F;
const CallerFpState kDefaultCaller = {"default", 0x1F80, kDefaultX87};
const CallerFpState kOtherCallers[] = {
    {"round down", 0x1F80 | (1u << 13), kDefaultX87},
    {"round up", 0x1F80 | (2u << 13), kDefaultX87},
    {"round toward zero, x87 toward zero in single precision", 0x1F80 | (3u << 13), 0x0C7F},
    {"flush-to-zero and denormals-are-zero",
     0x1F80 | host::kMxcsrFlushToZero | host::kMxcsrDenormalsAreZero, kDefaultX87},
    {"every flag raised, round up, denormals-are-zero",
     0x1F80 | host::kMxcsrExceptionFlags | (2u << 13) | host::kMxcsrDenormalsAreZero, kDefaultX87},
    {"every SSE exception unmasked", 0x0000, kDefaultX87},
};

struct ExactnessCase {
  KernelId kernel;
  int16_t filterStages;  // -1 runs no stage, 8 asks for nine (limited to eight)
  uint32_t seed;
  CallerFpState caller = kDefaultCaller;
  float sampleRate = 0.0f;  // 0: one of the usual rates, chosen by the seed
};

void PrintTo(const ExactnessCase& c, std::ostream* os) {
  *os << filter_test::kernelName(c.kernel) << " filterStages " << c.filterStages << " seed "
      << c.seed << " caller " << c.caller.what;
  if (c.sampleRate != 0.0f) *os << " sample rate " << c.sampleRate;
}

class FilterExactness : public ::testing::TestWithParam<ExactnessCase> {
 protected:
  void SetUp() override {
    if (!filter_test::runsHere(GetParam().kernel)) {
      GTEST_SKIP() << "this processor does not run the "
                   << filter_test::kernelName(GetParam().kernel) << " kernel";
    }
  }
};

// A processing call made from a thread whose control state is `caller`; returns whether the call
// was made, and the state the thread had right after it.
bool processAs(const CallerFpState& caller, host::HostInstance& instance, int32_t start,
               int32_t count, host::FpControlState* after) {
  const host::FpControlState original = host::readFpControlState();
  host::writeFpControlState({caller.mxcsr, caller.x87ControlWord});
  const bool called = instance.process(start, count);
  *after = host::readFpControlState();
  host::writeFpControlState(original);
  return called;
}

TEST_P(FilterExactness, MatchesThePlainModelBitForBit) {
  const ExactnessCase c = GetParam();
  std::mt19937 rng(c.seed * 1000003u + static_cast<uint32_t>(c.filterStages + 1) * 131u +
                   static_cast<uint32_t>(c.kernel));
  auto uniformInt = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  const float sampleRates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f};
  const int32_t blockSizes[] = {16, 64, 256, 1024};
  const float usualRate = sampleRates[uniformInt(0, 3)];
  const float sampleRate = c.sampleRate != 0.0f ? c.sampleRate : usualRate;
  const int32_t blockSize = blockSizes[uniformInt(0, 3)];

  host::InstanceOptions options;
  options.bufferCapacity = kCapacity;
  auto instance = filter_test::openFilter(blockSize, sampleRate, options);
  ASSERT_TRUE(instance);
  BiquadCascadeModule& library = moduleOf(*instance);
  library.core().selectKernel(c.kernel);
  reference::Filter model(sampleRate, blockSize);

  std::vector<float> input(kCapacity), cutoff(kCapacity), q(kCapacity), output(kCapacity);
  model.module.inputBuffer = input.data();
  model.module.cutoffBuffer = cutoff.data();
  model.module.qBuffer = q.data();
  model.module.outputBuffer = output.data();
  float* const hostInput = instance->buffer(BiquadCascadeModule::InputPin);
  float* const hostCutoff = instance->buffer(BiquadCascadeModule::CutoffPin);
  float* const hostQ = instance->buffer(BiquadCascadeModule::QPin);
  float* const hostOutput = instance->buffer(BiquadCascadeModule::OutputPin);

  std::string step = "open";
  auto expectSame = [&]() {
    const std::string difference = stateDifference(library.core().state(), model.module);
    EXPECT_EQ(difference, "") << "after " << step;
    EXPECT_EQ(routineOf(instance->currentRoutine()), model.routine) << "after " << step;
    std::vector<reference::Request> made;
    for (const host::HostRequest& r : instance->requests()) {
      made.push_back({r.opcode, r.index, r.value, r.ptr});
    }
    const bool sameRequests = made == model.requests;
    EXPECT_TRUE(sameRequests) << "requests differ after " << step;
    instance->clearRequests();
    model.requests.clear();
    return difference.empty() && routineOf(instance->currentRoutine()) == model.routine &&
           sameRequests;
  };
  auto statusEvent = [&](int32_t pin, int32_t status) {
    instance->sendPinStatus(pin, status);
    model.pinStatusEvent(pin, status);
  };
  auto setting = [&](int32_t pin, int16_t value) {
    instance->setListValue(pin, value);
    switch (pin) {
      case BiquadCascadeModule::FilterTypePin:
        model.module.filterType = value;
        break;
      case BiquadCascadeModule::GainCompensationPin:
        model.module.gainCompensation = value;
        break;
      case BiquadCascadeModule::FilterStagesPin:
        model.module.filterStages = value;
        break;
      default:
        model.module.inputMode = value;
        break;
    }
    statusEvent(pin, uniformInt(0, 2));
  };
  auto randomSetting = [&](int32_t pin) {
    switch (pin) {
      case BiquadCascadeModule::FilterTypePin:
        return static_cast<int16_t>(uniformInt(0, 4));
      case BiquadCascadeModule::GainCompensationPin:
        return static_cast<int16_t>(uniformInt(0, 1));
      case BiquadCascadeModule::FilterStagesPin:
        return c.filterStages;
      default:
        return static_cast<int16_t>(uniformInt(0, 3));
    }
  };

  instance->clearRequests();
  setting(BiquadCascadeModule::FilterTypePin, randomSetting(BiquadCascadeModule::FilterTypePin));
  setting(BiquadCascadeModule::GainCompensationPin, 1);
  setting(BiquadCascadeModule::InputModePin, randomSetting(BiquadCascadeModule::InputModePin));
  setting(BiquadCascadeModule::FilterStagesPin, c.filterStages);
  statusEvent(BiquadCascadeModule::InputPin, PinStatus::Streaming);
  statusEvent(BiquadCascadeModule::CutoffPin, PinStatus::Streaming);
  ASSERT_TRUE(expectSame());

  InputSignal signal(rng, c.seed % 4 == 3);
  ControlSignal controls(rng);
  int32_t totalSamples = 0;
  for (int block = 0; block < 400 && totalSamples < 150000; ++block) {
    if (uniformInt(0, 99) < 12) {
      const int32_t pin = uniformInt(0, 7);
      if (pin >= BiquadCascadeModule::FilterTypePin && pin != BiquadCascadeModule::OutputPin &&
          pin != BiquadCascadeModule::InputPin) {
        setting(pin, randomSetting(pin));
      } else {
        // Mostly streaming, so that the silence logic gets its turn without sleep.
        statusEvent(pin, uniformInt(0, 9) < 7 ? PinStatus::Streaming : uniformInt(0, 1));
      }
      step = "pin " + std::to_string(pin) + " event before block " + std::to_string(block);
      if (!expectSame()) return;
    }

    int32_t count;
    const int32_t kind = uniformInt(0, 99);
    if (kind < 4) {
      count = uniformInt(-3, 0);
    } else if (kind < 20) {
      count = uniformInt(1, 9);
    } else if (kind < 60) {
      count = uniformInt(10, 300);
    } else if (kind < 90) {
      count = blockSize;
    } else {
      count = uniformInt(300, kCapacity - 2 * kPoison);
    }
    const int32_t start = uniformInt(kPoison, kCapacity - kPoison - (count > 0 ? count : 0));
    const int32_t end = start + (count > 0 ? count : 0);
    for (int32_t i = start; i < end; ++i) {
      input[i] = hostInput[i] = signal.next();
      controls.next(model.module.inputMode, &cutoff[i], &q[i]);
      hostCutoff[i] = cutoff[i];
      hostQ[i] = q[i];
    }
    // Around the block the library's streams hold NaN and the model's zeros: reading them
    // would show. The output around it must stay as it was.
    for (int32_t k = 1; k <= kPoison; ++k) {
      for (int32_t i : {start - k, end + k - 1}) {
        hostInput[i] = hostCutoff[i] = hostQ[i] = std::numeric_limits<float>::quiet_NaN();
        input[i] = cutoff[i] = q[i] = 0.0f;
        hostOutput[i] = 12345.0f;
      }
    }

    const bool modelAsleep = model.asleep;
    host::FpControlState callerAfter{};
    const bool called = processAs(c.caller, *instance, start, count, &callerAfter);
    model.process(start, count);
    totalSamples += end - start;

    step = "block " + std::to_string(block) + " (start " + std::to_string(start) + ", count " +
           std::to_string(count) + ")";
    ASSERT_EQ(called, !modelAsleep) << step;
    ASSERT_EQ(callerAfter.mxcsr, c.caller.mxcsr) << "the caller's MXCSR after " << step;
    ASSERT_EQ(callerAfter.x87ControlWord, c.caller.x87ControlWord)
        << "the caller's x87 control word after " << step;
    for (int32_t i = start; i < end && called; ++i) {
      if (bitsOf(hostOutput[i]) != bitsOf(output[i])) {
        ADD_FAILURE() << "sample " << i - start << " of " << step << ": " << hostOutput[i] << " vs "
                      << output[i];
        return;
      }
    }
    for (int32_t k = 1; k <= kPoison; ++k) {
      ASSERT_EQ(hostOutput[start - k], 12345.0f) << "written before " << step;
      ASSERT_EQ(hostOutput[end + k - 1], 12345.0f) << "written after " << step;
    }
    if (!expectSame()) return;
  }
}

std::vector<ExactnessCase> exactnessCases() {
  std::vector<ExactnessCase> cases;
  for (KernelId kernel : filter_test::allKernels()) {
    for (int16_t filterStages = -1; filterStages <= 8; ++filterStages) {
      for (uint32_t seed = 0; seed < 4; ++seed) cases.push_back({kernel, filterStages, seed});
    }
  }
  // Every caller state with every kernel, at the stage counts that take different lane layouts.
  for (KernelId kernel : filter_test::allKernels()) {
    for (const CallerFpState& caller : kOtherCallers) {
      for (int16_t filterStages : {0, 1, 3, 7}) {
        cases.push_back({kernel, filterStages, 1, caller});
      }
    }
  }
  // Rates so low that 0.99 x nyquist lies below 1 Hz: the kernels' designs then check every
  // angle position instead of relying on the rate to keep them in the sine table.
  for (KernelId kernel : filter_test::allKernels()) {
    for (float sampleRate : {1.0f, 2.0f}) {
      for (int16_t filterStages : {0, 1, 3, 7}) {
        cases.push_back({kernel, filterStages, 2, kDefaultCaller, sampleRate});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(KernelsAndStageCounts, FilterExactness,
                         ::testing::ValuesIn(exactnessCases()));

// The silent path tests its input outside the default control state, under the caller's MXCSR: a
// subnormal sample must wake it even where the caller has set denormals-are-zero, under which a
// float comparison takes it for zero. Blocks long enough for every vector loop of the silent
// path, the subnormal in each position those loops leave to the sample-by-sample tail (the last
// count % 8 samples; count % 4 for the 128-bit loop). Named for the caller's state, so that
// the valgrind run, which does not keep MXCSR's exception flags, leaves it out.
class SilentPathUnderCallerFpState : public filter_test::PerKernelTest {};

TEST_P(SilentPathUnderCallerFpState, ASubnormalInTheTailWakesTheFilterUnderDenormalsAreZero) {
  const float subnormals[] = {1e-45f, -1e-45f, 1.1754942e-38f};
  for (const CallerFpState& caller : kOtherCallers) {
    if ((caller.mxcsr & host::kMxcsrDenormalsAreZero) == 0) continue;
    for (int32_t count : {263, 303, 511}) {
      for (int32_t position = count - count % 8; position < count; ++position) {
        for (float subnormal : subnormals) {
          SCOPED_TRACE(::testing::Message() << "caller " << caller.what << ", " << subnormal
                                            << " at " << position << " of " << count);
          auto instance = filter_test::openFilter();
          ASSERT_TRUE(instance);
          filter_test::coreOf(*instance).selectKernel(GetParam());
          ASSERT_EQ(instance->currentRoutine(), filter_test::filterRoutines().watching);
          float* input = instance->buffer(BiquadCascadeModule::InputPin);
          for (int32_t i = 0; i < count; ++i) input[i] = i % 2 ? -0.0f : 0.0f;
          input[position] = subnormal;
          instance->fill(BiquadCascadeModule::OutputPin, 5.0f);
          host::FpControlState callerAfter{};
          ASSERT_TRUE(processAs(caller, *instance, 0, count, &callerAfter));
          EXPECT_EQ(callerAfter.mxcsr, caller.mxcsr);
          EXPECT_EQ(instance->currentRoutine(), filter_test::filterRoutines().filtering)
              << "the subnormal was taken for zero";
          const float* output = instance->buffer(BiquadCascadeModule::OutputPin);
          for (int32_t i = 0; i < position; ++i) ASSERT_EQ(bitsOf(output[i]), 0u) << i;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SilentPathUnderCallerFpState,
                         ::testing::ValuesIn(filter_test::allKernels()),
                         filter_test::kernelCaseName);

}  // namespace

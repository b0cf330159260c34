// The filter's processing routines, silence logic and status handling: through the stand-in host
// with the real library, and by direct calls into the module compiled into this test where a
// case needs a kernel forced or a field prepared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/allocation_tracker.h"
#include "host/fp_state.h"
#include "tests/filter/filter_processing_reference.h"
#include "tests/filter/filter_processing_support.h"

// Kernel parameters print as their names in test listings (found by argument-dependent lookup,
// so it lives in the enum's namespace, not in the anonymous one).
namespace cascade {
void PrintTo(KernelId kernel, std::ostream* os) { *os << filter_test::kernelName(kernel); }
}  // namespace cascade

namespace {

using cascade::DesignPins;
using cascade::FilterSettingCodes;
using cascade::KernelId;
using cascade::kMaxStages;
using cascade::StageState;

using filter_test::filterRoutines;
using filter_test::moduleOf;
using filter_test::openFilter;
using reference::bitsOf;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Lets the input stream and selects processFiltering, as a host does once the patch runs.
void startFiltering(host::HostInstance& instance) {
  instance.sendPinStatus(BiquadCascadeModule::InputPin, PinStatus::Streaming);
  instance.sendPinStatus(BiquadCascadeModule::CutoffPin, PinStatus::Streaming);
}

size_t countStatus(const host::HostInstance& instance, int32_t pin, int32_t status) {
  size_t count = 0;
  for (const host::HostRequest& r : instance.requests()) {
    if (r.opcode == HostOpcode::SendPinStatus && r.index == pin && r.value == status) ++count;
  }
  return count;
}

// A model holding a copy of a core's numbers and the setting pins' values.
void copyState(const cascade::CascadeState& from, const DesignPins& pins, int16_t filterStages,
               reference::State& to) {
  to.silentCount = from.silentCount;
  to.silenceLimit = from.silenceLimit;
  to.stageState = from.stageState;
  to.b0 = from.b0;
  to.b1 = from.b1;
  to.b2 = from.b2;
  to.a1 = from.a1;
  to.a2 = from.a2;
  to.radiansPerHz = from.radiansPerHz;
  to.nyquist = from.nyquist;
  to.gainFactor = from.gainFactor;
  to.filterType = pins.filterType;
  to.gainCompensation = pins.gainCompensation;
  to.controlPhase = from.controlPhase;
  to.lastCutoff = from.lastCutoff;
  to.lastQ = from.lastQ;
  to.inputMode = pins.inputMode;
  to.filterStages = filterStages;
  to.stageCount = from.stageCount;
}

// Points a model at the host instance's input and control buffers, with its own output, and
// gives it the library instance's state.
void followHost(const host::HostInstance& instance, const BiquadCascadeModule& module,
                reference::State& model, float* modelOutput) {
  copyState(module.core().state(), module.designPins(), module.filterStages, model);
  model.inputBuffer = instance.buffer(BiquadCascadeModule::InputPin);
  model.cutoffBuffer = instance.buffer(BiquadCascadeModule::CutoffPin);
  model.qBuffer = instance.buffer(BiquadCascadeModule::QPin);
  model.outputBuffer = modelOutput;
}

// A cascade core of its own, prepared as an instance's open prepares it at the stand-in host's
// defaults (44100 Hz, blocks of 1024), with its own streams and the module's default settings.
struct DirectFilter {
  explicit DirectFilter(KernelId kernel, int32_t capacity = 512)
      : input(capacity), cutoff(capacity), q(capacity), output(capacity) {
    core.prepare(44100.0f, 1024);
    core.selectKernel(kernel);
  }
  // Every stage passes its input on (b0 = 1, all else 0) with a factor of 1; the controls stay 0,
  // as cached, so no look recomputes.
  void passThrough(int16_t stages) {
    core.setCoefficients({1.0, 0.0, 0.0, 0.0, 0.0});
    core.setGainFactor(1.0);
    core.setCachedControls(0.0f, 0.0f);
    core.setStageCount(stages);
  }
  // As processFiltering filters a block (a count of 0 or less filters nothing).
  void run(int32_t start, int32_t count) {
    if (count <= 0) return;
    core.filter(input.data() + start, cutoff.data() + start, q.data() + start,
                output.data() + start, count, pins);
  }

  cascade::CascadeCore core;
  DesignPins pins = {cascade::FilterSettingCodes::LowPass, 0, cascade::FilterSettingCodes::HzQ};
  static constexpr int16_t kFilterStages = 1;  // the module's starting value
  std::vector<float> input, cutoff, q, output;
};

// A model copying a direct filter's numbers and sharing its streams, with its own output.
struct ModelOf {
  explicit ModelOf(DirectFilter& direct) : model(44100.0f, 1024), output(direct.output.size()) {
    copyState(direct.core.state(), direct.pins, DirectFilter::kFilterStages, model.module);
    model.module.inputBuffer = direct.input.data();
    model.module.cutoffBuffer = direct.cutoff.data();
    model.module.qBuffer = direct.q.data();
    model.module.outputBuffer = output.data();
    model.routine = reference::Routine::Filtering;
  }
  reference::Filter model;
  std::vector<float> output;
};

void fillNoise(std::vector<float>& samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> level(-1.0f, 1.0f);
  for (float& s : samples) s = level(rng);
}

void expectSameSamples(const float* a, const float* b, int32_t count, const char* what) {
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i]))
        << what << ", sample " << i << ": " << a[i] << " vs " << b[i];
  }
}

class PerKernel : public filter_test::PerKernelTest {};

// --- splitting a block ---

struct SplitCase {
  int32_t startPhase;
  int32_t count;
  int32_t phaseAfter;
  int32_t lastLook;  // offset in the block of the last looked-at sample, -1 for none
};

const SplitCase kSplitCases[] = {
    {0, 4, 0, 0},    // one group, no single sample
    {0, 5, 1, 4},    // one group, then one single sample at phase 0
    {0, 3, 3, 0},    // three single samples, the first at phase 0
    {0, 8, 0, 4},    // two groups
    {1, 4, 1, 3},    // one group looked at on its fourth sample
    {1, 8, 1, 7},    // the phase stays 1 over any number of groups
    {1, 3, 0, -1},   // single samples at phases 1, 2, 3: no look
    {3, 2, 1, 1},    // single samples at phases 3 and 0
    {2, 7, 1, 6},    // a group looked at offset 2, single samples at phases 2, 3, 0
    {3, 11, 2, 9},   // two groups looked at offset 1, then phases 3, 0, 1
    {0, 0, 0, -1},   // nothing
    {2, -3, 2, -1},  // nothing
};

TEST_P(PerKernel, SplitsBlocksIntoGroupsAndSingleSamplesAndLooksAtPhaseZero) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(::testing::Message() << "phase " << c.startPhase << ", count " << c.count);
    DirectFilter direct(GetParam());
    direct.pins.filterType = FilterSettingCodes::LowPass;
    direct.core.setStageCount(3);
    fillNoise(direct.input, 7);
    const int32_t start = 5;
    for (int32_t i = 0; i < 64; ++i) {
      direct.cutoff[start + i] = 100.0f + static_cast<float>(i);  // a new value at every sample
      direct.q[start + i] = 0.1f;
    }
    direct.core.setControlPhase(c.startPhase);
    direct.core.setCachedControls(1.0f, 0.1f);
    std::fill(direct.output.begin(), direct.output.end(), 7.0f);
    ModelOf model(direct);

    direct.run(start, c.count);
    model.model.filter(start, c.count);

    EXPECT_EQ(direct.core.state().controlPhase, c.phaseAfter);
    EXPECT_EQ(direct.core.state().lastCutoff, c.lastLook < 0 ? 1.0f : 100.0f + c.lastLook);
    const int32_t written = c.count > 0 ? c.count : 0;
    expectSameSamples(direct.output.data() + start, model.output.data() + start, written, "split");
    EXPECT_EQ(direct.output[start + written], 7.0f) << "wrote past the block";
    EXPECT_EQ(direct.output[start - 1], 7.0f) << "wrote before the block";
    EXPECT_EQ(direct.core.state().silentCount, model.model.module.silentCount);
  }
}

TEST_P(PerKernel, TheLookAtOffsetThreeServesTheWholeGroup) {
  // Phase 1: the group's fourth sample has phase 0. Its controls must set the coefficients of
  // all four samples, so a group whose other control samples differ gives the same output as
  // one whose four samples all hold the looked-at values.
  const float looked = 250.0f;
  const float others[] = {40.0f, 900.0f, 1500.0f};
  std::vector<float> outputs[2];
  for (int variant = 0; variant < 2; ++variant) {
    DirectFilter direct(GetParam());
    direct.core.setStageCount(2);
    fillNoise(direct.input, 3);
    for (int32_t i = 0; i < 16; ++i) {
      const bool lookedAt = i % 4 == 3;
      direct.cutoff[i] = (variant == 0 || lookedAt) ? looked : others[i % 4];
      direct.q[i] = 0.07f;
    }
    direct.core.setControlPhase(1);
    direct.run(0, 16);
    EXPECT_EQ(direct.core.state().controlPhase, 1);
    EXPECT_EQ(direct.core.state().lastCutoff, looked);
    outputs[variant].assign(direct.output.begin(), direct.output.begin() + 16);
  }
  expectSameSamples(outputs[0].data(), outputs[1].data(), 16, "look at offset 3");

  // The same stream at phase 0 looks at the other samples, and the output changes.
  DirectFilter atPhaseZero(GetParam());
  atPhaseZero.core.setStageCount(2);
  fillNoise(atPhaseZero.input, 3);
  for (int32_t i = 0; i < 16; ++i) {
    atPhaseZero.cutoff[i] = i % 4 == 3 ? looked : others[i % 4];
    atPhaseZero.q[i] = 0.07f;
  }
  atPhaseZero.run(0, 16);
  EXPECT_NE(bitsOf(atPhaseZero.output[0]), bitsOf(outputs[1][0]));
}

// A call whose looks all equal the cached controls keeps the coefficients without designing;
// only the looked-at sample of each group counts, compared as a float.
struct CachedLookCase {
  const char* name;
  int32_t phase;         // 0: each group looks at its first sample; 1: at its fourth
  int32_t groupCount;    // the call's whole groups
  int32_t changedGroup;  // the group whose looked-at cutoff is `changedLook` (-1: none)
  float changedLook;
  bool designs;
};
constexpr float kCachedCutoff = 300.0f;
const CachedLookCase kCachedLookCases[] = {
    {"other samples differ, looks equal", 0, 9, -1, 0.0f, false},
    {"other samples differ, looks equal at offset 3", 1, 9, -1, 0.0f, false},
    {"a look in the middle of four groups differs", 0, 9, 5, 301.0f, true},
    {"the last look, past the groups of four, differs", 1, 9, 8, 301.0f, true},
    {"the last look of a run of four differs", 0, 8, 7, 301.0f, true},
    {"a NaN look differs", 1, 6, 2, kNaN, true},
    {"a single group's look differs", 0, 1, 0, 299.0f, true},
};

TEST_P(PerKernel, OnlyLookedAtControlSamplesDecideADesign) {
  for (const CachedLookCase& c : kCachedLookCases) {
    SCOPED_TRACE(c.name);
    DirectFilter direct(GetParam());
    direct.core.setStageCount(6);
    fillNoise(direct.input, 11);
    const int32_t lookOffset = c.phase == 0 ? 0 : 3;
    const int32_t count = 4 * c.groupCount;
    for (int32_t i = 0; i < count; ++i) {
      const bool lookedAt = i % 4 == lookOffset;
      // The samples no look reads differ from the cache, NaN and -0.0 included.
      const float unread[] = {kNaN, -0.0f, 1.0e9f, 7.0f};
      direct.cutoff[i] = lookedAt ? kCachedCutoff : unread[i % 4];
      direct.q[i] = lookedAt ? 0.5f : unread[(i + 1) % 4];
    }
    if (c.changedGroup >= 0) direct.cutoff[4 * c.changedGroup + lookOffset] = c.changedLook;
    direct.core.setControlPhase(c.phase);
    direct.core.setCachedControls(kCachedCutoff, 0.5f);
    direct.core.setGainFactor(7.0);  // a design sets it back to 1 (compensation is off)
    ModelOf model(direct);

    direct.run(0, count);
    model.model.filter(0, count);

    EXPECT_EQ(direct.core.state().gainFactor, c.designs ? 1.0 : 7.0);
    expectSameSamples(direct.output.data(), model.output.data(), count, c.name);
  }
}

// --- silence ---

TEST_P(PerKernel, GroupSilenceCountsOnlyTheGroupsLastSample) {
  struct GroupCase {
    float samples[4];
    int32_t silentCountAfter;
  };
  const GroupCase groups[] = {
      {{1, 1, 1, 0}, 11},  // zero last sample: one more, whatever the others are
      {{0, 0, 0, 0}, 12},  // one per group, not four
      {{0, 0, 0, 1}, 0},   // non-zero last sample: reset, whatever the others are
      {{1, 0, 0, 0}, 1},  {{0, 1, 1, 0}, 2}, {{0, 0, 0, kNaN}, 0},  // NaN is not zero
  };
  for (int16_t stages : {1, 2, 5, 8}) {
    SCOPED_TRACE(::testing::Message() << stages << " stages");
    DirectFilter direct(GetParam());
    direct.passThrough(stages);
    direct.core.setSilentCount(10);
    for (const GroupCase& g : groups) {
      for (int m = 0; m < 4; ++m) direct.input[m] = g.samples[m];
      direct.run(0, 4);
      EXPECT_EQ(direct.core.state().silentCount, g.silentCountAfter);
      EXPECT_EQ(direct.output[3] == 0.0f, g.samples[3] == 0.0f);
      direct.core.setStageState(StageState{});  // the NaN case poisons the histories
    }
  }
}

TEST_P(PerKernel, SingleSamplesCountOneEach) {
  DirectFilter direct(GetParam());
  direct.passThrough(2);
  direct.core.setSilentCount(3);
  const float samples[] = {0.0f, -0.0f, 0.5f, 0.0f, 0.0f};
  for (int i = 0; i < 5; ++i) direct.input[i] = samples[i];
  direct.run(0, 2);  // two single samples
  EXPECT_EQ(direct.core.state().silentCount, 5);
  direct.run(2, 1);
  EXPECT_EQ(direct.core.state().silentCount, 0);
  direct.run(3, 2);
  EXPECT_EQ(direct.core.state().silentCount, 2);
}

TEST(FilterHost, SwitchesToWatchingAtTheEndOfTheNinthSilentBlock) {
  auto instance = openFilter(1024);
  ASSERT_TRUE(instance);
  BiquadCascadeModule& module = moduleOf(*instance);
  EXPECT_EQ(module.core().state().silenceLimit, 2048);
  startFiltering(*instance);
  instance->fill(BiquadCascadeModule::InputPin, 0.0f);
  instance->fill(BiquadCascadeModule::CutoffPin, 100.0f);
  instance->fill(BiquadCascadeModule::QPin, 0.07f);
  for (int block = 1; block <= 9; ++block) {
    instance->clearRequests();
    instance->process(0, 1024);
    EXPECT_EQ(module.core().state().silentCount, 256 * block) << "block " << block;
    if (block < 9) {
      EXPECT_EQ(instance->currentRoutine(), filterRoutines().filtering) << "block " << block;
      EXPECT_EQ(countStatus(*instance, BiquadCascadeModule::OutputPin, PinStatus::SingleChange),
                0u);
    }
  }
  EXPECT_EQ(instance->currentRoutine(), filterRoutines().watching);
  ASSERT_EQ(countStatus(*instance, BiquadCascadeModule::OutputPin, PinStatus::SingleChange), 1u);
  EXPECT_EQ(instance->reportedStatus(BiquadCascadeModule::OutputPin), PinStatus::SingleChange);
  // The clock of the call: eight blocks had passed.
  for (const host::HostRequest& r : instance->requests()) {
    if (r.opcode == HostOpcode::SendPinStatus) {
      EXPECT_EQ(r.ptr, 8 * 1024);
    }
  }
  EXPECT_EQ(instance->countRequests(HostOpcode::ProcessFunctionChanged), 1u);
  EXPECT_EQ(instance->countRequests(HostOpcode::RequestSleep), 0u);
}

TEST(FilterHost, FilteringToSleepSendsSingleChangeTwiceThenRequestsSleep) {
  auto instance = openFilter(64);
  ASSERT_TRUE(instance);
  BiquadCascadeModule& module = moduleOf(*instance);
  instance->sendPinStatus(BiquadCascadeModule::InputPin, PinStatus::Static);
  ASSERT_EQ(instance->currentRoutine(), filterRoutines().filteringToSleep);
  instance->fill(BiquadCascadeModule::InputPin, 0.0f);
  // 16 silent groups per block against a limit of 128: the ninth block passes it.
  for (int block = 1; block <= 8; ++block) {
    instance->process(0, 64);
    EXPECT_EQ(module.core().state().silentCount, 16 * block);
  }
  EXPECT_FALSE(instance->sleeping());
  instance->clearRequests();
  instance->process(0, 64);
  const uint32_t clock = 8 * 64;
  const std::vector<reference::Request> expected = {
      {HostOpcode::GetSampleClock, 0, 0, 0},
      {HostOpcode::SendPinStatus, BiquadCascadeModule::OutputPin, PinStatus::SingleChange, clock},
      {HostOpcode::ProcessFunctionChanged, 0, 0, 0},
      {HostOpcode::GetSampleClock, 0, 0, 0},
      {HostOpcode::SendPinStatus, BiquadCascadeModule::OutputPin, PinStatus::SingleChange, clock},
      {HostOpcode::RequestSleep, 0, 0, 0},
  };
  std::vector<reference::Request> made;
  for (const host::HostRequest& r : instance->requests()) {
    made.push_back({r.opcode, r.index, r.value, r.ptr});
  }
  EXPECT_TRUE(made == expected);
  EXPECT_EQ(instance->currentRoutine(), filterRoutines().watching);
  EXPECT_TRUE(instance->sleeping());
  EXPECT_FALSE(instance->process(0, 64)) << "the host keeps a sleeping module idle";
}

struct EmptyCallCase {
  int32_t count;
  bool toSleep;
  int32_t silentCount;  // relative to the limit
  bool switches;
};

TEST(FilterHost, TheEndOfBlockTestRunsForCountsOfZeroAndLess) {
  const EmptyCallCase cases[] = {
      {0, false, 1, true}, {-1, false, 1, true}, {-100, true, 1, true},
      {0, true, 1, true},  {0, false, 0, false}, {-5, true, 0, false},
  };
  for (const EmptyCallCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count << (c.toSleep ? ", to sleep" : ""));
    auto instance = openFilter(64);
    ASSERT_TRUE(instance);
    BiquadCascadeModule& module = moduleOf(*instance);
    if (c.toSleep) {
      instance->sendPinStatus(BiquadCascadeModule::InputPin, PinStatus::Static);
    } else {
      startFiltering(*instance);
    }
    module.core().setSilentCount(module.core().state().silenceLimit + c.silentCount);
    instance->fill(BiquadCascadeModule::OutputPin, 3.0f);
    instance->clearRequests();
    instance->process(4, c.count);
    EXPECT_EQ(countStatus(*instance, BiquadCascadeModule::OutputPin, PinStatus::SingleChange),
              c.switches ? (c.toSleep ? 2u : 1u) : 0u);
    EXPECT_EQ(instance->countRequests(HostOpcode::RequestSleep), c.switches && c.toSleep ? 1u : 0u);
    EXPECT_EQ(instance->currentRoutine(),
              c.switches
                  ? filterRoutines().watching
                  : (c.toSleep ? filterRoutines().filteringToSleep : filterRoutines().filtering));
    for (int32_t i = 0; i < 16; ++i) {
      EXPECT_EQ(instance->buffer(BiquadCascadeModule::OutputPin)[i], 3.0f);
    }
  }
}

// --- watching the input ---

TEST(FilterHost, RestartsAtTheTenthSampleFromClearedActiveStages) {
  auto instance = openFilter(64);
  ASSERT_TRUE(instance);
  BiquadCascadeModule& module = moduleOf(*instance);
  ASSERT_EQ(instance->currentRoutine(), filterRoutines().watching);
  ASSERT_EQ(module.core().state().stageCount, 2);
  StageState histories;
  for (int k = 0; k < kMaxStages; ++k) {
    histories.x1[k] = histories.x2[k] = 0.5;
    histories.y1[k] = histories.y2[k] = 0.25;
  }
  module.core().setStageState(histories);
  module.core().setSilentCount(7);
  float* input = instance->buffer(BiquadCascadeModule::InputPin);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> level(-1.0f, 1.0f);
  for (int32_t i = 0; i < 64; ++i) input[i] = i < 9 ? (i % 2 ? -0.0f : 0.0f) : level(rng);
  instance->fill(BiquadCascadeModule::CutoffPin, 300.0f);
  instance->fill(BiquadCascadeModule::QPin, 0.1f);
  instance->fill(BiquadCascadeModule::OutputPin, 9.0f);

  // The model filters samples 9 to 63 from cleared histories with the coefficients as they are.
  reference::Filter model(44100.0f, 64);
  std::vector<float> modelOutput(64);
  followHost(*instance, module, model.module, modelOutput.data());
  model.module.stageState = StageState{};
  model.module.silentCount = 0;
  model.filter(9, 55);

  instance->clearRequests();
  instance->process(0, 64);
  const float* output = instance->buffer(BiquadCascadeModule::OutputPin);
  for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(bitsOf(output[i]), 0u) << "sample " << i;
  expectSameSamples(output + 9, modelOutput.data() + 9, 55, "restart");
  EXPECT_EQ(instance->currentRoutine(), filterRoutines().filtering);
  EXPECT_EQ(module.core().state().silentCount, model.module.silentCount);
  EXPECT_EQ(instance->countRequests(HostOpcode::SendPinStatus), 0u);
  EXPECT_EQ(instance->countRequests(HostOpcode::ProcessFunctionChanged), 1u);
  for (int k = 2; k < kMaxStages; ++k) {
    EXPECT_EQ(module.core().state().stageState.x1[k], 0.5)
        << "inactive stage " << k << " untouched";
    EXPECT_EQ(module.core().state().stageState.y2[k], 0.25)
        << "inactive stage " << k << " untouched";
  }
}

TEST_P(PerKernel, WatchingFindsTheFirstNonZeroSampleAndReadsNothingPastTheBlock) {
  const int32_t count = 67;
  const int32_t start = 3;
  // A filter watching its input with this kernel, 40 silent samples counted already.
  auto openWatching = [this] {
    auto instance = openFilter(64);
    if (instance) {
      filter_test::coreOf(*instance).selectKernel(GetParam());
      filter_test::coreOf(*instance).setSilentCount(40);
    }
    return instance;
  };
  const float wakers[] = {1.0f, kNaN, 1e-45f, -kInfinity};
  const int32_t positions[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  15,
                               16, 17, 31, 32, 33, 40, 47, 63, 64, 66};
  for (float waker : wakers) {
    for (int32_t position : positions) {
      SCOPED_TRACE(::testing::Message() << waker << " at " << position);
      auto instance = openWatching();
      ASSERT_TRUE(instance);
      float* input = instance->buffer(BiquadCascadeModule::InputPin);
      for (int32_t i = 0; i < start + count + 8; ++i) input[i] = i % 3 ? 0.0f : -0.0f;
      input[start + position] = waker;
      input[start + count] = 1.0f;  // past the block
      instance->fill(BiquadCascadeModule::OutputPin, 5.0f);
      instance->process(start, count);
      const float* output = instance->buffer(BiquadCascadeModule::OutputPin);
      for (int32_t i = 0; i < position; ++i) ASSERT_EQ(bitsOf(output[start + i]), 0u) << i;
      EXPECT_NE(output[start + position], 5.0f);
      EXPECT_EQ(output[start + count], 5.0f);
      EXPECT_EQ(output[start - 1], 5.0f);
      EXPECT_EQ(instance->currentRoutine(), filterRoutines().filtering);
    }
  }
  // A block of zeros (either sign) only counts: the zero past its end does not wake it.
  for (int32_t zeros : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100}) {
    auto instance = openWatching();
    ASSERT_TRUE(instance);
    const BiquadCascadeModule& module = moduleOf(*instance);
    float* input = instance->buffer(BiquadCascadeModule::InputPin);
    for (int32_t i = 0; i < zeros; ++i) input[start + i] = i % 2 ? -0.0f : 0.0f;
    input[start + zeros] = 1.0f;
    instance->fill(BiquadCascadeModule::OutputPin, 5.0f);
    instance->clearRequests();
    instance->process(start, zeros);
    EXPECT_EQ(module.core().state().silentCount, 40 + zeros);
    EXPECT_EQ(instance->currentRoutine(), filterRoutines().watching);
    EXPECT_TRUE(instance->requests().empty()) << "nothing sent, the routine stays";
    const float* output = instance->buffer(BiquadCascadeModule::OutputPin);
    for (int32_t i = 0; i < zeros; ++i) ASSERT_EQ(bitsOf(output[start + i]), 0u);
    EXPECT_EQ(output[start + zeros], 5.0f);
  }
}

// --- status changes ---

struct StatusCase {
  int32_t pin;
  int32_t inputStatus;  // pin 0's status when the change arrives (for pin 0: the new status)
  enum Next { Watching, Filtering, ToSleep } next;
  bool controlsForgotten;  // lastCutoff and lastQ set to 0
  bool historiesCleared;   // all eight stages
};

const StatusCase kStatusCases[] = {
    {0, PinStatus::Streaming, StatusCase::Watching, false, false},
    {0, PinStatus::SingleChange, StatusCase::ToSleep, false, false},
    {0, PinStatus::Static, StatusCase::ToSleep, false, false},
    {1, PinStatus::Streaming, StatusCase::Filtering, false, false},
    {1, PinStatus::Static, StatusCase::ToSleep, false, false},
    {2, PinStatus::Streaming, StatusCase::Filtering, false, false},
    {2, PinStatus::Static, StatusCase::ToSleep, false, false},
    {3, PinStatus::Streaming, StatusCase::Watching, true, true},
    {3, PinStatus::Static, StatusCase::ToSleep, true, true},
    {4, PinStatus::Streaming, StatusCase::Watching, true, false},
    {4, PinStatus::Static, StatusCase::ToSleep, true, false},
    {5, PinStatus::Streaming, StatusCase::Watching, true, true},
    {5, PinStatus::Static, StatusCase::ToSleep, true, true},
    {6, PinStatus::Streaming, StatusCase::Watching, false, false},
    {6, PinStatus::Static, StatusCase::ToSleep, false, false},
    {7, PinStatus::Streaming, StatusCase::Watching, true, true},
    {7, PinStatus::Static, StatusCase::ToSleep, true, true},
};

TEST(FilterHost, StatusChangesFollowTheRoutineTable) {
  for (const StatusCase& c : kStatusCases) {
    for (bool fromFiltering : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "pin " << c.pin << ", input status " << c.inputStatus
                                        << (fromFiltering ? ", from filtering" : ""));
      auto instance = openFilter(64);
      ASSERT_TRUE(instance);
      BiquadCascadeModule& module = moduleOf(*instance);
      if (fromFiltering) startFiltering(*instance);
      if (c.pin != BiquadCascadeModule::InputPin) {
        instance->sendPinStatus(BiquadCascadeModule::InputPin, c.inputStatus);
      }
      StageState histories = module.core().state().stageState;
      for (int k = 0; k < kMaxStages; ++k) histories.y1[k] = 1.0 + k;
      module.core().setStageState(histories);
      module.core().setCachedControls(5.0f, 6.0f);
      const ProcessRoutine before = instance->currentRoutine();
      instance->clearRequests();

      instance->sendPinStatus(c.pin, c.pin == 0 ? c.inputStatus : PinStatus::Streaming);

      const ProcessRoutine expected = c.next == StatusCase::Watching ? filterRoutines().watching
                                      : c.next == StatusCase::Filtering
                                          ? filterRoutines().filtering
                                          : filterRoutines().filteringToSleep;
      EXPECT_EQ(instance->currentRoutine(), expected)
          << filter_test::routineName(instance->currentRoutine());
      ASSERT_GE(instance->requests().size(), 2u);
      EXPECT_EQ(instance->requests()[0].opcode, HostOpcode::GetSampleClock);
      EXPECT_EQ(instance->requests()[1].opcode, HostOpcode::SendPinStatus);
      EXPECT_EQ(instance->requests()[1].index, BiquadCascadeModule::OutputPin);
      EXPECT_EQ(instance->requests()[1].value, PinStatus::Streaming);
      EXPECT_EQ(instance->countRequests(HostOpcode::SendPinStatus), 1u);
      // Up to three selections, each told only when it changes the routine.
      ProcessRoutine current = before;
      size_t changes = 0;
      auto select = [&](ProcessRoutine next) {
        if (next != current) ++changes;
        current = next;
      };
      select(filterRoutines().watching);
      if (c.pin == 1 || c.pin == 2) select(filterRoutines().filtering);
      if (c.next == StatusCase::ToSleep) select(filterRoutines().filteringToSleep);
      EXPECT_EQ(instance->countRequests(HostOpcode::ProcessFunctionChanged), changes);

      EXPECT_EQ(module.core().state().lastCutoff, c.controlsForgotten ? 0.0f : 5.0f);
      EXPECT_EQ(module.core().state().lastQ, c.controlsForgotten ? 0.0f : 6.0f);
      for (int k = 0; k < kMaxStages; ++k) {
        EXPECT_EQ(module.core().state().stageState.y1[k], c.historiesCleared ? 0.0 : 1.0 + k)
            << "stage " << k;
      }
    }
  }
}

TEST(FilterHost, ASingleChangeOfTheInputIsPassedOnAsStreamingAndReadsStaticAfterwards) {
  auto instance = openFilter(64);
  ASSERT_TRUE(instance);
  instance->sendPinStatus(BiquadCascadeModule::InputPin, PinStatus::SingleChange);
  EXPECT_EQ(instance->reportedStatus(BiquadCascadeModule::OutputPin), PinStatus::Streaming);
  EXPECT_EQ(instance->currentRoutine(), filterRoutines().filteringToSleep);
  // Pin 0 now reads Static: a cutoff change leaves the sleeping routine in place.
  instance->sendPinStatus(BiquadCascadeModule::CutoffPin, PinStatus::Streaming);
  EXPECT_EQ(instance->currentRoutine(), filterRoutines().filteringToSleep);
}

struct StageCountCase {
  int16_t filterStages;
  int16_t stageCount;
};

// "Filter Stages" lists eight items, 0 to 7. Larger values are limited to the eight stages that
// have histories; values giving a count of zero or less run no stage.
const StageCountCase kStageCountCases[] = {
    {0, 1}, {1, 2}, {3, 4}, {7, 8}, {8, 8}, {100, 8}, {32767, -32768}, {-1, 0}, {-5, -4},
};

TEST(FilterHost, FilterStagesSetsTheStageCountAndLimitsItToEight) {
  for (const StageCountCase& c : kStageCountCases) {
    SCOPED_TRACE(::testing::Message() << "filterStages " << c.filterStages);
    auto instance = openFilter(64);
    ASSERT_TRUE(instance);
    BiquadCascadeModule& module = moduleOf(*instance);
    startFiltering(*instance);
    instance->setListValue(BiquadCascadeModule::FilterStagesPin, c.filterStages);
    instance->sendPinStatus(BiquadCascadeModule::FilterStagesPin, PinStatus::Streaming);
    EXPECT_EQ(module.core().state().stageCount, c.stageCount);

    // Run a block and compare with the model at that stage count.
    std::mt19937 rng(c.filterStages & 0xFF);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    float* input = instance->buffer(BiquadCascadeModule::InputPin);
    for (int32_t i = 0; i < 64; ++i) input[i] = level(rng);
    instance->fill(BiquadCascadeModule::CutoffPin, 500.0f);
    instance->fill(BiquadCascadeModule::QPin, 0.2f);
    reference::Filter model(44100.0f, 64);
    std::vector<float> modelOutput(64);
    followHost(*instance, module, model.module, modelOutput.data());
    instance->process(0, 64);
    model.filter(0, 64);
    expectSameSamples(instance->buffer(BiquadCascadeModule::OutputPin), modelOutput.data(), 64,
                      "stage count");
    if (c.stageCount <= 0) {
      // No stage: the output is the input times the factor.
      const float* output = instance->buffer(BiquadCascadeModule::OutputPin);
      EXPECT_EQ(output[5], reference::outputConversion(input[5], module.core().state().gainFactor));
    }
  }
}

TEST_P(PerKernel, AStageCountAboveEightRunsEightStagesAndTouchesNothingBeyond) {
  DirectFilter direct(GetParam());
  fillNoise(direct.input, 5);
  for (int32_t i = 0; i < 256; ++i) {
    direct.cutoff[i] = 800.0f;
    direct.q[i] = 0.1f;
  }
  direct.run(0, 4);  // design the coefficients
  direct.core.setStageCount(20);
  const double b0 = direct.core.state().b0;
  const double radiansPerHz = direct.core.state().radiansPerHz;
  ModelOf model(direct);
  model.model.module.stageCount = 8;
  direct.run(4, 203);
  model.model.filter(4, 203);
  expectSameSamples(direct.output.data() + 4, model.output.data() + 4, 203, "limited");
  EXPECT_EQ(direct.core.state().b0, b0);
  EXPECT_EQ(direct.core.state().radiansPerHz, radiansPerHz);
  EXPECT_EQ(direct.core.state().stageCount, 20);
}

struct ForgottenControlsCase {
  float cutoff;
  float q;
  bool recomputes;
};

TEST(FilterHost, AfterAGainCompensationChangeZeroControlsDoNotRecompute) {
  const ForgottenControlsCase cases[] = {
      {0.0f, 0.0f, false}, {-0.0f, 0.0f, false}, {0.0f, 0.1f, true}, {100.0f, 0.0f, true}};
  for (const ForgottenControlsCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "controls " << c.cutoff << ", " << c.q);
    auto instance = openFilter(64);
    ASSERT_TRUE(instance);
    BiquadCascadeModule& module = moduleOf(*instance);
    startFiltering(*instance);
    instance->fill(BiquadCascadeModule::InputPin, 0.5f);
    instance->fill(BiquadCascadeModule::CutoffPin, 100.0f);
    instance->fill(BiquadCascadeModule::QPin, 0.07f);
    instance->process(0, 64);
    const double b0 = module.core().state().b0;
    ASSERT_NE(b0, 0.0);
    ASSERT_EQ(module.core().state().gainFactor, 1.0);

    instance->setListValue(BiquadCascadeModule::GainCompensationPin, 1);
    instance->sendPinStatus(BiquadCascadeModule::GainCompensationPin, PinStatus::Streaming);
    EXPECT_EQ(module.core().state().lastCutoff, 0.0f);
    EXPECT_EQ(module.core().state().b0, b0) << "the change alone recomputes nothing";
    instance->fill(BiquadCascadeModule::CutoffPin, c.cutoff);
    instance->fill(BiquadCascadeModule::QPin, c.q);
    instance->process(0, 64);
    if (c.recomputes) {
      EXPECT_NE(module.core().state().gainFactor, 1.0);
      EXPECT_NE(module.core().state().b0, b0);
    } else {
      EXPECT_EQ(module.core().state().gainFactor, 1.0);
      EXPECT_EQ(module.core().state().b0, b0);
    }
  }
}

TEST(FilterHost, ANaNControlIsRecomputedAtEveryLook) {
  auto instance = openFilter(64);
  ASSERT_TRUE(instance);
  BiquadCascadeModule& module = moduleOf(*instance);
  startFiltering(*instance);
  instance->fill(BiquadCascadeModule::InputPin, 0.5f);
  instance->fill(BiquadCascadeModule::CutoffPin, kNaN);
  instance->fill(BiquadCascadeModule::QPin, 0.07f);
  instance->process(0, 8);
  EXPECT_TRUE(std::isnan(module.core().state().lastCutoff));
  module.core().setGainFactor(7.0);  // a recomputation sets it back to 1 (compensation is off)
  instance->process(8, 4);
  EXPECT_EQ(module.core().state().gainFactor, 1.0);
  module.core().setGainFactor(7.0);
  instance->fill(BiquadCascadeModule::CutoffPin, 100.0f);
  instance->process(12, 4);
  EXPECT_EQ(module.core().state().gainFactor, 1.0);
  module.core().setGainFactor(7.0);
  instance->process(16, 4);
  EXPECT_EQ(module.core().state().gainFactor, 7.0) << "an equal look recomputes nothing";
}

// --- the output conversion ---

struct ConversionCase {
  float input;
  double gain;
  float output;
};

TEST_P(PerKernel, OutputsAreRoundedProductsWithTinyValuesFlushedToPositiveZero) {
  const ConversionCase cases[] = {
      {1.0f, 1.0, 1.0f},
      {3.0f, 0.5, 1.5f},
      {1.5e-38f, 1.0, 1.5e-38f},                         // smallest normals stay
      {1.5e-38f, 0.5, 0.0f},                             // a subnormal product is flushed
      {1e-40f, 1.0, 0.0f},                               // a subnormal input too
      {-1e-40f, 1.0, 0.0f},                              // of either sign
      {-0.0f, 1.0, 0.0f},                                // negative zero leaves as +0.0
      {-2.0f, 1e-50, 0.0f},                              // a product rounding to -0.0 as well
      {1.0f, 1.0 + 0x1p-24, 1.0f},                       // the double product rounds to even...
      {1.0f, 1.0 + 0x1p-24 + 0x1p-40, 1.0f + 0x1p-23f},  // ...or up, never the factor first
      {1e30f, 1e20, kInfinity},
      {-kInfinity, 1.0, -kInfinity},
  };
  for (int16_t stages : {1, 2, 3, 8}) {
    for (int32_t count : {4, 3}) {  // a group and single samples
      for (const ConversionCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.input << " times " << c.gain << ", " << stages
                                          << " stages, count " << count);
        DirectFilter direct(GetParam());
        direct.passThrough(stages);
        direct.core.setGainFactor(c.gain);
        for (int32_t i = 0; i < count; ++i) direct.input[i] = i == count - 1 ? c.input : 0.25f;
        direct.run(0, count);
        EXPECT_EQ(bitsOf(direct.output[count - 1]), bitsOf(c.output)) << direct.output[count - 1];
      }
    }
  }
}

// The kernel table: rows in id order (kernelSet takes an id to its row and kernelId a row back
// to its id, so a set listed twice fails), every entry filled, names apart, and a processor that
// runs a kernel runs every narrower one.
TEST(KernelTable, RowsInIdOrderCompleteAndNarrowestFirst) {
  std::set<std::string> names;
  bool narrowerRun = true;
  for (size_t i = 0; i < std::size(cascade::kKernelTable); ++i) {
    const cascade::KernelSet* row = cascade::kKernelTable[i];
    ASSERT_NE(row, nullptr);
    SCOPED_TRACE(row->name);
    const auto id = static_cast<KernelId>(i);
    EXPECT_EQ(cascade::kernelId(*row), id) << "the set has an earlier row too";
    EXPECT_EQ(&cascade::kernelSet(id), row);
    EXPECT_TRUE(names.insert(row->name).second) << "a second row of that name";
    ASSERT_NE(row->available, nullptr);
    EXPECT_NE(row->runGroups, nullptr);
    EXPECT_NE(row->passLongSilence, nullptr);
    const bool runs = row->available();
    EXPECT_TRUE(!runs || narrowerRun) << "runs where a narrower kernel does not";
    EXPECT_EQ(runs, id <= cascade::widestKernel());
    narrowerRun = narrowerRun && runs;
  }
  EXPECT_TRUE(cascade::kKernelTable[0]->available()) << "the scalar kernel runs everywhere";
  EXPECT_LE(cascade::preferredKernel(), cascade::widestKernel());
}

INSTANTIATE_TEST_SUITE_P(Kernels, PerKernel, ::testing::ValuesIn(filter_test::allKernels()),
                         filter_test::kernelCaseName);

// --- hosts that leave things out ---

TEST(FilterHost, FewerPinsOrNoCallbackNeverCrash) {
  struct MissingCase {
    int32_t pinCount;
    bool withCallback;
  };
  const MissingCase cases[] = {{0, true}, {1, true}, {3, true}, {6, true}, {7, true}, {8, false}};
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.pinCount << " pins" << (c.withCallback ? "" : ", no callback"));
    host::InstanceOptions options;
    options.pinCount = c.pinCount;
    options.withCallback = c.withCallback;
    auto instance = openFilter(64, 44100.0f, options);
    ASSERT_TRUE(instance);
    BiquadCascadeModule& module = moduleOf(*instance);
    for (int32_t pin = 0; pin < c.pinCount; ++pin) {
      if (instance->buffer(pin) != nullptr) instance->fill(pin, pin == 0 ? 0.5f : 100.0f);
    }
    for (int32_t pin = 0; pin < c.pinCount; ++pin)
      instance->sendPinStatus(pin, PinStatus::Streaming);
    for (int block = 0; block < 3; ++block) instance->process(0, 64);
    module.core().setSilentCount(module.core().state().silenceLimit +
                                 1);  // the silence reports, with pin 6 missing
    instance->process(0, 64);
    instance->sendPinStatus(0, PinStatus::Static);
    instance->process(0, 64);
    if (c.pinCount < 7) {
      EXPECT_EQ(instance->countRequests(HostOpcode::SendPinStatus), 0u)
          << "no output pin to report on";
    }
    // Where the host wired all four streams, the module filtered the input.
    if (module.inputBuffer != nullptr && module.cutoffBuffer != nullptr &&
        module.qBuffer != nullptr && module.outputBuffer != nullptr) {
      EXPECT_NE(module.outputBuffer[10], 0.0f);
    }
  }
}

TEST_P(PerKernel, NullBuffersProcessNothing) {
  for (int missing = 0; missing < 4; ++missing) {
    auto instance = openFilter(64);
    ASSERT_TRUE(instance);
    BiquadCascadeModule& module = moduleOf(*instance);
    module.core().selectKernel(GetParam());
    std::vector<float> noise(static_cast<size_t>(instance->bufferCapacity()));
    fillNoise(noise, 1);
    std::copy(noise.begin(), noise.end(), instance->buffer(BiquadCascadeModule::InputPin));
    instance->fill(BiquadCascadeModule::OutputPin, 2.0f);
    float** buffers[] = {&module.inputBuffer, &module.cutoffBuffer, &module.qBuffer,
                         &module.outputBuffer};
    *buffers[missing] = nullptr;
    BiquadCascadeModule::processFiltering(&module, 0, 64);
    BiquadCascadeModule::processWatchingInput(&module, 0, 64);
    BiquadCascadeModule::processFilteringToSleep(&module, 0, 64);
    const float* output = instance->buffer(BiquadCascadeModule::OutputPin);
    for (int32_t i = 0; i < instance->bufferCapacity(); ++i) ASSERT_EQ(output[i], 2.0f) << i;
    EXPECT_EQ(module.core().state().silentCount, 0);
    EXPECT_EQ(module.core().state().controlPhase, 0);
  }
}

// --- the audio path's manners ---

TEST(FilterHost, ProcessingAllocatesNothingAndLeavesTheFloatingPointStateAlone) {
  auto instance = openFilter(256);
  ASSERT_TRUE(instance);
  startFiltering(*instance);
  float* input = instance->buffer(BiquadCascadeModule::InputPin);
  float* cutoff = instance->buffer(BiquadCascadeModule::CutoffPin);
  for (int32_t i = 0; i < instance->bufferCapacity(); ++i) {
    input[i] = i < 3000 ? std::sin(0.01f * static_cast<float>(i)) : 0.0f;
    cutoff[i] = 100.0f + static_cast<float>(i % 1000);
  }
  instance->fill(BiquadCascadeModule::QPin, 0.1f);
  for (int16_t stages : {0, 7}) {
    instance->setListValue(BiquadCascadeModule::FilterStagesPin, stages);
    instance->sendPinStatus(BiquadCascadeModule::FilterStagesPin, PinStatus::Streaming);
    instance->sendPinStatus(BiquadCascadeModule::CutoffPin, PinStatus::Streaming);
    const host::FpControlState before = host::readFpControlState();
    host::AllocationScope scope;
    for (int32_t start = 0; start + 257 <= instance->bufferCapacity(); start += 257) {
      instance->process(start, 257);
    }
    EXPECT_EQ(scope.allocations(), 0);
    EXPECT_TRUE(host::sameControls(host::readFpControlState(), before));
    EXPECT_EQ(instance->currentRoutine(), filterRoutines().watching) << "the silence was found";
  }
  EXPECT_TRUE(instance->guardsIntact());
}

}  // namespace

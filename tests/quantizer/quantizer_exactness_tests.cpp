// pw:Quantizer's arithmetic, bit for bit: a table of hand-worked cases, a randomized comparison
// with the plain scalar definition through the stand-in host and for every kernel set directly,
// and independence from the caller's floating-point control state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <thread>
#include <vector>

#include "host/fp_state.h"
#include "modules/step_quantizer/quantizer_kernels.h"
#include "tests/quantizer/quantizer_test_support.h"

namespace quantizer_test {
namespace {

// Instrumented builds run the randomized comparisons on fewer samples; the release build covers
// many millions.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kHostSamplesPerResolution = 1 << 20;
constexpr int64_t kKernelSamplesPerRoutine = 1 << 18;
#else
constexpr int64_t kHostSamplesPerResolution = 8 << 20;
constexpr int64_t kKernelSamplesPerRoutine = 1 << 20;
#endif

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A streaming instance reading the step per sample (resolution 0) or per block (resolution 1).
std::unique_ptr<host::HostInstance> streamingQuantizer(int16_t resolution,
                                                       int32_t capacity = 8192) {
  host::InstanceOptions options;
  options.bufferCapacity = capacity;
  auto instance = makeQuantizer(options);
  if (!instance) return instance;
  instance->open();
  instance->setListValue(Resolution, resolution);
  instance->sendPinStatus(SignalIn, PinStatus::Streaming);
  return instance;
}

// Calls the current routine directly, as the host does, whether or not it asked for sleep.
void runBlock(host::HostInstance& instance, int32_t startOffset, int32_t sampleCount) {
  HostModuleRecord* record = instance.record();
  record->processFunction(record->object, startOffset, sampleCount);
}

// --- hand-worked cases ---------------------------------------------------------------------------

struct ExactCase {
  const char* what;
  float sample;
  float step;
  uint32_t expectedBits;
  bool expectNaN;
};

const ExactCase kExactCases[] = {
    {"tie 2.5 to even", 2.5f, 1.0f, 0x40000000, false},
    {"tie 3.5 to even", 3.5f, 1.0f, 0x40800000, false},
    {"tie -2.5 to even", -2.5f, 1.0f, 0xC0000000, false},
    {"tie 0.5 to zero", 0.5f, 1.0f, 0x00000000, false},
    {"tie -0.5 to positive zero", -0.5f, 1.0f, 0x00000000, false},
    {"negative zero to positive zero", -0.0f, 1.0f, 0x00000000, false},
    {"step 0.5, 0.25", 0.25f, 0.5f, 0x00000000, false},
    {"step 0.5, 0.75", 0.75f, 0.5f, 0x3F800000, false},
    {"step 0.5, 0.3", 0.3f, 0.5f, 0x3F000000, false},
    // 1/0.1f rounds to 10; 0.35f*10 = 3.49999994 rounds to the float 3.5, then to 4.
    {"step 0.1, 0.35", 0.35f, 0.1f, 0x3ECCCCCD, false},
    {"step 0.1, 0.25", 0.25f, 0.1f, 0x3E4CCCCD, false},
    {"step 0.35, 1.0", 1.0f, 0.35f, 0x3F866666, false},
    {"zero step, 0.123", 0.123f, 0.0f, 0x3DFBE76C, false},
    {"negative zero step, 0.123", 0.123f, -0.0f, 0x3DFBE76C, false},
    {"negative step, 0.123", 0.123f, -1.0f, 0x3DFBE76C, false},
    {"NaN step, 0.123", 0.123f, kNaN, 0x3DFBE76C, false},
    {"zero step, 2.0", 2.0f, 0.0f, 0x40000000, false},
    {"zero step, 2.2 out of range", 2.2f, 0.0f, 0xC009705F, false},
    {"negative step, -3.0 out of range", -3.0f, -5.0f, 0xC009705F, false},
    {"NaN step, 2.2 out of range", 2.2f, kNaN, 0xC009705F, false},
    {"NaN sample", kNaN, 1.0f, 0xCF000000, false},
    {"infinite sample", kInfinity, 1.0f, 0xCF000000, false},
    {"negative infinite sample", -kInfinity, 1.0f, 0xCF000000, false},
    {"2^31 is out of range", 2147483648.0f, 1.0f, 0xCF000000, false},
    {"-2^31 is in range", -2147483648.0f, 1.0f, 0xCF000000, false},
    {"largest float below 2^31", 2147483520.0f, 1.0f, 0x4EFFFFFF, false},
    // The reciprocal overflows: every sample converts to -2^31, times the step.
    {"step 2^-128, zero", 0.0f, 0x1p-128f, 0x8F000000, false},
    {"step 2^-128, one", 1.0f, 0x1p-128f, 0x8F000000, false},
    {"step 2^-130, zero", 0.0f, 0x1p-130f, 0x8E000000, false},
    {"step 2^-127 still has a reciprocal", 0.0f, 0x1p-127f, 0x00000000, false},
    {"subnormal step, subnormal result", 0x1p-127f, 0x1p-127f, 0x00400000, false},
    {"subnormal sample, step 1", 0x1p-140f, 1.0f, 0x00000000, false},
    // An infinite step has a reciprocal of zero: 0 * infinity.
    {"infinite step, one", 1.0f, kInfinity, 0, true},
    {"infinite step, zero", 0.0f, kInfinity, 0, true},
    {"infinite step, infinite sample", kInfinity, kInfinity, 0xFF800000, false},
};

class ExactCases : public ::testing::TestWithParam<int16_t> {};

TEST_P(ExactCases, GiveTheWorkedResults) {
  auto instance = streamingQuantizer(GetParam());
  ASSERT_NE(instance, nullptr);
  float* input = instance->buffer(SignalIn);
  float* steps = instance->buffer(StepSize);
  float* output = instance->buffer(SignalOut);
  // Blocks long enough for the vector loops and short ones that leave only the scalar tail, at
  // an odd offset so no access is aligned.
  for (const int32_t count : {45, 3}) {
    for (const ExactCase& c : kExactCases) {
      constexpr int32_t kStart = 5;
      std::fill(input + kStart, input + kStart + count, c.sample);
      std::fill(steps + kStart, steps + kStart + count, c.step);
      runBlock(*instance, kStart, count);
      for (int32_t k = kStart; k < kStart + count; ++k) {
        if (c.expectNaN) {
          ASSERT_TRUE(std::isnan(output[k])) << c.what << " at " << k << " of " << count;
        } else {
          ASSERT_EQ(bitsOf(output[k]), c.expectedBits)
              << c.what << ": got " << output[k] << " at " << k << " of " << count;
        }
      }
      // The scalar definition the randomized tests compare against agrees with the table too.
      const float reference = referenceQuantize(c.sample, c.step);
      if (c.expectNaN) {
        EXPECT_TRUE(std::isnan(reference)) << c.what;
      } else {
        EXPECT_EQ(bitsOf(reference), c.expectedBits) << c.what;
      }
    }
  }
  EXPECT_TRUE(instance->guardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Resolutions, ExactCases, ::testing::Values<int16_t>(0, 1),
                         [](const ::testing::TestParamInfo<int16_t>& info) {
                           return std::string(info.param == 0 ? "StepPerSample" : "StepPerBlock");
                         });

TEST(MinimumStep, ReciprocalIsExactlyOneBillion) {
  EXPECT_EQ(floatOf(kMinimumStepBits), 9.99999972e-10f);
  EXPECT_EQ(referenceReciprocal(0.0f), 1.0e9f);
  EXPECT_EQ(referenceReciprocal(0.1f), 10.0f);
}

// --- randomized comparison with the scalar definition --------------------------------------------

struct Mismatch {
  float sample;
  float step;
  float got;
  float expected;
};

std::string describe(const Mismatch& m) {
  char text[200];
  std::snprintf(text, sizeof text, "sample %a step %a: got %a (0x%08X), expected %a (0x%08X)",
                static_cast<double>(m.sample), static_cast<double>(m.step),
                static_cast<double>(m.got), bitsOf(m.got), static_cast<double>(m.expected),
                bitsOf(m.expected));
  return text;
}

// Compares one block's output with the definition; records the first few differences.
int64_t compareBlock(const float* input, const float* steps, const float* output, int32_t count,
                     bool stepPerBlock, std::vector<Mismatch>* firstMismatches) {
  int64_t mismatches = 0;
  for (int32_t k = 0; k < count; ++k) {
    const float step = stepPerBlock ? steps[0] : steps[k];
    const float expected = referenceQuantize(input[k], step);
    if (bitsOf(output[k]) != bitsOf(expected)) {
      if (++mismatches <= 5) firstMismatches->push_back({input[k], step, output[k], expected});
    }
  }
  return mismatches;
}

// Mostly short blocks, so per-block steps vary often, with long ones for the vector loops.
int32_t randomBlockLength(Random& random, int32_t capacity) {
  return random.below(2) ? random.between(1, 64) : random.between(1, capacity);
}

class RandomizedThroughHost : public ::testing::TestWithParam<int16_t> {};

TEST_P(RandomizedThroughHost, MatchesTheScalarDefinitionBitForBit) {
  const bool stepPerBlock = GetParam() != 0;
  constexpr int32_t kCapacity = 4096;
  auto instance = streamingQuantizer(GetParam(), kCapacity);
  ASSERT_NE(instance, nullptr);
  float* input = instance->buffer(SignalIn);
  float* steps = instance->buffer(StepSize);
  float* output = instance->buffer(SignalOut);
  Random random(stepPerBlock ? 0x5EED0001 : 0x5EED0002);
  int64_t samples = 0;
  int64_t mismatches = 0;
  std::vector<Mismatch> first;
  float blockStep = 1.0f;
  while (samples < scaledCount(kHostSamplesPerResolution)) {
    const int32_t count = randomBlockLength(random, kCapacity);
    const int32_t start = random.between(0, kCapacity - count);
    // Per block the step often stays as it was, which the module need not divide for again.
    if (random.below(3) != 0) blockStep = randomStep(random);
    for (int32_t k = start; k < start + count; ++k) {
      // In per-block mode only steps[start] may matter; the others vary to prove it.
      const float step = randomStep(random);
      steps[k] = stepPerBlock && k == start ? blockStep : step;
      input[k] = randomSample(random, stepPerBlock ? blockStep : step);
    }
    runBlock(*instance, start, count);
    mismatches +=
        compareBlock(input + start, steps + start, output + start, count, stepPerBlock, &first);
    samples += count;
  }
  for (const Mismatch& m : first) ADD_FAILURE() << describe(m);
  EXPECT_EQ(mismatches, 0) << "of " << samples << " samples";
  EXPECT_TRUE(instance->guardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Resolutions, RandomizedThroughHost, ::testing::Values<int16_t>(0, 1),
                         [](const ::testing::TestParamInfo<int16_t>& info) {
                           return std::string(info.param == 0 ? "StepPerSample" : "StepPerBlock");
                         });

// Every kernel set this processor can run, whichever the library picked.
std::vector<const quantizer::KernelSet*> runnableKernelSets() {
  std::vector<const quantizer::KernelSet*> sets{&quantizer::kSse2Kernels};
  if (quantizer::processorHasAvx2()) sets.push_back(&quantizer::kAvx2Kernels);
  return sets;
}

TEST(Kernels, TheLibraryPicksTheWidestTheProcessorRuns) {
  const quantizer::KernelSet* widest = runnableKernelSets().back();
  EXPECT_EQ(&quantizer::bestKernels(), widest);
  std::printf("[ note     ] kernel sets tested here:");
  for (const quantizer::KernelSet* set : runnableKernelSets()) std::printf(" %s", set->name);
  std::printf("; the library uses %s\n", quantizer::bestKernels().name);
}

// What the module keeps between blocks: the last reciprocal and the bits of its step, starting as
// those of a step of 1.
struct Cache {
  float reciprocal = 1.0f;
  uint32_t stepBits = 0x3F800000;
};

TEST(Kernels, EverySetMatchesTheScalarDefinitionBitForBitInPlaceAndApart) {
  constexpr int32_t kLongest = 300;
  // Room to start each buffer at any of 16 float offsets, so every alignment of the vectors (and
  // every length of an aligning first vector) appears.
  constexpr int32_t kRoom = kLongest + 16;
  std::vector<float> inputRoom(kRoom), stepRoom(kRoom), outputRoom(kRoom), inPlaceRoom(kRoom);
  for (const quantizer::KernelSet* set : runnableKernelSets()) {
    SCOPED_TRACE(set->name);
    Random random(0xC0FFEE);
    int64_t mismatches = 0;
    int64_t cacheMismatches = 0;
    std::vector<Mismatch> first;
    for (const bool stepPerBlock : {false, true}) {
      Cache apart;
      Cache shared;
      float blockStep = 1.0f;
      int64_t samples = 0;
      while (samples < scaledCount(kKernelSamplesPerRoutine)) {
        // Every length from 1 up appears, so each tail of each loop runs.
        const int32_t count = random.between(1, kLongest);
        float* input = inputRoom.data() + random.below(16);
        float* steps = stepRoom.data() + random.below(16);
        float* output = outputRoom.data() + random.below(16);
        float* inPlace = inPlaceRoom.data() + random.below(16);
        // A block step that stays as it was exercises the cache.
        if (random.below(3) != 0) blockStep = randomStep(random);
        for (int32_t k = 0; k < count; ++k) {
          steps[k] = stepPerBlock && k == 0 ? blockStep : randomStep(random);
          input[k] = randomSample(random, stepPerBlock ? blockStep : steps[k]);
        }
        std::copy(input, input + count, inPlace);
        if (stepPerBlock) {
          set->blockStep(input, steps, output, count, &apart.reciprocal, &apart.stepBits);
          set->blockStep(inPlace, steps, inPlace, count, &shared.reciprocal, &shared.stepBits);
        } else {
          set->sampleSteps(input, steps, output, count, &apart.reciprocal, &apart.stepBits);
          set->sampleSteps(inPlace, steps, inPlace, count, &shared.reciprocal, &shared.stepBits);
        }
        mismatches += compareBlock(input, steps, output, count, stepPerBlock, &first);
        mismatches += compareBlock(input, steps, inPlace, count, stepPerBlock, &first);
        // Per block the cache holds the one step's reciprocal; per sample the last sample's.
        const float lastStep = steps[stepPerBlock ? 0 : count - 1];
        for (const Cache* cache : {&apart, &shared}) {
          if (bitsOf(cache->reciprocal) != bitsOf(referenceReciprocal(lastStep)) ||
              cache->stepBits != bitsOf(lastStep)) {
            ++cacheMismatches;
          }
        }
        samples += count;
      }
    }
    for (const Mismatch& m : first) ADD_FAILURE() << describe(m);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(cacheMismatches, 0);
  }
}

// --- the caller's floating-point control state
// -----------------------------------------------------

struct FpStateCase {
  const char* what;
  uint32_t mxcsr;
  uint16_t x87ControlWord;
};

constexpr uint16_t kDefaultX87 = 0x037F;
const FpStateCase kFpStates[] = {
    {"default control, no flags raised yet", kDefaultMxcsr, kDefaultX87},
    {"default control, every flag raised", kDefaultMxcsr | kMxcsrExceptionFlags, kDefaultX87},
    {"round toward zero", kDefaultMxcsr | kMxcsrRoundTowardZero, kDefaultX87},
    {"round up, flush-to-zero, denormals-are-zero",
     kDefaultMxcsr | kMxcsrRoundUp | kMxcsrFlushToZero | kMxcsrDenormalsAreZero, kDefaultX87},
    {"round down, denormals-are-zero, x87 toward zero in single precision",
     kDefaultMxcsr | kMxcsrRoundDown | kMxcsrDenormalsAreZero, 0x0C7F},
    {"every SSE exception unmasked (a masked loop raises none of them as traps)", 0x0000,
     kDefaultX87},
    {"flush-to-zero only, x87 rounding up", kDefaultMxcsr | kMxcsrFlushToZero, 0x087F},
};

void PrintTo(const FpStateCase& c, std::ostream* os) { *os << c.what; }

class CallerFpState : public ::testing::TestWithParam<FpStateCase> {};

TEST_P(CallerFpState, ChangesNoResultAndIsGivenBackExactly) {
  const FpStateCase& state = GetParam();
  constexpr int32_t kCount = 4096;
  for (const int16_t resolution : {int16_t{0}, int16_t{1}}) {
    SCOPED_TRACE(resolution == 0 ? "step per sample" : "step per block");
    auto instance = streamingQuantizer(resolution, kCount);
    ASSERT_NE(instance, nullptr);
    float* input = instance->buffer(SignalIn);
    float* steps = instance->buffer(StepSize);
    float* output = instance->buffer(SignalOut);
    // Steps and samples where rounding mode, flush-to-zero and denormals-are-zero would show:
    // ties, subnormal samples and steps, NaNs for the invalid-operation trap.
    Random random(0xF00D + static_cast<uint64_t>(resolution));
    // The per-block step is subnormal with a finite reciprocal, so results can be subnormal too.
    steps[0] = 0x1p-127f;
    for (int32_t k = 0; k < kCount; ++k) {
      if (k > 0) steps[k] = randomStep(random);
      input[k] = randomSample(random, resolution != 0 ? steps[0] : steps[k]);
    }
    host::FpControlState before{state.mxcsr, state.x87ControlWord};
    host::FpControlState after{};
    // A host thread of its own, so the unusual state cannot leak into the test's thread.
    std::thread hostThread([&] {
      const host::FpControlState original = host::readFpControlState();
      host::writeFpControlState(before);
      runBlock(*instance, 0, kCount);
      after = host::readFpControlState();
      host::writeFpControlState(original);
    });
    hostThread.join();
    EXPECT_EQ(after.mxcsr, before.mxcsr) << state.what;
    EXPECT_EQ(after.x87ControlWord, before.x87ControlWord) << state.what;
    std::vector<Mismatch> first;
    const int64_t mismatches = compareBlock(input, steps, output, kCount, resolution != 0, &first);
    for (const Mismatch& m : first) ADD_FAILURE() << describe(m);
    EXPECT_EQ(mismatches, 0) << state.what;
  }
}

INSTANTIATE_TEST_SUITE_P(States, CallerFpState, ::testing::ValuesIn(kFpStates));

}  // namespace
}  // namespace quantizer_test

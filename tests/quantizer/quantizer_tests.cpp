// pw:Quantizer's behaviour through the stand-in host: identity, pins, open, the routine chosen on
// each status change, status pass-through, the countdown to sleep, the block-rate step, empty
// blocks, missing buffers and allocation-free processing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/allocation_tracker.h"
#include "tests/quantizer/quantizer_test_support.h"

namespace quantizer_test {
namespace {

constexpr uint32_t kSentinelBits = 0x7F8ABCDE;  // a NaN no routine can produce

// Writes the sentinel's exact bits into each of the first count floats; a zero or negative count
// writes nothing.
void fillSentinel(float* samples, int32_t count) {
  for (int32_t k = 0; k < count; ++k) samples[k] = floatOf(kSentinelBits);
}

// True only when each of the first count floats still holds the sentinel's bits, and true for a
// count of zero or less. Bits are compared because a NaN never compares equal as a float.
bool allSentinel(const float* samples, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    if (bitsOf(samples[k]) != kSentinelBits) return false;
  }
  return true;
}

// Calls whichever routine the module last installed through the record, bypassing the host's own
// process path, so a routine that has asked for sleep still runs.
void runBlock(host::HostInstance& instance, int32_t startOffset, int32_t sampleCount) {
  HostModuleRecord* record = instance.record();
  record->processFunction(record->object, startOffset, sampleCount);
}

// --- identity and pins ---------------------------------------------------------------------------

TEST(QuantizerIdentity, TextsAndMagic) {
  // Zero-initialised so that only what the library writes shows up; index 0 must be accepted with
  // a return of 1.
  ModuleProperties properties{};
  ASSERT_EQ(quantizerLibrary().getModuleProperties(0, &properties), 1);
  EXPECT_STREQ(properties.identifier, "pw:Quantizer");
  EXPECT_STREQ(properties.displayName, "Pellwick Quantizer");
  EXPECT_EQ(properties.interfaceVersion, 2230);
  // A title line, an empty line, then two credit lines with no line feed after the last.
  const std::string about = properties.aboutText;
  const std::string title = "Pellwick Quantizer v1.1\n\n";
  // compare gives 0 only when the about text begins with the whole title, including both line
  // feeds.
  ASSERT_EQ(about.compare(0, title.size(), title), 0) << about;
  const std::string credits = about.substr(title.size());
  // The credits must hold exactly one line feed, neither first nor last, which leaves two
  // non-empty lines.
  const size_t lineFeed = credits.find('\n');
  ASSERT_NE(lineFeed, std::string::npos) << about;
  EXPECT_GT(lineFeed, 0u);
  EXPECT_EQ(credits.find('\n', lineFeed + 1), std::string::npos) << about;
  EXPECT_GT(credits.size(), lineFeed + 1) << about;

  auto instance = makeQuantizer();
  ASSERT_NE(instance, nullptr);
  // The record's magic word must equal this fixed value exactly.
  EXPECT_EQ(instance->record()->magic, 0x74F33BF0u);
}

struct PinCase {
  int32_t index;
  const char* name;
  int32_t direction;
  int32_t datatype;
  const char* defaultText;  // null: the word stays as the caller gave it
  // Null here, as for defaultText, means the field must keep the caller's pattern.
  const char* rangeText;
};

// Listed in pin-index order. Only the Resolution list pin gives a range text, its comma-separated
// items. Its default item "1" must agree with the item the host writes into its variable.
const PinCase kPinCases[] = {
    {SignalIn, "Signal In", PinDirection::In, PinDatatype::Audio, "0", nullptr},
    {StepSize, "Step Size", PinDirection::In, PinDatatype::Audio, "1", nullptr},
    {SignalOut, "Signal Out", PinDirection::Out, PinDatatype::Audio, nullptr, nullptr},
    {Resolution, "Resolution", PinDirection::Setting, PinDatatype::List, "1",
     "Samplerate,Block Rate"},
};

// A record whose every byte is a known pattern, to see which words a call writes.
PinProperties patternedRecord() {
  PinProperties properties;
  // Every byte, padding included, becomes 0xA5. A memcmp of the whole record then shows any write
  // at all, and pointer fields start as a recognisable non-null pattern.
  std::memset(&properties, 0xA5, sizeof properties);
  return properties;
}

TEST(QuantizerPins, DescriptionsWriteOnlyTheirWords) {
  auto instance = makeQuantizer();
  ASSERT_NE(instance, nullptr);
  // Each pin starts from a copy of the same pattern, so one pin's writes cannot hide another's.
  const PinProperties pattern = patternedRecord();
  std::vector<uintptr_t> variables;
  for (const PinCase& c : kPinCases) {
    SCOPED_TRACE(c.name);
    PinProperties properties = pattern;
    // A described pin is answered with 1.
    ASSERT_EQ(instance->dispatch(DispatcherOpcode::GetPinProperties, c.index, 0, &properties), 1);
    EXPECT_STREQ(properties.name, c.name);
    EXPECT_EQ(properties.direction, c.direction);
    EXPECT_EQ(properties.datatype, c.datatype);
    if (c.defaultText != nullptr) {
      EXPECT_STREQ(properties.defaultText, c.defaultText);
    } else {
      EXPECT_EQ(properties.defaultText, pattern.defaultText);
    }
    if (c.rangeText != nullptr) {
      EXPECT_STREQ(properties.rangeText, c.rangeText);
    } else {
      EXPECT_EQ(properties.rangeText, pattern.rangeText);
    }
    // Neither flags nor reserved may be written for any pin.
    EXPECT_EQ(properties.flags, pattern.flags);
    EXPECT_EQ(properties.reserved, pattern.reserved);
    // The variable must be set, because the host writes each pin's value through it.
    ASSERT_NE(properties.variable, nullptr);
    // Collected so that the layout of all four variables can be checked after the loop.
    variables.push_back(reinterpret_cast<uintptr_t>(properties.variable));
    // The host wrote each pin's value through the variable: buffer address or default item.
    if (c.datatype == PinDatatype::Audio) {
      float* buffer = nullptr;
      // The variable is an untyped pointer to the pin's storage, so its contents are read back
      // with memcpy.
      std::memcpy(&buffer, properties.variable, sizeof buffer);
      EXPECT_EQ(buffer, instance->buffer(c.index));
    } else {
      int16_t item = -1;
      std::memcpy(&item, properties.variable, sizeof item);
      // A list pin's variable holds an int16_t item, here the default item 1.
      EXPECT_EQ(item, 1);
    }
  }
  // The variables are fields of the module object, in the order of the pins.
  const auto object = reinterpret_cast<uintptr_t>(instance->record()->object);
  // Each variable must lie past the start of the module object, and each must lie strictly after
  // the previous pin's. Nothing bounds them from above.
  for (size_t n = 0; n < variables.size(); ++n) {
    EXPECT_GT(variables[n], object);
    if (n > 0) {
      EXPECT_GT(variables[n], variables[n - 1]);
    }
  }
  // Exactly four pins are described.
  EXPECT_EQ(instance->pinCount(), 4);
}

TEST(QuantizerPins, OtherIndexesAreRefusedWithTheRecordUntouched) {
  auto instance = makeQuantizer();
  ASSERT_NE(instance, nullptr);
  const PinProperties pattern = patternedRecord();
  // Covers the index just past the last pin, negatives, one further past the end and the most
  // negative int32_t.
  for (const int32_t index : {4, -1, 5, 1000, std::numeric_limits<int32_t>::min()}) {
    PinProperties properties = pattern;
    EXPECT_EQ(instance->dispatch(DispatcherOpcode::GetPinProperties, index, 0, &properties), 0)
        << index;
    // A refusal must leave every byte of the record, padding included, as it was.
    EXPECT_EQ(std::memcmp(&properties, &pattern, sizeof properties), 0) << index;
  }
}

// --- open and the routine chosen by each status change -------------------------------------------

enum class Routine { StepPerSample, StepPerBlock, StepPerSampleToSleep, StepPerBlockToSleep };

const char* nameOf(Routine routine) {
  switch (routine) {
    case Routine::StepPerSample:
      return "processStepPerSample";
    case Routine::StepPerBlock:
      return "processStepPerBlock";
    case Routine::StepPerSampleToSleep:
      return "processStepPerSampleToSleep";
    case Routine::StepPerBlockToSleep:
      return "processStepPerBlockToSleep";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// Tells the current routine by what it does with one block of the module's block size right after
// a status change: whether it reads the step at every sample, and whether it asks for sleep.
Routine identifyRoutine(host::HostInstance& instance) {
  // A full block size is used because a sleeping routine's countdown runs out within one call of
  // that length, so its sleep request shows in this single block.
  const int32_t count = instance.blockSize();
  float* input = instance.buffer(SignalIn);
  float* steps = instance.buffer(StepSize);
  float* output = instance.buffer(SignalOut);
  // 0.375 with step 1 gives 0; with step 0.25 it is the tie 1.5, so 2 * 0.25 = 0.5.
  std::fill(input, input + count, 0.375f);
  std::fill(steps, steps + count, 0.25f);
  // A per-block routine applies steps[0] = 1 to every sample, giving 0 at output[1]. A per-sample
  // routine reads steps[1] = 0.25 there, giving 0.5.
  steps[0] = 1.0f;
  // Taken before the block so that only requests made by this block count.
  const size_t sleepRequests = instance.countRequests(HostOpcode::RequestSleep);
  runBlock(instance, 0, count);
  const bool perSample = output[1] == 0.5f;
  // Fails the test when output[1] is neither expected value, which means neither routine kind
  // produced it.
  EXPECT_EQ(output[1], perSample ? 0.5f : 0.0f);
  const bool sleeps = instance.countRequests(HostOpcode::RequestSleep) > sleepRequests;
  if (perSample) return sleeps ? Routine::StepPerSampleToSleep : Routine::StepPerSample;
  return sleeps ? Routine::StepPerBlockToSleep : Routine::StepPerBlock;
}

TEST(QuantizerOpen, StartsPerSampleAndQueriesTheHostBufferLast) {
  auto instance = makeQuantizer();
  ASSERT_NE(instance, nullptr);
  // Recorded before open so that the test can show open installs a different routine.
  const ProcessRoutine constructed = instance->currentRoutine();
  ASSERT_EQ(instance->listValue(Resolution), 1);  // "Block Rate", the default
  // Cleared so that only the requests made by open are examined.
  instance->clearRequests();
  instance->open();
  const std::vector<host::HostRequest>& requests = instance->requests();
  ASSERT_GE(requests.size(), 3u);
  // Open must ask for the pin count before anything else.
  EXPECT_EQ(requests.front().opcode, HostOpcode::GetPinCount);
  EXPECT_EQ(instance->countRequests(HostOpcode::GetPinValueStorage),
            0u);  // every pin has its variable
  EXPECT_EQ(instance->countRequests(HostOpcode::ProcessFunctionChanged), 1u);
  // The routine change must come second-to-last, just before the final host buffer query.
  EXPECT_EQ(requests[requests.size() - 2].opcode, HostOpcode::ProcessFunctionChanged);
  const host::HostRequest& last = requests.back();
  EXPECT_EQ(last.opcode, HostOpcode::QueryHostBuffer);
  EXPECT_EQ(last.index, 0);
  EXPECT_EQ(last.value, 0);
  // The query passes a non-null pointer with every other field zero.
  EXPECT_NE(last.ptr, 0);
  EXPECT_EQ(last.opt, 0.0f);
  EXPECT_NE(instance->currentRoutine(), constructed);
  // Per sample although the resolution says "Block Rate", until the first status change.
  EXPECT_EQ(identifyRoutine(*instance), Routine::StepPerSample);
  // Run twice: after a full block size a sleeping routine would have asked for sleep, so two quiet
  // calls show the non-sleeping routine stays.
  EXPECT_EQ(identifyRoutine(*instance), Routine::StepPerSample);
}

struct StatusEvent {
  int16_t resolution;  // written into the "Resolution" pin just before the event
  int32_t pin;
  int32_t status;
};

struct StatusCase {
  const char* what;
  std::vector<StatusEvent> events;
  Routine expected;
  // The status last reported on the output pin. This is the input's status at the final event,
  // even when that event came on another pin.
  int32_t reportedInputStatus;
  size_t processFunctionChanges;  // counted from after open
};

// Worked rows: "streaming input, sample rate" expects no routine change, because open already
// installed the per-sample routine. Resolution 2 and status 3 both act as block rate and
// streaming, and the 3 passes through as is. A negative status counts as not streaming. "back to
// sample rate" announces two changes, first to per block, then back to per sample.
const StatusCase kStatusCases[] = {
    {"streaming input, block rate",
     {{1, SignalIn, PinStatus::Streaming}},
     Routine::StepPerBlock,
     2,
     1},
    {"streaming input, sample rate",
     {{0, SignalIn, PinStatus::Streaming}},
     Routine::StepPerSample,
     2,
     0},
    {"streaming input, resolution 2",
     {{2, SignalIn, PinStatus::Streaming}},
     Routine::StepPerBlock,
     2,
     1},
    {"status above streaming", {{1, SignalIn, 3}}, Routine::StepPerBlock, 3, 1},
    {"static input, block rate",
     {{1, SignalIn, PinStatus::Static}},
     Routine::StepPerBlockToSleep,
     0,
     1},
    {"single change, sample rate",
     {{0, SignalIn, PinStatus::SingleChange}},
     Routine::StepPerSampleToSleep,
     1,
     1},
    {"negative status counts as not streaming",
     {{1, SignalIn, -5}},
     Routine::StepPerBlockToSleep,
     -5,
     1},
    {"static input, streaming step",
     {{1, StepSize, PinStatus::Streaming}},
     Routine::StepPerBlockToSleep,
     0,
     1},
    {"step change resends the streaming input's status",
     {{1, SignalIn, PinStatus::Streaming}, {1, StepSize, PinStatus::Streaming}},
     Routine::StepPerBlock,
     2,
     1},
    {"a single change has become static by the next event",
     {{0, SignalIn, PinStatus::SingleChange}, {0, StepSize, PinStatus::Streaming}},
     Routine::StepPerSampleToSleep,
     0,
     1},
    // Resolution event while the input is not streaming: per block, then its sleeping form.
    {"resolution change, static input",
     {{1, Resolution, PinStatus::SingleChange}},
     Routine::StepPerBlockToSleep,
     0,
     2},
    {"resolution change, streaming input",
     {{0, SignalIn, PinStatus::Streaming}, {1, Resolution, PinStatus::SingleChange}},
     Routine::StepPerBlock,
     2,
     1},
    {"back to sample rate, streaming input",
     {{1, SignalIn, PinStatus::Streaming}, {0, Resolution, PinStatus::Static}},
     Routine::StepPerSample,
     2,
     2},
    {"input stops streaming",
     {{0, SignalIn, PinStatus::Streaming}, {0, SignalIn, PinStatus::Static}},
     Routine::StepPerSampleToSleep,
     0,
     1},
};

// Gives gtest the case's text for test names in failure messages.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.what; }

class StatusChanges : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusChanges, PassTheInputStatusOnAndPickTheRoutine) {
  const StatusCase& c = GetParam();
  auto instance = makeQuantizer();
  ASSERT_NE(instance, nullptr);
  // Open runs before the requests are cleared, so routine changes are counted only from after
  // open.
  instance->open();
  instance->clearRequests();
  for (const StatusEvent& event : c.events) {
    // Advance the host's clock so the clock passed with the status is a real value.
    instance->process(0, 64);
    instance->setListValue(Resolution, event.resolution);
    // Marks where this event's requests begin in the growing request list.
    const size_t before = instance->requests().size();
    instance->sendPinStatus(event.pin, event.status);
    // Every event sends the input's status on the output pin, with the clock just read.
    const std::vector<host::HostRequest>& requests = instance->requests();
    std::vector<host::HostRequest> sent;
    for (size_t n = before; n < requests.size(); ++n) {
      if (requests[n].opcode == HostOpcode::SendPinStatus) sent.push_back(requests[n]);
    }
    // Each event, whichever pin it comes on, sends exactly one status.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].index, SignalOut);
    // The status request carries the sample clock in its ptr field.
    EXPECT_EQ(sent[0].ptr, static_cast<intptr_t>(instance->sampleClock()));
  }
  EXPECT_EQ(instance->reportedStatus(SignalOut), c.reportedInputStatus);
  EXPECT_EQ(instance->countRequests(HostOpcode::SendPinStatus), c.events.size());
  // One clock read per event and none elsewhere, matching one status per event.
  EXPECT_EQ(instance->countRequests(HostOpcode::GetSampleClock), c.events.size());
  EXPECT_EQ(instance->countRequests(HostOpcode::ProcessFunctionChanged), c.processFunctionChanges);
  // Identified last, since identifyRoutine runs a block and would otherwise disturb the countdown.
  const Routine routine = identifyRoutine(*instance);
  EXPECT_EQ(routine, c.expected) << nameOf(routine) << " instead of " << nameOf(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusChanges, ::testing::ValuesIn(kStatusCases));

TEST(QuantizerRoutines, FourDistinctRoutines) {
  // The four resolution and status combinations must yield four different routine pointers.
  std::set<ProcessRoutine> seen;
  for (const int16_t resolution : {int16_t{0}, int16_t{1}}) {
    for (const int32_t status : {PinStatus::Static, PinStatus::Streaming}) {
      auto instance = makeQuantizer();
      ASSERT_NE(instance, nullptr);
      instance->open();
      instance->setListValue(Resolution, resolution);
      instance->sendPinStatus(SignalIn, status);
      seen.insert(instance->currentRoutine());
    }
  }
  EXPECT_EQ(seen.size(), 4u);
}

// --- countdown to sleep
// ----------------------------------------------------------------------------

struct CountdownCase {
  const char* what;
  int32_t inputStatus;
  int32_t blockSize;
  int32_t callLength;
  // Example: 256-sample calls against a block size of 1024 total 1024 on the fourth call, which is
  // therefore the first to ask for sleep.
  int32_t firstSleepingCall;  // 1-based; 0: never within the calls made
};

// More worked rows: 1000-sample calls pass 1024 on call 2 (2000 samples). One-sample calls with a
// block size of 64 reach it on call 64. Empty calls add nothing, so they never get there.
const CountdownCase kCountdownCases[] = {
    {"256-sample calls, block size 1024", PinStatus::Static, 1024, 256, 4},
    {"1000-sample calls, block size 1024", PinStatus::Static, 1024, 1000, 2},
    {"single change counts as not streaming", PinStatus::SingleChange, 1024, 1000, 2},
    {"one call of the whole block size", PinStatus::Static, 1024, 1024, 1},
    {"one call longer than the block size", PinStatus::Static, 100, 4096, 1},
    {"one-sample calls", PinStatus::Static, 64, 1, 64},
    {"empty calls never get there", PinStatus::Static, 1024, 0, 0},
    {"streaming input never sleeps", PinStatus::Streaming, 1024, 1024, 0},
    {"status above streaming never sleeps", 7, 64, 4096, 0},
};

void PrintTo(const CountdownCase& c, std::ostream* os) { *os << c.what; }

class Countdown
    : public ::testing::TestWithParam<std::tuple<CountdownCase, int16_t /*resolution*/>> {};

TEST_P(Countdown, RequestsSleepOnceABlockSizeIsDoneAndOnEveryCallAfter) {
  const CountdownCase& c = std::get<0>(GetParam());
  auto instance = makeQuantizer();
  ASSERT_NE(instance, nullptr);
  // Set before open so that the module sees this block size from the start.
  instance->setBlockSize(c.blockSize);
  instance->open();
  instance->setListValue(Resolution, std::get<1>(GetParam()));
  // Eighty calls leave room for the slowest case, one-sample calls reaching sleep at call 64.
  constexpr int32_t kCalls = 80;
  // Twice: a second status change restarts the countdown.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after the first status change" : "after a restart");
    // A status change at the start of each round restarts the countdown.
    instance->sendPinStatus(SignalIn, c.inputStatus);
    // Cleared per round, so the expected counts start from zero again.
    instance->clearRequests();
    for (int32_t call = 1; call <= kCalls; ++call) {
      runBlock(*instance, 0, c.callLength);
      const bool sleeping = c.firstSleepingCall != 0 && call >= c.firstSleepingCall;
      // One request per call from the first sleeping call on. With the first at call 4, call 6
      // expects 3.
      const size_t expected = sleeping ? static_cast<size_t>(call - c.firstSleepingCall + 1) : 0;
      ASSERT_EQ(instance->countRequests(HostOpcode::RequestSleep), expected)
          << c.what << ", call " << call;
    }
    if (c.firstSleepingCall != 0) {
      // An empty call after the counter ran out asks again.
      runBlock(*instance, 0, 0);
      EXPECT_EQ(instance->countRequests(HostOpcode::RequestSleep),
                static_cast<size_t>(kCalls - c.firstSleepingCall + 2));
      const host::HostRequest& last = instance->requests().back();
      EXPECT_EQ(last.opcode, HostOpcode::RequestSleep);
      EXPECT_EQ(last.index, 0);
      EXPECT_EQ(last.value, 0);
      EXPECT_EQ(last.ptr, 0);
      // The sleep request carries no arguments: every field is zero.
      EXPECT_EQ(last.opt, 0.0f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Countdown,
                         ::testing::Combine(::testing::ValuesIn(kCountdownCases),
                                            ::testing::Values<int16_t>(0, 1)));

TEST(QuantizerSleep, TheHostStopsCallingUntilTheNextStatusChange) {
  auto instance = makeQuantizer();
  ASSERT_NE(instance, nullptr);
  instance->open();
  instance->sendPinStatus(SignalIn, PinStatus::Static);
  // Four 256-sample calls are all still made (true) and finish the countdown here.
  for (int call = 0; call < 4; ++call) EXPECT_TRUE(instance->process(0, 256));
  EXPECT_TRUE(instance->sleeping());
  // A sleeping instance is not called: process reports false.
  EXPECT_FALSE(instance->process(0, 256));
  // A new status wakes the instance, and a streaming input keeps it awake across all 16 calls.
  instance->sendPinStatus(SignalIn, PinStatus::Streaming);
  for (int call = 0; call < 16; ++call) EXPECT_TRUE(instance->process(0, 1024));
  EXPECT_FALSE(instance->sleeping());
}

// --- what a block reads and writes
// -----------------------------------------------------------------

// A "Block Rate" resolution of any non-zero value.
class BlockRate : public ::testing::TestWithParam<int16_t> {};

TEST_P(BlockRate, ReadsOnlyTheStepAtTheStartOffset) {
  auto instance = makeQuantizer();
  ASSERT_NE(instance, nullptr);
  instance->open();
  // Values 1, 2 and -1 all act as block rate.
  instance->setListValue(Resolution, GetParam());
  instance->sendPinStatus(SignalIn, PinStatus::Streaming);
  float* input = instance->buffer(SignalIn);
  float* steps = instance->buffer(StepSize);
  float* output = instance->buffer(SignalOut);
  constexpr int32_t kStart = 101;
  constexpr int32_t kCount = 77;
  Random random(7);
  // Every sample of every buffer is filled, so a read at any offset would pick up a plausible
  // step: inputs in [-5, 5), steps in [0.01, 1.01).
  for (int32_t k = 0; k < instance->bufferCapacity(); ++k) {
    input[k] = (random.unit() - 0.5f) * 10.0f;
    steps[k] = 0.01f + random.unit();
  }
  // The one step the block may read, at its start offset.
  steps[kStart] = 0.5f;
  runBlock(*instance, kStart, kCount);
  // Kept so that the second run can be compared with it bit for bit.
  const std::vector<float> first(output + kStart, output + kStart + kCount);
  for (int32_t k = 0; k < kCount; ++k) {
    ASSERT_EQ(bitsOf(first[static_cast<size_t>(k)]),
              bitsOf(referenceQuantize(input[kStart + k], 0.5f)))
        << k;
  }
  // Other step samples (before, inside and after the block) change nothing.
  for (int32_t k = 0; k < instance->bufferCapacity(); ++k) {
    // Negated steps are replaced by the minimum step, so reading any of them would change the
    // results.
    if (k != kStart) steps[k] = -steps[k];
  }
  runBlock(*instance, kStart, kCount);
  // Compared by bits, so even a change of sign of zero or of NaN pattern would show.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), output + kStart,
                         [](float a, float b) { return bitsOf(a) == bitsOf(b); }));
  // The one that counts does.
  steps[kStart] = 0.25f;
  runBlock(*instance, kStart, kCount);
  for (int32_t k = 0; k < kCount; ++k) {
    ASSERT_EQ(bitsOf(output[kStart + k]), bitsOf(referenceQuantize(input[kStart + k], 0.25f)));
  }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, BlockRate, ::testing::Values<int16_t>(1, 2, -1));

TEST(QuantizerBlocks, WriteExactlyTheirOwnSamples) {
  for (const int16_t resolution : {int16_t{0}, int16_t{1}}) {
    for (const int32_t status : {PinStatus::Static, PinStatus::Streaming}) {
      auto instance = makeQuantizer();
      ASSERT_NE(instance, nullptr);
      instance->open();
      instance->setListValue(Resolution, resolution);
      instance->sendPinStatus(SignalIn, status);
      const Routine routine = identifyRoutine(*instance);
      SCOPED_TRACE(nameOf(routine));
      float* input = instance->buffer(SignalIn);
      float* steps = instance->buffer(StepSize);
      float* output = instance->buffer(SignalOut);
      const int32_t capacity = instance->bufferCapacity();
      // 1.25 with step 1 rounds to 1, so every written sample must read exactly 1.
      std::fill(input, input + capacity, 1.25f);
      std::fill(steps, steps + capacity, 1.0f);
      // Empty and negative counts leave the output untouched, whatever the offset.
      fillSentinel(output, capacity);
      // Counts of zero, small negative, large negative and the most negative int32_t.
      for (const int32_t count : {0, -1, -4096, std::numeric_limits<int32_t>::min()}) {
        runBlock(*instance, 10, count);
        ASSERT_TRUE(allSentinel(output, capacity)) << "sampleCount " << count;
      }
      // A block writes its own samples and no others; input and step buffers stay as they were.
      for (const auto& [start, count] :
           {std::pair{3, 13}, std::pair{0, 1}, std::pair{17, 1031}, std::pair{capacity - 9, 9}}) {
        fillSentinel(output, capacity);
        runBlock(*instance, start, count);
        // Nothing before the block may be written.
        EXPECT_TRUE(allSentinel(output, start)) << start << "+" << count;
        // Nothing after the block may be written either, up to the capacity.
        EXPECT_TRUE(allSentinel(output + start + count, capacity - start - count))
            << start << "+" << count;
        for (int32_t k = start; k < start + count; ++k) ASSERT_EQ(output[k], 1.0f) << k;
      }
      EXPECT_TRUE(std::all_of(input, input + capacity, [](float x) { return x == 1.25f; }));
      EXPECT_TRUE(std::all_of(steps, steps + capacity, [](float x) { return x == 1.0f; }));
      // The host's guard check must still pass after every block.
      EXPECT_TRUE(instance->guardsIntact());
    }
  }
}

TEST(QuantizerBlocks, InputAndOutputMayShareABuffer) {
  for (const int16_t resolution : {int16_t{0}, int16_t{1}}) {
    auto instance = makeQuantizer();
    ASSERT_NE(instance, nullptr);
    // The host wires the output to the input's buffer.
    void* outputVariable = instance->descriptions()[SignalOut].variable;
    float* shared = instance->buffer(SignalIn);
    // The input buffer's address goes into the output pin's variable before open, as a host would
    // wire it.
    std::memcpy(outputVariable, &shared, sizeof shared);
    instance->open();
    instance->setListValue(Resolution, resolution);
    instance->sendPinStatus(SignalIn, PinStatus::Streaming);
    float* steps = instance->buffer(StepSize);
    Random random(99);
    // A copy of the inputs, since the block overwrites the shared buffer.
    std::vector<float> original(1000);
    for (int32_t k = 0; k < 1000; ++k) {
      steps[k] = randomStep(random);
      original[static_cast<size_t>(k)] = shared[k] = randomSample(random, steps[k]);
    }
    runBlock(*instance, 0, 1000);
    for (int32_t k = 0; k < 1000; ++k) {
      // In per-block mode only the first step applies to every sample.
      const float step = resolution != 0 ? steps[0] : steps[k];
      ASSERT_EQ(bitsOf(shared[k]),
                bitsOf(referenceQuantize(original[static_cast<size_t>(k)], step)))
          << k;
    }
  }
}

// --- a host that leaves buffers missing
// --------------------------------------------------------------

// Brings the instance to each of the four routines in turn and runs blocks of every kind there.
void runEveryRoutine(host::HostInstance& instance) {
  for (const int16_t resolution : {int16_t{0}, int16_t{1}}) {
    for (const int32_t status : {PinStatus::Streaming, PinStatus::Static}) {
      instance.setListValue(Resolution, resolution);
      instance.sendPinStatus(SignalIn, status);
      // Lengths from 1 to 1024 and a final empty call, run under every routine.
      for (const int32_t count : {1, 7, 64, 1024, 0}) runBlock(instance, 0, count);
    }
  }
}

class FewerPins : public ::testing::TestWithParam<int32_t> {};

TEST_P(FewerPins, ProcessingWithoutAllBuffersDoesNothing) {
  host::InstanceOptions options;
  // With 0, 1 or 2 pins, the output pin at index 2 never exists.
  options.pinCount = GetParam();
  auto instance = makeQuantizer(options);
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(instance->pinCount(), GetParam());
  // Only the audio pins the host created have buffers to fill.
  for (int32_t pin = 0; pin < GetParam() && pin < Resolution; ++pin) {
    fillSentinel(instance->buffer(pin), instance->bufferCapacity());
  }
  instance->open();
  runBlock(*instance, 0, 256);  // the first routine, before any status change
  runEveryRoutine(*instance);
  // Every existing buffer, inputs included, must keep the sentinel: nothing is written anywhere.
  for (int32_t pin = 0; pin < GetParam() && pin < Resolution; ++pin) {
    EXPECT_TRUE(allSentinel(instance->buffer(pin), instance->bufferCapacity())) << "pin " << pin;
  }
  EXPECT_TRUE(instance->guardsIntact());
  // Without an output pin there is nothing to send the input's status to.
  EXPECT_EQ(instance->countRequests(HostOpcode::SendPinStatus), 0u);
}

INSTANTIATE_TEST_SUITE_P(PinCounts, FewerPins, ::testing::Values(0, 1, 2));

class MissingBuffer : public ::testing::TestWithParam<int32_t> {};

TEST_P(MissingBuffer, LeavesEveryOtherBufferUntouchedAndStillCountsDown) {
  auto instance = makeQuantizer();
  ASSERT_NE(instance, nullptr);
  const int32_t missing = GetParam();
  // A null buffer address written into one pin's variable before open, as a host that leaves a
  // buffer missing.
  float* const none = nullptr;
  std::memcpy(instance->descriptions()[static_cast<size_t>(missing)].variable, &none, sizeof none);
  // All three host buffers are filled, including the one the module no longer points to.
  for (int32_t pin = SignalIn; pin <= SignalOut; ++pin) {
    fillSentinel(instance->buffer(pin), instance->bufferCapacity());
  }
  instance->open();
  runBlock(*instance, 0, 256);
  runEveryRoutine(*instance);
  for (int32_t pin = SignalIn; pin <= SignalOut; ++pin) {
    EXPECT_TRUE(allSentinel(instance->buffer(pin), instance->bufferCapacity())) << "pin " << pin;
  }
  // The status still passes through and the sleeping routines still ask for sleep.
  EXPECT_EQ(instance->reportedStatus(SignalOut), PinStatus::Static);
  instance->clearRequests();
  // A fresh status restarts the countdown; one 1024-sample call is then expected to finish it and
  // ask for sleep exactly once.
  instance->sendPinStatus(SignalIn, PinStatus::Static);
  runBlock(*instance, 0, 1024);
  EXPECT_EQ(instance->countRequests(HostOpcode::RequestSleep), 1u);
}

std::string bufferPinName(const ::testing::TestParamInfo<int32_t>& info) {
  // Ordered by pin index; the suite is only run with these three indexes.
  static const char* const kNames[] = {"SignalIn", "StepSize", "SignalOut"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Buffers, MissingBuffer, ::testing::Values(SignalIn, StepSize, SignalOut),
                         bufferPinName);

// --- real-time safety
// --------------------------------------------------------------------------------

TEST(QuantizerRealTime, NeitherBlocksNorStatusChangesAllocate) {
  // The count is only meaningful where the allocator is interposed; otherwise the test is skipped.
  if (!host::allocationTrackingActive()) GTEST_SKIP() << "allocator not interposed here";
  auto instance = makeQuantizer();
  ASSERT_NE(instance, nullptr);
  instance->open();
  Random random(3);
  float* input = instance->buffer(SignalIn);
  float* steps = instance->buffer(StepSize);
  for (int32_t k = 0; k < instance->bufferCapacity(); ++k) {
    steps[k] = randomStep(random);
    input[k] = randomSample(random, steps[k]);
  }
  // Counts allocations and releases from here until the end of the test.
  host::AllocationScope scope;
  runEveryRoutine(*instance);
  // Sixty-four long calls at start offsets that shift by one sample each call.
  for (int call = 0; call < 64; ++call) runBlock(*instance, call, 4096);
  EXPECT_EQ(scope.allocations(), 0);
  EXPECT_EQ(scope.releases(), 0);
  // At least one sleep request proves the sleeping routines took part in the allocation-free run.
  EXPECT_GT(instance->countRequests(HostOpcode::RequestSleep),
            0u);  // the sleeping routines did run
}

}  // namespace
}  // namespace quantizer_test

// The filter library as the host sees it: identity, the eight pins, open, and instances at
// different sample rates on different threads, all through the stand-in host and the real
// shared library.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host_instance.h"
#include "host/module_library.h"

namespace {

std::unique_ptr<host::ModuleLibrary> loadFilter() {
  std::string error;
  auto library = host::ModuleLibrary::load(BIQUAD_CASCADE_LIBRARY, &error);
  EXPECT_NE(library, nullptr) << error;
  return library;
}

std::unique_ptr<host::HostInstance> createInstance(host::ModuleLibrary& library) {
  std::string error;
  auto instance = host::HostInstance::create(library, {}, &error);
  EXPECT_NE(instance, nullptr) << error;
  return instance;
}

TEST(FilterLibrary, Identity) {
  auto library = loadFilter();
  ASSERT_NE(library, nullptr);
  const host::ModuleIdentity& identity = library->identity();
  EXPECT_EQ(identity.identifier, "KR_Cascadix2");
  EXPECT_EQ(identity.displayName, "KR_Cascadix2 1.0.1+");
  EXPECT_EQ(identity.interfaceVersion, 2230);
  // The version line, then three credit lines, without a line feed after the last.
  const std::string& about = identity.aboutText;
  ASSERT_EQ(about.rfind("KR_Cascadix2 v1.0.14\n", 0), 0u) << about;
  size_t lineFeeds = 0;
  for (char ch : about) lineFeeds += ch == '\n' ? 1 : 0;
  EXPECT_EQ(lineFeeds, 3u);
  EXPECT_NE(about.back(), '\n');
  EXPECT_EQ(about.find("\n\n"), std::string::npos);
}

struct ExpectedPin {
  const char* name;
  int32_t direction, datatype;
  const char* defaultText;  // null: none given
  const char* rangeText;    // null: none given
  int32_t flags;
};

const ExpectedPin kPins[] = {
    {"Input", PinDirection::In, PinDatatype::Audio, "0", nullptr, 0x200},
    {"Freq(Hz) | Pitch(v)", PinDirection::In, PinDatatype::Audio, "1000", "20000,10,20000,10", 0},
    {"Q | Res(v)", PinDirection::In, PinDatatype::Audio, "2", "30,0.01,30,0.01", 0},
    {"Filter Type", PinDirection::In, PinDatatype::List, "0", "LP,HP,BP1,BP2,Notch", 0},
    {"Gain Compensation", PinDirection::In, PinDatatype::List, "0", "Off,On", 0},
    {"Filter Stages", PinDirection::In, PinDatatype::List, "2", "1,2,3,4,5,6,7,8", 0},
    {"  Output", PinDirection::Out, PinDatatype::Audio, "0", nullptr, 0},
    {"Input Mode", PinDirection::Setting, PinDatatype::List, "0", "Hz/Q,Pitch/Res,Hz/Res,Pitch/Q",
     0},
};

TEST(FilterLibrary, DescribesItsEightPins) {
  auto library = loadFilter();
  ASSERT_NE(library, nullptr);
  auto instance = createInstance(*library);
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(instance->descriptions().size(), 8u);
  EXPECT_EQ(instance->pinCount(), 8);
  for (int32_t index = 0; index < 8; ++index) {
    SCOPED_TRACE(index);
    const ExpectedPin& expected = kPins[index];
    const host::PinDescription& pin = instance->descriptions()[static_cast<size_t>(index)];
    EXPECT_EQ(pin.name, expected.name);
    EXPECT_EQ(pin.direction, expected.direction);
    EXPECT_EQ(pin.datatype, expected.datatype);
    EXPECT_EQ(pin.flags, expected.flags);
    EXPECT_TRUE(pin.hasDefault);
    EXPECT_EQ(pin.defaultText, expected.defaultText);
    EXPECT_EQ(pin.hasRange, expected.rangeText != nullptr);
    if (expected.rangeText != nullptr) {
      EXPECT_EQ(pin.rangeText, expected.rangeText);
    }
    EXPECT_NE(pin.variable, nullptr);
    EXPECT_EQ(instance->pinDescription(index), &pin);
  }
  EXPECT_EQ(instance->descriptions()[5].listItems().size(), 8u);
  EXPECT_EQ(instance->descriptions()[3].listItems(),
            (std::vector<std::string>{"LP", "HP", "BP1", "BP2", "Notch"}));
}

// The pin variables sit in the object's field order: the four buffer addresses together, then
// filterType and gainCompensation, later inputMode followed by filterStages.
TEST(FilterLibrary, PinVariablesFollowTheFieldOrder) {
  auto library = loadFilter();
  ASSERT_NE(library, nullptr);
  auto instance = createInstance(*library);
  ASSERT_NE(instance, nullptr);
  auto address = [&](int32_t pin) {
    return reinterpret_cast<uintptr_t>(instance->descriptions()[static_cast<size_t>(pin)].variable);
  };
  EXPECT_EQ(address(1) - address(0), 4u);  // inputBuffer, cutoffBuffer
  EXPECT_EQ(address(2) - address(1), 4u);  // qBuffer
  EXPECT_EQ(address(6) - address(2), 4u);  // outputBuffer
  EXPECT_GT(address(3), address(6));       // filterType after the histories and coefficients
  EXPECT_EQ(address(4) - address(3), 2u);  // gainCompensation
  EXPECT_GT(address(7), address(4));       // inputMode after the control phase and caches
  EXPECT_EQ(address(5) - address(7), 2u);  // filterStages
}

// Any index the module does not describe is refused and the record left exactly as given.
TEST(FilterLibrary, RefusesOtherPinIndexesWithoutTouchingTheRecord) {
  auto library = loadFilter();
  ASSERT_NE(library, nullptr);
  auto instance = createInstance(*library);
  ASSERT_NE(instance, nullptr);
  for (int32_t index :
       {8, -1, 9, 100, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    PinProperties record;
    std::memset(&record, 0xA5, sizeof record);
    PinProperties before;
    std::memcpy(&before, &record, sizeof record);
    EXPECT_EQ(instance->dispatch(DispatcherOpcode::GetPinProperties, index, 0, &record), 0)
        << index;
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << index;
  }
  PinProperties record{};
  EXPECT_EQ(instance->dispatch(DispatcherOpcode::GetPinProperties, 7, 0, &record), 1);
}

// open selects the watching routine first (the host hears of it before the pin count is asked),
// then builds the pin table; a repeated open selects the same routine and tells nobody.
TEST(FilterLibrary, OpenSelectsTheRoutineBeforeBuildingPins) {
  auto library = loadFilter();
  ASSERT_NE(library, nullptr);
  auto instance = createInstance(*library);
  ASSERT_NE(instance, nullptr);
  const ProcessRoutine constructed = instance->currentRoutine();
  instance->clearRequests();
  instance->open();
  ASSERT_EQ(instance->requests().size(), 2u);
  EXPECT_EQ(instance->requests()[0].opcode, HostOpcode::ProcessFunctionChanged);
  EXPECT_EQ(instance->requests()[1].opcode, HostOpcode::GetPinCount);
  const ProcessRoutine opened = instance->currentRoutine();
  EXPECT_NE(opened, constructed);
  instance->clearRequests();
  instance->setSampleRate(48000.0f);
  instance->open();
  EXPECT_EQ(instance->countRequests(HostOpcode::ProcessFunctionChanged), 0u);
  EXPECT_EQ(instance->countRequests(HostOpcode::GetPinCount), 1u);
  EXPECT_EQ(instance->currentRoutine(), opened);
}

// A sample rate of zero, below zero or not a number: the instance opens and runs blocks with any
// controls without crashing and without writing outside its buffers.
TEST(FilterLibrary, OddSampleRatesOpenAndRun) {
  auto library = loadFilter();
  ASSERT_NE(library, nullptr);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float rate : {0.0f, -44100.0f, nan, inf}) {
    for (int16_t mode : {0, 1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " mode " << mode);
      auto instance = createInstance(*library);
      ASSERT_NE(instance, nullptr);
      instance->setSampleRate(rate);
      instance->setListValue(7, mode);
      instance->setListValue(4, 1);
      instance->open();
      for (int32_t pin = 0; pin < 8; ++pin) instance->sendPinStatus(pin, PinStatus::Streaming);
      float* input = instance->buffer(0);
      float* cutoff = instance->buffer(1);
      float* q = instance->buffer(2);
      const float odd[] = {nan, inf, -inf, 3.4e38f, -3.4e38f, 0.0f, 0.5f, 1e9f};
      for (int32_t k = 0; k < 1024; ++k) {
        input[k] = (k % 7 == 0) ? 1.0f : 0.0f;
        cutoff[k] = odd[(k / 4) % 8];
        q[k] = odd[(k / 32) % 8];
      }
      instance->process(0, 1024);
      instance->process(3, 517);
      EXPECT_TRUE(instance->guardsIntact());
    }
  }
}

// Two instances at different sample rates, one processing a pitch sweep on one thread while
// instances at another rate keep opening on a second thread: the processing instance's output is
// exactly what it gives when nothing else runs.
TEST(FilterLibrary, InstancesAtDifferentRatesOnTwoThreads) {
  auto library = loadFilter();
  ASSERT_NE(library, nullptr);
  constexpr int32_t kBlock = 256;
  constexpr int kBlocks = 64;

  auto prepare = [&]() {
    auto instance = createInstance(*library);
    instance->setSampleRate(96000.0f);
    instance->setBlockSize(kBlock);
    instance->setListValue(3, 0);  // LP
    instance->setListValue(5, 3);  // four stages
    instance->setListValue(7, 3);  // Pitch/Q
    instance->open();
    instance->sendPinStatus(0, PinStatus::Streaming);
    instance->sendPinStatus(1, PinStatus::Streaming);
    return instance;
  };
  // A sweep from 0.9 to 1.3 in pitch (about 7 kHz up to the top of the range, where the 96 kHz
  // limit of 47520 Hz and a 44.1 kHz one of 21829.5 Hz differ), white-ish input.
  auto runBlocks = [&](host::HostInstance& instance, std::vector<float>& output) {
    uint32_t noise = 12345;
    for (int b = 0; b < kBlocks; ++b) {
      float* input = instance.buffer(0);
      float* cutoff = instance.buffer(1);
      float* q = instance.buffer(2);
      for (int32_t k = 0; k < kBlock; ++k) {
        noise = noise * 1664525u + 1013904223u;
        input[k] = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
        cutoff[k] = 0.9f + 0.4f * static_cast<float>(b * kBlock + k) / (kBlock * kBlocks);
        q[k] = 0.3f;
      }
      instance.process(0, kBlock);
      const float* out = instance.buffer(6);
      output.insert(output.end(), out, out + kBlock);
    }
  };

  std::vector<float> reference;
  {
    auto alone = prepare();
    runBlocks(*alone, reference);
  }
  bool anyNonZero = false;
  for (float sample : reference) anyNonZero = anyNonZero || sample != 0.0f;
  ASSERT_TRUE(anyNonZero) << "the filter produced no output to compare";

  auto processing = prepare();
  std::atomic<bool> done{false};
  std::atomic<int> opens{0};
  std::thread opener([&] {
    auto other = createInstance(*library);
    other->setSampleRate(44100.0f);
    while (!done.load()) {
      other->open();
      opens.fetch_add(1);
    }
  });
  std::vector<float> output;
  while (opens.load() < 5) std::this_thread::yield();
  runBlocks(*processing, output);
  done.store(true);
  opener.join();
  ASSERT_EQ(output.size(), reference.size());
  EXPECT_EQ(std::memcmp(output.data(), reference.data(), output.size() * sizeof(float)), 0);
  EXPECT_GE(opens.load(), 5);
}

}  // namespace

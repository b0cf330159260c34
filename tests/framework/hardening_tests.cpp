// Regression cases for faults that the validator (modhost validate) and the interface fuzz target
// found. Each case names the input that exposed the fault.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/module_base.h"
#include "tests/framework/test_module.h"

extern "C" int32_t getModuleProperties(int32_t moduleIndex, ModuleProperties* properties);
extern "C" HostModuleRecord* makeModule(int32_t moduleIndex, int32_t objectKind,
                                        HostCallback hostCallback, int32_t hostValue);

namespace {

int32_t pinCountTwo(HostModuleRecord*, int32_t opcode, int32_t, int32_t, void*, float) {
  return opcode == HostOpcode::GetPinCount ? 2 : 0;
}

// A test module with two described pins, opened, closed at the end of the test.
class NullArgumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record = makeModule(0, 1, &pinCountTwo, 0);
    ASSERT_NE(record, nullptr);
    module = static_cast<TestModule*>(record->object);
    PinProperties audio{};
    audio.datatype = PinDatatype::Audio;
    PinProperties list{};
    list.datatype = PinDatatype::List;
    module->descriptions = {audio, list};
    record->dispatcher(record, DispatcherOpcode::Open, 0, 0, nullptr, 0.0f);
  }
  void TearDown() override {
    record->dispatcher(record, DispatcherOpcode::Close, 0, 0, nullptr, 0.0f);
  }

  HostModuleRecord* record = nullptr;
  TestModule* module = nullptr;
};

// Fuzz input tests/fuzz/regressions/pin-properties-null-record: dispatcher opcode 6 with a null
// ptr made the module write its description through null.
TEST_F(NullArgumentTest, GetPinPropertiesWithoutRecordIsRefused) {
  for (int32_t index : {0, 1, 2, -1}) {
    EXPECT_EQ(
        record->dispatcher(record, DispatcherOpcode::GetPinProperties, index, 0, nullptr, 0.0f), 0)
        << index;
  }
  // With a record the same descriptions are still answered.
  PinProperties properties{};
  EXPECT_EQ(record->dispatcher(record, DispatcherOpcode::GetPinProperties, 1, 0, &properties, 0.0f),
            1);
  EXPECT_EQ(properties.datatype, PinDatatype::List);
}

// The same class of host fault at the other two entries that take a host record.
TEST_F(NullArgumentTest, EventEntryIgnoresANullEvent) {
  const size_t traced = module->trace.size();
  record->eventEntry(record->object, nullptr);
  EXPECT_EQ(module->trace.size(), traced);
  HostEvent event{};
  event.type = HostEventType::PinStatusChange;
  event.argB = PinStatus::Streaming;
  event.argD = 1;
  record->eventEntry(record->object, &event);
  EXPECT_EQ(module->pinAt(1)->status, PinStatus::Streaming);
}

TEST(NullArgument, GetModulePropertiesWithoutRecordIsRefused) {
  for (int32_t index : {0, 1, -1}) EXPECT_EQ(getModuleProperties(index, nullptr), 0) << index;
  ModuleProperties properties{};
  EXPECT_EQ(getModuleProperties(0, &properties), 1);
  EXPECT_EQ(properties.interfaceVersion, kInterfaceVersion);
}

}  // namespace

namespace {

int32_t hugePinCount = 0;
int32_t hugePinCountHost(HostModuleRecord*, int32_t opcode, int32_t, int32_t, void*, float) {
  return opcode == HostOpcode::GetPinCount ? hugePinCount : 0;
}

// valgrind (scripts/valgrind.sh) on framework_tests: a host pin count of 0x7FFFFFFF made open
// pass a wrapped-around size (-1) to operator new[]. Counts whose table cannot fit a 32-bit
// address space are now refused before the allocator is asked; the instance runs without pins.
TEST(HugePinCount, TableThatCannotFitIsRefusedBeforeAllocating) {
  for (int32_t count : {0x7FFFFFFF, 0x10000000, 0x7FFFFFF0 / 24 + 1}) {
    hugePinCount = count;
    HostModuleRecord* record = makeModule(0, 1, &hugePinCountHost, 0);
    ASSERT_NE(record, nullptr);
    auto* module = static_cast<TestModule*>(record->object);
    PinProperties audio{};
    audio.datatype = PinDatatype::Audio;
    module->descriptions = {audio};
    record->dispatcher(record, DispatcherOpcode::Open, 0, 0, nullptr, 0.0f);
    EXPECT_EQ(module->pinCount(), 0) << count;
    EXPECT_EQ(module->pinAt(0), nullptr) << count;
    record->dispatcher(record, DispatcherOpcode::Close, 0, 0, nullptr, 0.0f);
  }
}

}  // namespace

// --- the real libraries through the stand-in host ----------------------------------------------

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "host/host_instance.h"
#include "host/module_library.h"

namespace {

struct FilterSetting {
  float sampleRate;
  int16_t filterType;
  int16_t filterStages;  // list item: stages - 1
  float cutoff;          // sample value (Hz / 10 in the Hz modes)
  float q;               // sample value (Q / 10 in the Q modes)
  float peakLimit;       // 0: resonant, the peak is not judged
};

std::unique_ptr<host::HostInstance> openFilter(host::ModuleLibrary& library,
                                               const FilterSetting& s) {
  std::string error;
  host::InstanceOptions options;
  options.bufferCapacity = 1024;
  auto instance = host::HostInstance::create(library, options, &error);
  EXPECT_NE(instance, nullptr) << error;
  if (!instance) return nullptr;
  instance->setSampleRate(s.sampleRate);
  instance->setBlockSize(1024);
  instance->open();
  instance->setListValue(3, s.filterType);
  instance->sendPinStatus(3, PinStatus::SingleChange);
  instance->setListValue(5, s.filterStages);
  instance->sendPinStatus(5, PinStatus::SingleChange);
  for (int32_t pin = 0; pin < 3; ++pin) instance->sendPinStatus(pin, PinStatus::Streaming);
  instance->fill(1, s.cutoff);
  instance->fill(2, s.q);
  return instance;
}

// Uniform noise in [-1, 1) from a fixed linear congruential sequence.
void fillNoise(float* samples, int32_t count, uint32_t& state) {
  for (int32_t k = 0; k < count; ++k) {
    state = state * 1664525u + 1013904223u;
    samples[k] = static_cast<float>(state >> 8) * (1.0f / 8388608.0f) - 1.0f;
  }
}

// modhost validate, check "settles" (seed 1, case 0x8db72734a9527aec, and others at rates below
// 20 kHz): with the default cutoff sample 1000 (10 kHz) above the nyquist frequency, the cutoff
// was limited to nyquist itself, where the design's sine is zero: the poles sit on the unit
// circle at z = -1. A low-pass cascade fed noise of amplitude 1 then grew without bound (8
// stages at 44100 Hz with cutoff 5000, inside the pin's range: peak 8e8 after 9 s, 1.9e16 after
// 92 s), and with a silent input it never fell silent. The cutoff is now limited to the same
// 0.99 x nyquist as the pitch modes.
TEST(FilterAtTheNyquistLimit, StaysBoundedAndFallsSilent) {
  std::string error;
  auto library = host::ModuleLibrary::load(BIQUAD_CASCADE_LIBRARY, &error);
  ASSERT_NE(library, nullptr) << error;
  // Q 0.707 (sample 0.0707): no resonance, so the output stays near the input's level. Q 20
  // (the pin's default sample 2) resonates, up to 20 per stage, and is only required to settle.
  const FilterSetting settings[] = {
      {44100.0f, 0, 7, 5000.0f, 0.0707f, 4.0f},   {44100.0f, 0, 1, 20000.0f, 0.0707f, 4.0f},
      {384000.0f, 1, 7, 20000.0f, 0.0707f, 4.0f}, {11025.0f, 4, 7, 1000.0f, 0.0707f, 4.0f},
      {8000.0f, 0, 2, 1000.0f, 2.0f, 0.0f},       {16000.0f, 2, 3, 1000.0f, 2.0f, 0.0f},
  };
  for (const FilterSetting& s : settings) {
    SCOPED_TRACE(testing::Message()
                 << s.sampleRate << " Hz, type " << s.filterType << ", " << s.filterStages + 1
                 << " stages, cutoff " << s.cutoff << ", q " << s.q);
    auto filter = openFilter(*library, s);
    ASSERT_NE(filter, nullptr);
    uint32_t noise = 1;
    float peak = 0.0f;
    for (int block = 0; block < 2000; ++block) {  // 46 s at 44100 Hz
      fillNoise(filter->buffer(0), 1024, noise);
      filter->process(0, 1024);
      const float* out = filter->buffer(6);
      for (int32_t k = 0; k < 1024; ++k) peak = std::max(peak, std::fabs(out[k]));
    }
    // Without resonance the response at and near nyquist stays near unit gain; with it the
    // output must at least stay finite.
    if (s.peakLimit > 0.0f) {
      EXPECT_LT(peak, s.peakLimit);
    }
    EXPECT_TRUE(std::isfinite(peak));
    // Then silence: the module reports its output no longer changing.
    filter->fill(0, 0.0f);
    int blocks = 0;
    while (filter->reportedStatus(6) == PinStatus::Streaming && blocks < 4096) {
      filter->process(0, 1024);
      ++blocks;
    }
    EXPECT_EQ(filter->reportedStatus(6), PinStatus::SingleChange)
        << "after " << blocks << " silent blocks";
  }
}

}  // namespace

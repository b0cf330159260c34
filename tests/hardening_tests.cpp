// Regression cases for faults that the validator (modhost validate) and the interface fuzz target
// found. Each case names the input that exposed the fault.
#include <gtest/gtest.h>

#include <cstring>

#include "module_base.h"
#include "test_module.h"

extern "C" int32_t getModuleProperties(int32_t moduleIndex, ModuleProperties* properties);
extern "C" HostModuleRecord* makeModule(int32_t moduleIndex, int32_t objectKind,
                                        HostCallback hostCallback, int32_t hostValue);

namespace {

int32_t pinCountTwo(HostModuleRecord*, int32_t opcode, int32_t, int32_t, void*, float) {
  return opcode == GetPinCount ? 2 : 0;
}

// A test module with two described pins, opened, closed at the end of the test.
class NullArgumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record = makeModule(0, 1, &pinCountTwo, 0);
    ASSERT_NE(record, nullptr);
    module = static_cast<TestModule*>(record->object);
    PinProperties audio{};
    audio.datatype = Audio;
    PinProperties list{};
    list.datatype = List;
    module->descriptions = {audio, list};
    record->dispatcher(record, Open, 0, 0, nullptr, 0.0f);
  }
  void TearDown() override { record->dispatcher(record, Close, 0, 0, nullptr, 0.0f); }

  HostModuleRecord* record = nullptr;
  TestModule* module = nullptr;
};

// Fuzz input tests/fuzz/regressions/pin-properties-null-record: dispatcher opcode 6 with a null
// ptr made the module write its description through null.
TEST_F(NullArgumentTest, GetPinPropertiesWithoutRecordIsRefused) {
  for (int32_t index : {0, 1, 2, -1}) {
    EXPECT_EQ(record->dispatcher(record, GetPinProperties, index, 0, nullptr, 0.0f), 0) << index;
  }
  // With a record the same descriptions are still answered.
  PinProperties properties{};
  EXPECT_EQ(record->dispatcher(record, GetPinProperties, 1, 0, &properties, 0.0f), 1);
  EXPECT_EQ(properties.datatype, List);
}

// The same class of host fault at the other two entries that take a host record.
TEST_F(NullArgumentTest, EventEntryIgnoresANullEvent) {
  const size_t traced = module->trace.size();
  record->eventEntry(record->object, nullptr);
  EXPECT_EQ(module->trace.size(), traced);
  HostEvent event{};
  event.type = PinStatusChange;
  event.argB = Streaming;
  event.argD = 1;
  record->eventEntry(record->object, &event);
  EXPECT_EQ(module->pinAt(1)->status, Streaming);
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
  return opcode == GetPinCount ? hugePinCount : 0;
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
    audio.datatype = Audio;
    module->descriptions = {audio};
    record->dispatcher(record, Open, 0, 0, nullptr, 0.0f);
    EXPECT_EQ(module->pinCount(), 0) << count;
    EXPECT_EQ(module->pinAt(0), nullptr) << count;
    record->dispatcher(record, Close, 0, 0, nullptr, 0.0f);
  }
}

}  // namespace

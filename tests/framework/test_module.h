// A small module compiled into the framework tests: its pin descriptions are set by each test
// and it records every virtual operation the framework calls on it.
#pragma once

#include <string>
#include <vector>

#include "framework/module_base.h"

constexpr uint32_t kTestMagic = 0x7E57AB1E;

// Every overridden operation appends a readable line to trace, such as "describe 1" or "status 1
// 2", so a test can check which calls the framework made, in what order and with which arguments.
struct TestModule final : ModuleBase {
  TestModule(HostCallback callback, int32_t hostValue) noexcept : ModuleBase(callback, hostValue) {}
  // The counter is static, so a test can still read it after the object has been deleted.
  ~TestModule() override { ++destroyed; }

  void onPinStatusChange(Pin& pin) noexcept override {
    trace.push_back("status " + std::to_string(pin.index) + " " + std::to_string(pin.status));
  }
  bool getPinProperties(int32_t index, PinProperties* properties) noexcept override {
    trace.push_back("describe " + std::to_string(index));
    // The index is logged before the range check, so refused queries show in trace too; a negative
    // or out-of-range index returns false and leaves properties untouched.
    if (index < 0 || static_cast<size_t>(index) >= descriptions.size()) return false;
    *properties = descriptions[static_cast<size_t>(index)];
    return true;
  }
  void close() noexcept override { ++closed; }
  void onDispatch8() noexcept override { trace.push_back("dispatch8"); }
  void onDispatch8Index(int32_t index) noexcept override {
    trace.push_back("dispatch8Index " + std::to_string(index));
  }
  void onEvent2(int32_t first, int32_t second, int16_t third) noexcept override {
    trace.push_back("event2 " + std::to_string(first) + " " + std::to_string(second) + " " +
                    std::to_string(third));
  }
  void onDispatch12(int32_t value, int32_t index, void* ptr) noexcept override {
    // The pointer is logged as its integer value, so a test can match the exact address it passed.
    trace.push_back("dispatch12 " + std::to_string(value) + " " + std::to_string(index) + " " +
                    std::to_string(reinterpret_cast<intptr_t>(ptr)));
  }

  static void routineA(void*, int32_t, int32_t) noexcept {}
  static void routineB(void*, int32_t, int32_t) noexcept {}
  static void routineCalled(void* object) noexcept {
    static_cast<TestModule*>(object)->trace.push_back("routine");
  }

  std::vector<PinProperties> descriptions;
  std::vector<std::string> trace;
  // These counters are shared by all instances and nothing here resets them, so a test compares
  // them against values it read earlier rather than against absolute numbers.
  static inline int destroyed = 0;
  static inline int closed = 0;
  // When set, createModule fails as if allocation had failed.
  static inline bool failAllocation = false;
};

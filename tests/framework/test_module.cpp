/*
 * Supplies the framework's library hooks for the test module: a fixed description, the test magic
 * value, and a new TestModule unless a test has set failAllocation.
 */
#include "tests/framework/test_module.h"

const uint32_t library::kMagic = kTestMagic;

bool library::describeModule(ModuleProperties* properties) noexcept {
  properties->identifier = "test:Module";
  properties->displayName = "Test Module";
  properties->aboutText = "Test Module\nfor the framework tests";
  return true;
}

ModuleBase* library::createModule(HostCallback hostCallback, int32_t hostValue) noexcept {
  if (TestModule::failAllocation) return nullptr;
  return createModuleOf<TestModule>(hostCallback, hostValue);
}

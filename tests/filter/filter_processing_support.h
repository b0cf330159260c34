// Helpers shared by the filter processing tests: the real library loaded through the stand-in
// host, the module object behind an instance, and the addresses of its three routines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/host_instance.h"
#include "host/module_library.h"
#include "modules/biquad_cascade/biquad_cascade_module.h"

namespace filter_test {

inline host::ModuleLibrary& filterLibrary() {
  static std::unique_ptr<host::ModuleLibrary> library = [] {
    std::string error;
    auto loaded = host::ModuleLibrary::load(BIQUAD_CASCADE_LIBRARY, &error);
    if (!loaded) ADD_FAILURE() << error;
    return loaded;
  }();
  return *library;
}

// An opened instance of the real library.
inline std::unique_ptr<host::HostInstance> openFilter(int32_t blockSize = 1024,
                                                      float sampleRate = 44100.0f,
                                                      host::InstanceOptions options = {}) {
  std::string error;
  auto instance = host::HostInstance::create(filterLibrary(), options, &error);
  if (!instance) {
    ADD_FAILURE() << error;
    return instance;
  }
  instance->setSampleRate(sampleRate);
  instance->setBlockSize(blockSize);
  instance->open();
  return instance;
}

// The module object inside the library (same class definition as the one compiled into the
// tests), for reading its fields.
inline BiquadCascadeModule& moduleOf(host::HostInstance& instance) {
  return *static_cast<BiquadCascadeModule*>(instance.record()->object);
}

// The cascade core of that module object, to force a kernel or start from a prepared state.
inline cascade::CascadeCore& coreOf(host::HostInstance& instance) {
  return moduleOf(instance).core();
}

// The library's three routines, learned from an instance: the one open selects, the one a
// cutoff change selects while the input streams, and the one an input change to Static selects.
struct Routines {
  ProcessRoutine watching = nullptr;
  ProcessRoutine filtering = nullptr;
  ProcessRoutine filteringToSleep = nullptr;
};

inline const Routines& filterRoutines() {
  static const Routines routines = [] {
    Routines learned;
    auto instance = openFilter();
    if (!instance) return learned;
    learned.watching = instance->currentRoutine();
    instance->sendPinStatus(BiquadCascadeModule::InputPin, PinStatus::Streaming);
    instance->sendPinStatus(BiquadCascadeModule::CutoffPin, PinStatus::Streaming);
    learned.filtering = instance->currentRoutine();
    instance->sendPinStatus(BiquadCascadeModule::InputPin, PinStatus::Static);
    learned.filteringToSleep = instance->currentRoutine();
    return learned;
  }();
  return routines;
}

inline const char* routineName(ProcessRoutine routine) {
  const Routines& r = filterRoutines();
  if (routine == r.watching) return "processWatchingInput";
  if (routine == r.filtering) return "processFiltering";
  if (routine == r.filteringToSleep) return "processFilteringToSleep";
  return "unknown routine";
}

// Every kernel of the library's table, narrowest first.
inline std::vector<cascade::KernelId> allKernels() {
  std::vector<cascade::KernelId> kernels;
  for (const cascade::KernelSet* kernel : cascade::kKernelTable) {
    kernels.push_back(cascade::kernelId(*kernel));
  }
  return kernels;
}

inline const char* kernelName(cascade::KernelId kernel) { return cascade::kernelSet(kernel).name; }

// Whether this processor runs the kernel (the tests of the others are skipped).
inline bool runsHere(cascade::KernelId kernel) { return kernel <= cascade::widestKernel(); }

// A test run once per kernel of the table, skipped for the kernels this processor does not run.
class PerKernelTest : public ::testing::TestWithParam<cascade::KernelId> {
 protected:
  void SetUp() override {
    if (!runsHere(GetParam())) {
      GTEST_SKIP() << "this processor does not run the " << kernelName(GetParam()) << " kernel";
    }
  }
};

// Such a test's cases named after their kernels.
inline std::string kernelCaseName(const ::testing::TestParamInfo<cascade::KernelId>& info) {
  return kernelName(info.param);
}

}  // namespace filter_test

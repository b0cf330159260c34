// "test:Fault": a pass-through module that fails in its processing routine once it has passed
// kFaultFrame samples, built twice for the LV2 bridge's fault tests: LV2_FAULT_CRASH dies of an
// illegal instruction, LV2_FAULT_HANG never returns.
#include <unistd.h>

#include "module_base.h"

namespace {

constexpr int64_t kFaultFrame = 4800;

class FaultModule final : public ModuleBase {
 public:
  using ModuleBase::ModuleBase;

  void open() noexcept override {
    ModuleBase::open();
    setProcessFunction(process);
  }

  bool getPinProperties(int32_t index, PinProperties* properties) noexcept override;

  static void process(void* object, int32_t startOffset, int32_t sampleCount) noexcept {
    auto& m = *static_cast<FaultModule*>(object);
    if (m.input == nullptr || m.output == nullptr || sampleCount <= 0) return;
    if (m.frames + sampleCount > kFaultFrame) fail();
    for (int32_t k = 0; k < sampleCount; ++k) m.output[startOffset + k] = m.input[startOffset + k];
    m.frames += sampleCount;
  }

  static void fail() noexcept {
#if defined(LV2_FAULT_CRASH)
    __builtin_trap();
#else
    for (;;) sleep(1);
#endif
  }

  float* input = nullptr;
  float* output = nullptr;
  int64_t frames = 0;
};

const PinSpec<FaultModule> kPins[] = {
    {"In", PinDirection::In, PinDatatype::Audio, "0", nullptr, 0,
     [](FaultModule& m) -> void* { return &m.input; }},
    {"Out", PinDirection::Out, PinDatatype::Audio, nullptr, nullptr, 0,
     [](FaultModule& m) -> void* { return &m.output; }},
};

bool FaultModule::getPinProperties(int32_t index, PinProperties* properties) noexcept {
  return describePin(kPins, *this, index, properties);
}

}  // namespace

const uint32_t library::kMagic = 0xFA017000;
bool library::describeModule(ModuleProperties* properties) noexcept {
#if defined(LV2_FAULT_CRASH)
  properties->identifier = "test:FaultCrash";
#else
  properties->identifier = "test:FaultHang";
#endif
  properties->displayName = "Fault";
  properties->aboutText = "Fault\nA module that fails after a while, for testing hosts";
  return true;
}
ModuleBase* library::createModule(HostCallback hostCallback, int32_t hostValue) noexcept {
  return createModuleOf<FaultModule>(hostCallback, hostValue);
}

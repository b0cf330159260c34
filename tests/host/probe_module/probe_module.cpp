// "test:Probe": a module library built only for the tests. Its "Behaviour" pin selects what the
// processing routine does, including the faults a validator must catch, and its "Host Answers"
// behaviour writes what the host answered to each request into the output buffer.
#include <cstdlib>
#include <cstring>

#include "framework/module_base.h"
#include "processor/mxcsr.h"

namespace {

// Values follow the order of the items in the Behaviour list pin, and the int16_t base matches the
// field that the pin's variable points to.
enum Behaviour : int16_t {
  PassThrough = 0,
  HostAnswers = 1,
  AllocateInProcess = 2,
  ChangeRounding = 3,
  WriteNaN = 4,
  AskForSleep = 5,
};

class ProbeModule final : public ModuleBase {
 public:
  using ModuleBase::ModuleBase;

  void open() noexcept override {
    ModuleBase::open();
    // The process routine must be set before the buffer query, so the host sees the change at
    // open.
    setProcessFunction(process);
    char area[kHostBufferSize];
    // The area lives on the stack only for the length of this call; the host sees its address as
    // the request's pointer.
    callHost(HostOpcode::QueryHostBuffer, 0, 0, area);
  }

  bool getPinProperties(int32_t index, PinProperties* properties) noexcept override;

  // Static, so it can be handed to the host as a plain function; the object pointer is this
  // module.
  static void process(void* object, int32_t startOffset, int32_t sampleCount) noexcept {
    auto& m = *static_cast<ProbeModule*>(object);
    // Unconnected pins or an empty block leave the output untouched.
    if (m.input == nullptr || m.output == nullptr || sampleCount <= 0) return;
    float* out = m.output + startOffset;
    const float* in = m.input + startOffset;
    switch (m.behaviour) {
      case HostAnswers: {
        // The order of these answers is the order in which the host tests read them back, word 0
        // to word 3.
        const int32_t answers[] = {
            m.callHost(HostOpcode::GetPinCount),
            m.callHost(HostOpcode::GetSampleClock),
            m.callHost(HostOpcode::GetPinValueStorage, 3),
            m.callHost(HostOpcode::GetPinValueStorage, 1000),
        };
        // memcpy keeps each integer's bits in a float slot; a block shorter than four samples gets
        // only its first answers.
        for (int32_t k = 0; k < sampleCount && k < 4; ++k) {
          std::memcpy(&out[k], &answers[k], sizeof(float));
        }
        return;
      }
      case AllocateInProcess: {
        // The volatile pointer keeps the allocation from being optimized away, so an allocation in
        // the process routine is really made.
        void* volatile scratch = std::malloc(64);
        std::free(scratch);
        break;
      }
      case ChangeRounding: {
        uint32_t mxcsr;
        __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
        mxcsr |= kMxcsrRoundTowardZero;  // left in place
        __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
        break;
      }
      // NaN is written in place of the input, and the pass-through copy below is skipped.
      case WriteNaN:
        for (int32_t k = 0; k < sampleCount; ++k) out[k] = __builtin_nanf("");
        return;
      case AskForSleep:
        // Sleep is only requested here; the block still copies its input like pass-through.
        m.callHost(HostOpcode::RequestSleep);
        break;
      default:
        break;
    }
    for (int32_t k = 0; k < sampleCount; ++k) out[k] = in[k];
  }

  // The host writes its buffer addresses into these through the pin variables, before open.
  float* input = nullptr;
  float* output = nullptr;
  int16_t behaviour = PassThrough;
};

// Array order gives the pin indexes 0 to 3; Extra has no variable, so the host supplies its
// storage instead.
const PinSpec<ProbeModule> kPins[] = {
    {"In", PinDirection::In, PinDatatype::Audio, "0", nullptr, 0,
     [](ProbeModule& m) -> void* { return &m.input; }},
    {"Out", PinDirection::Out, PinDatatype::Audio, nullptr, nullptr, 0,
     [](ProbeModule& m) -> void* { return &m.output; }},
    {"Behaviour", PinDirection::Setting, PinDatatype::List, "0",
     "Pass Through,Host Answers,Allocate In Process,Change Rounding,Write NaN,Ask For Sleep", 0,
     [](ProbeModule& m) -> void* { return &m.behaviour; }},
    {"Extra", PinDirection::In, PinDatatype::Audio, "0", nullptr, PinFlagRepeatable,
     [](ProbeModule&) -> void* { return nullptr; }},
};

bool ProbeModule::getPinProperties(int32_t index, PinProperties* properties) noexcept {
  // Each description is built from kPins, including indexes past the end that the repeatable Extra
  // pin covers.
  return describePin(kPins, *this, index, properties);
}

}  // namespace

const uint32_t library::kMagic = 0x50A0BE00;
bool library::describeModule(ModuleProperties* properties) noexcept {
  // The strings are literals, so the pointers stay valid for the host after the call returns.
  properties->identifier = "test:Probe";
  properties->displayName = "Probe";
  properties->aboutText = "Probe\nA module for testing hosts";
  return true;
}
ModuleBase* library::createModule(HostCallback hostCallback, int32_t hostValue) noexcept {
  return createModuleOf<ProbeModule>(hostCallback, hostValue);
}

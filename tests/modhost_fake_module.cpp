// "tt:GainSplit", a module written straight against the binary interface without the project's
// framework: modhost must drive any library that follows the interface, not only ours.
//
// Pins: "Audio In", an unnumbered description that takes no pin, "Gain" (volts: 10 is unity),
// "Polarity" (Normal, Inverted), and two outputs: "Scaled Out" = input * gain * polarity and
// "Dry Out" = input.
//
// Compiled once per variant; the broken ones give modhost's error messages something to find:
//   MODHOST_FAKE_GAIN_SPLIT     the working module
//   MODHOST_FAKE_NO_EXPORTS     neither export under its interface name
//   MODHOST_FAKE_REFUSES_INDEX  getModuleProperties refuses module index 0
//   MODHOST_FAKE_NULL_INSTANCE  makeModule returns null
//   MODHOST_FAKE_HANGS          processing never returns
// and the hostile ones strike once the process has run kFaultAfter samples through them, so that
// a render has written part of its file by then:
//   MODHOST_FAKE_CRASHES        processing dies of SIGSEGV
//   MODHOST_FAKE_EXITS          processing calls exit(0)
//   MODHOST_FAKE_FORKS          each instance's processing forks once; the child waits forever
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(MODHOST_FAKE_HANGS) || defined(MODHOST_FAKE_FORKS)
#include <unistd.h>
#endif

#include "host_interface.h"

namespace {

struct GainSplit {
  HostModuleRecord record;
  HostCallback callback = nullptr;
  float* input = nullptr;
  float* gain = nullptr;
  int16_t polarity = 0;
  float* scaled = nullptr;
  float* dry = nullptr;
  bool forked = false;
};

constexpr size_t kNoVariable = SIZE_MAX;

struct Description {
  const char* name;
  int32_t direction;
  int32_t datatype;
  const char* defaultText;
  const char* rangeText;
  int32_t flags;
  size_t variable;  // offset in GainSplit
};

const Description kDescriptions[] = {
    {"Audio In", PinDirection::In, PinDatatype::Audio, "0", nullptr, 0, offsetof(GainSplit, input)},
    {"Hidden", PinDirection::In, PinDatatype::List, "0", "A,B", PinFlagUnnumbered, kNoVariable},
    {"Gain", PinDirection::In, PinDatatype::Audio, "10", "0,20", 0, offsetof(GainSplit, gain)},
    {"Polarity", PinDirection::In, PinDatatype::List, "0", "Normal,Inverted", 0,
     offsetof(GainSplit, polarity)},
    {"Scaled Out", PinDirection::Out, PinDatatype::Audio, nullptr, nullptr, 0,
     offsetof(GainSplit, scaled)},
    {"Dry Out", PinDirection::Out, PinDatatype::Audio, nullptr, nullptr, 0,
     offsetof(GainSplit, dry)},
};
constexpr int32_t kDescriptionCount = sizeof kDescriptions / sizeof kDescriptions[0];

void processNothing(void*, int32_t, int32_t) {}

// Samples run through every instance of this process.
int64_t processedSamples = 0;
constexpr int64_t kFaultAfter = 4096;

void strike([[maybe_unused]] GainSplit& module) {
#if defined(MODHOST_FAKE_CRASHES)
  void (*volatile nowhere)() = nullptr;
  nowhere();
#elif defined(MODHOST_FAKE_EXITS)
  std::exit(0);
#elif defined(MODHOST_FAKE_FORKS)
  if (!module.forked && fork() == 0) {
    for (;;) pause();
  }
  module.forked = true;
#endif
}

void processGainSplit(void* object, int32_t startOffset, int32_t sampleCount) {
#if defined(MODHOST_FAKE_HANGS)
  for (;;) pause();
#endif
  GainSplit& module = *static_cast<GainSplit*>(object);
  processedSamples += sampleCount > 0 ? sampleCount : 0;
  if (processedSamples >= kFaultAfter) strike(module);
  const float sign = module.polarity != 0 ? -1.0f : 1.0f;
  for (int32_t k = startOffset; k < startOffset + sampleCount; ++k) {
    module.scaled[k] = module.input[k] * module.gain[k] * sign;
    module.dry[k] = module.input[k];
  }
}

int32_t dispatch(HostModuleRecord* record, int32_t opcode, int32_t index, int32_t, void* ptr,
                 float) {
  GainSplit* module = static_cast<GainSplit*>(record->object);
  switch (opcode) {
    case DispatcherOpcode::Open:
      module->record.processFunction = processGainSplit;
      if (module->callback != nullptr) {
        module->callback(record, HostOpcode::ProcessFunctionChanged, 0, 0, nullptr, 0.0f);
      }
      return 0;
    case DispatcherOpcode::Close:
      delete module;
      return 1;
    case DispatcherOpcode::GetPinProperties: {
      if (index < 0 || index >= kDescriptionCount) return 0;
      const Description& description = kDescriptions[index];
      PinProperties* properties = static_cast<PinProperties*>(ptr);
      properties->variable = description.variable == kNoVariable
                                 ? nullptr
                                 : reinterpret_cast<char*>(module) + description.variable;
      properties->direction = description.direction;
      properties->datatype = description.datatype;
      properties->name = description.name;
      properties->defaultText = description.defaultText;
      properties->rangeText = description.rangeText;
      properties->flags = description.flags;
      return 1;
    }
    default:
      return 0;
  }
}

void handleEvent(void*, const HostEvent*) {}

#if defined(MODHOST_FAKE_REFUSES_INDEX)
constexpr bool kRefusesIndex0 = true;
#else
constexpr bool kRefusesIndex0 = false;
#endif
#if defined(MODHOST_FAKE_NULL_INSTANCE)
constexpr bool kMakesNoInstance = true;
#else
constexpr bool kMakesNoInstance = false;
#endif

int32_t describe(int32_t moduleIndex, ModuleProperties* properties) {
  properties->interfaceVersion = kInterfaceVersion;
  if (moduleIndex != 0 || kRefusesIndex0) return 0;
  properties->identifier = "tt:GainSplit";
  properties->displayName = "Test Gain Split";
  properties->aboutText = "Test Gain Split\nA module without the framework, for modhost's tests";
  return 1;
}

HostModuleRecord* create(int32_t moduleIndex, int32_t objectKind, HostCallback hostCallback,
                         int32_t hostValue) {
  if (moduleIndex != 0 || objectKind != 1 || kMakesNoInstance) return nullptr;
  GainSplit* module = new (std::nothrow) GainSplit{};
  if (module == nullptr) return nullptr;
  module->callback = hostCallback;
  module->record.magic = 0x7E57AB1E;
  module->record.formatWord = 1;
  module->record.hostValue = hostValue;
  module->record.object = module;
  module->record.dispatcher = dispatch;
  module->record.processFunction = processNothing;
  module->record.eventEntry = handleEvent;
  return &module->record;
}

}  // namespace

#if defined(MODHOST_FAKE_NO_EXPORTS)
MODULE_EXPORT int32_t describeTheModule(int32_t moduleIndex, ModuleProperties* properties) {
  return describe(moduleIndex, properties);
}
MODULE_EXPORT HostModuleRecord* createTheModule(int32_t moduleIndex, int32_t objectKind,
                                                HostCallback hostCallback, int32_t hostValue) {
  return create(moduleIndex, objectKind, hostCallback, hostValue);
}
#else
MODULE_EXPORT int32_t getModuleProperties(int32_t moduleIndex, ModuleProperties* properties) {
  return describe(moduleIndex, properties);
}
MODULE_EXPORT HostModuleRecord* makeModule(int32_t moduleIndex, int32_t objectKind,
                                           HostCallback hostCallback, int32_t hostValue) {
  return create(moduleIndex, objectKind, hostCallback, hostValue);
}
#endif

#include "quantizer_module.h"

namespace {
const PinSpec<QuantizerModule> kPins[] = {
    {"Signal In", In, Audio, "0", nullptr, 0,
     [](QuantizerModule& m) -> void* { return &m.inputBuffer; }},
    {"Step Size", In, Audio, "1", nullptr, 0,
     [](QuantizerModule& m) -> void* { return &m.stepBuffer; }},
    {"Signal Out", Out, Audio, nullptr, nullptr, 0,
     [](QuantizerModule& m) -> void* { return &m.outputBuffer; }},
    {"Resolution", Setting, List, "1", "Samplerate,Block Rate", 0,
     [](QuantizerModule& m) -> void* { return &m.resolution; }},
};
}  // namespace

const uint32_t library::kMagic = 0x74F33BF0;
bool library::describeModule(ModuleProperties* properties) noexcept {
  return QuantizerModule::describeModule(properties);
}
ModuleBase* library::createModule(HostCallback hostCallback, int32_t hostValue) noexcept {
  return createModuleOf<QuantizerModule>(hostCallback, hostValue);
}

QuantizerModule::QuantizerModule(HostCallback hostCallback, int32_t hostValue) noexcept
    : ModuleBase(hostCallback, hostValue) {}

bool QuantizerModule::describeModule(ModuleProperties* properties) noexcept {
  properties->identifier = "pw:Quantizer";
  properties->displayName = "Pellwick Quantizer";
  properties->aboutText =
      "Pellwick Quantizer v1.1\n"
      "\n"
      "Rounds a signal to the nearest multiple of a step.\n"
      "Step read per sample or once per block.";
  return true;
}

bool QuantizerModule::getPinProperties(int32_t index, PinProperties* properties) noexcept {
  return describePin(kPins, *this, index, properties);
}

void QuantizerModule::open() noexcept { ModuleBase::open(); }

void QuantizerModule::onPinStatusChange(Pin&) noexcept {}

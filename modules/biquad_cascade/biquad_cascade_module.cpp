/*
 * Describes KR_Cascadix2 to the host and starts it. A pin table ties each pin's name, direction,
 * type, default and range to a member of the module. The library entry points forward to the
 * module's own describeModule and to createModuleOf. getPinProperties answers the host's pin
 * queries from that table by index. open puts the module in its input-watching routine before
 * preparing the cascade core with the host's sample rate and block size.
 */
#include "biquad_cascade_module.h"

namespace {
// A pin's index is its position here. CascadeAdapter::kPinKinds lists the same eight pins in the
// same order: three audio inputs, three lists, the audio output, then the Input Mode setting as a
// list. Reordering one without the other breaks the native plug-ins' bit-for-bit match.
const PinSpec<BiquadCascadeModule> kPins[] = {
    {"Input", PinDirection::In, PinDatatype::Audio, "0", nullptr, 0x200,
     [](BiquadCascadeModule& m) -> void* { return &m.inputBuffer; }},
    {"Freq(Hz) | Pitch(v)", PinDirection::In, PinDatatype::Audio, "1000", "20000,10,20000,10", 0,
     [](BiquadCascadeModule& m) -> void* { return &m.cutoffBuffer; }},
    {"Q | Res(v)", PinDirection::In, PinDatatype::Audio, "2", "30,0.01,30,0.01", 0,
     [](BiquadCascadeModule& m) -> void* { return &m.qBuffer; }},
    {"Filter Type", PinDirection::In, PinDatatype::List, "0", "LP,HP,BP1,BP2,Notch", 0,
     [](BiquadCascadeModule& m) -> void* { return &m.filterType; }},
    {"Gain Compensation", PinDirection::In, PinDatatype::List, "0", "Off,On", 0,
     [](BiquadCascadeModule& m) -> void* { return &m.gainCompensation; }},
    {"Filter Stages", PinDirection::In, PinDatatype::List, "2", "1,2,3,4,5,6,7,8", 0,
     [](BiquadCascadeModule& m) -> void* { return &m.filterStages; }},
    {"  Output", PinDirection::Out, PinDatatype::Audio, "0", nullptr, 0,
     [](BiquadCascadeModule& m) -> void* { return &m.outputBuffer; }},
    {"Input Mode", PinDirection::Setting, PinDatatype::List, "0", "Hz/Q,Pitch/Res,Hz/Res,Pitch/Q",
     0, [](BiquadCascadeModule& m) -> void* { return &m.inputMode; }},
};
}  // namespace

const uint32_t library::kMagic = 0x61E85000;
bool library::describeModule(ModuleProperties* properties) noexcept {
  return BiquadCascadeModule::describeModule(properties);
}
ModuleBase* library::createModule(HostCallback hostCallback, int32_t hostValue) noexcept {
  return createModuleOf<BiquadCascadeModule>(hostCallback, hostValue);
}

BiquadCascadeModule::BiquadCascadeModule(HostCallback hostCallback, int32_t hostValue) noexcept
    : ModuleBase(hostCallback, hostValue) {}

bool BiquadCascadeModule::describeModule(ModuleProperties* properties) noexcept {
  properties->identifier = "KR_Cascadix2";
  properties->displayName = "KR_Cascadix2 1.0.1+";
  properties->aboutText =
      "KR_Cascadix2 v1.0.14\n"
      "Cascade of one to eight identical biquad sections.\n"
      "Audio-rate cutoff and Q, table-driven coefficients.\n"
      "Gain compensation, silence detection and sleep.";
  return true;
}

// The host's index goes unchanged to describePin over kPins, so the answer for any index is
// whatever describePin gives for it.
bool BiquadCascadeModule::getPinProperties(int32_t index, PinProperties* properties) noexcept {
  return describePin(kPins, *this, index, properties);
}

// Every open, a reopen included, starts from processWatchingInput, as CascadeAdapter::open starts
// from Routine::WatchingInput.
void BiquadCascadeModule::open() noexcept {
  setProcessFunction(processWatchingInput);
  ModuleBase::open();
  // The shared lookup tables were built when the library was loaded and do not depend on the
  // sample rate: this instance's pitch limit comes from its own nyquist when it reads them.
  core_.prepare(getSampleRate(), getBlockSize());
}

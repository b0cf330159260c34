/*
 * Connects the quantizer to the host through a pin table that maps each pin to a field, a kernel
 * set chosen once at load, and four static routines the host calls with the object pointer. open
 * starts on the per-sample routine. Each pin status change then picks the per-sample or per-block
 * routine from resolution, and the sleeping variant while the input is not streaming. Every
 * routine goes through quantizeWithSampleSteps or quantizeWithBlockStep, which run the kernel
 * under the default SSE control state; the sleeping variants also count samplesToSleep down.
 */
#include "quantizer_module.h"

#include <limits>

#include "processor/fp_control_scope.h"
#include "quantizer_kernels.h"

namespace {
// Entries follow PinNumber order, and each lambda returns the address of the field the host writes
// for that pin. Resolution's default "1" is the list's second item, Block Rate, which
// streamingRoutine treats as per-block.
const PinSpec<QuantizerModule> kPins[] = {
    {"Signal In", PinDirection::In, PinDatatype::Audio, "0", nullptr, 0,
     [](QuantizerModule& m) -> void* { return &m.inputBuffer; }},
    {"Step Size", PinDirection::In, PinDatatype::Audio, "1", nullptr, 0,
     [](QuantizerModule& m) -> void* { return &m.stepBuffer; }},
    {"Signal Out", PinDirection::Out, PinDatatype::Audio, nullptr, nullptr, 0,
     [](QuantizerModule& m) -> void* { return &m.outputBuffer; }},
    {"Resolution", PinDirection::Setting, PinDatatype::List, "1", "Samplerate,Block Rate", 0,
     [](QuantizerModule& m) -> void* { return &m.resolution; }},
};

// Chosen once when the library is loaded, so the audio path neither tests the processor nor
// passes a guard variable.
const quantizer::KernelSet& kernels = quantizer::bestKernels();

// Routines get the module back only as the void* object pointer the host passes; this turns it
// back into the module.
QuantizerModule& moduleOf(void* object) { return *static_cast<QuantizerModule*>(object); }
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

void QuantizerModule::open() noexcept {
  ModuleBase::open();
  setProcessFunction(processStepPerSample);
  // The host may write into this area; the module never reads it, so it needs no initialising.
  unsigned char hostArea[kHostBufferSize];
  callHost(HostOpcode::QueryHostBuffer, 0, 0, hostArea, 0.0f);
}

void QuantizerModule::onPinStatusChange(Pin& pin) noexcept {
  if (pin.index == Resolution) setProcessFunction(streamingRoutine());
  // Every status change, whichever pin it concerns, passes the input's status on again.
  const int32_t inputStatus = pinStatus(SignalIn);
  sendPinStatus(SignalOut, inputStatus);
  // Statuses at or above Streaming run without a countdown; any lower status restarts it.
  if (inputStatus >= PinStatus::Streaming) {
    setProcessFunction(streamingRoutine());
  } else {
    // This is reset on every non-streaming change, so each such change restarts the countdown.
    // With a block size of 64 and blocks of 64, sleep is requested after the first block.
    samplesToSleep = getBlockSize();
    setProcessFunction(sleepingRoutine());
  }
}

ProcessRoutine QuantizerModule::streamingRoutine() const noexcept {
  // Any nonzero list index selects the block step; index 0 (Samplerate) reads the step per sample.
  return resolution != 0 ? processStepPerBlock : processStepPerSample;
}

ProcessRoutine QuantizerModule::sleepingRoutine() const noexcept {
  return resolution != 0 ? processStepPerBlockToSleep : processStepPerSampleToSleep;
}

bool QuantizerModule::buffersConnected() const noexcept {
  return inputBuffer != nullptr && stepBuffer != nullptr && outputBuffer != nullptr;
}

void QuantizerModule::quantizeWithSampleSteps(int32_t startOffset, int32_t sampleCount) noexcept {
  // The early return comes before the scope is built, so an empty or unconnected call leaves MXCSR
  // untouched as well as the buffers. The same startOffset moves all three buffers, which keeps
  // input, step and output sample-aligned.
  if (sampleCount <= 0 || !buffersConnected()) return;
  const DefaultFpControlScope defaultFpControl;
  kernels.sampleSteps(inputBuffer + startOffset, stepBuffer + startOffset,
                      outputBuffer + startOffset, sampleCount, &stepReciprocal,
                      &reciprocalStepBits);
}

void QuantizerModule::quantizeWithBlockStep(int32_t startOffset, int32_t sampleCount) noexcept {
  if (sampleCount <= 0 || !buffersConnected()) return;
  const DefaultFpControlScope defaultFpControl;
  // The kernel reads the step only at stepBuffer + startOffset, the first sample of this range.
  kernels.blockStep(inputBuffer + startOffset, stepBuffer + startOffset, outputBuffer + startOffset,
                    sampleCount, &stepReciprocal, &reciprocalStepBits);
}

void QuantizerModule::countDownToSleep(int32_t sampleCount) noexcept {
  // A host that keeps calling after the request (or passes negative counts) must not overflow
  // the counter: it saturates instead.
  const int64_t remaining = static_cast<int64_t>(samplesToSleep) - sampleCount;
  constexpr int64_t kLowest = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHighest = std::numeric_limits<int32_t>::max();
  samplesToSleep = static_cast<int32_t>(remaining < kLowest    ? kLowest
                                        : remaining > kHighest ? kHighest
                                                               : remaining);
  // Once the counter is at or below zero, every later call of a sleeping routine asks again.
  if (samplesToSleep <= 0) callHost(HostOpcode::RequestSleep, 0, 0, nullptr, 0.0f);
}

// These are static trampolines: the host keeps one of them and calls it with the object pointer.
void QuantizerModule::processStepPerSample(void* object, int32_t startOffset,
                                           int32_t sampleCount) noexcept {
  moduleOf(object).quantizeWithSampleSteps(startOffset, sampleCount);
}

void QuantizerModule::processStepPerBlock(void* object, int32_t startOffset,
                                          int32_t sampleCount) noexcept {
  moduleOf(object).quantizeWithBlockStep(startOffset, sampleCount);
}

void QuantizerModule::processStepPerSampleToSleep(void* object, int32_t startOffset,
                                                  int32_t sampleCount) noexcept {
  QuantizerModule& module = moduleOf(object);
  // The countdown uses the same count even when quantizing was skipped for an empty or unconnected
  // call.
  module.quantizeWithSampleSteps(startOffset, sampleCount);
  module.countDownToSleep(sampleCount);
}

void QuantizerModule::processStepPerBlockToSleep(void* object, int32_t startOffset,
                                                 int32_t sampleCount) noexcept {
  QuantizerModule& module = moduleOf(object);
  module.quantizeWithBlockStep(startOffset, sampleCount);
  module.countDownToSleep(sampleCount);
}

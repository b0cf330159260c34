// The filter's three processing routines and its reaction to pin status changes: the adapter
// from the host's calls and the pins to the cascade core (cascade_core.h), which does the work.
//
// Routines: processFiltering runs the cascade; processWatchingInput writes zeros until a non-zero
// input sample arrives and then filters the rest of the block from cleared histories;
// processFilteringToSleep filters and, once the output has been silent long enough, asks the
// host for sleep.
#include "biquad_cascade_module.h"

namespace {

bool hasAllBuffers(const BiquadCascadeModule& module) noexcept {
  return module.inputBuffer != nullptr && module.cutoffBuffer != nullptr &&
         module.qBuffer != nullptr && module.outputBuffer != nullptr;
}

// The first non-zero sample after silence: filter from it on, from cleared histories, with the
// coefficients as they are. Out of line, so that the silent path stays as short as writing the
// zeros.
__attribute__((noinline)) void wakeUp(BiquadCascadeModule& module, int32_t position,
                                      int32_t remaining) noexcept {
  module.core().wake();
  module.setProcessFunction(BiquadCascadeModule::processFiltering);
  BiquadCascadeModule::processFiltering(&module, position, remaining);
}

}  // namespace

void BiquadCascadeModule::processFiltering(void* object, int32_t startOffset,
                                           int32_t sampleCount) noexcept {
  BiquadCascadeModule& module = *static_cast<BiquadCascadeModule*>(object);
  if (sampleCount > 0 && hasAllBuffers(module)) {
    module.core_.filter(module.inputBuffer + startOffset, module.cutoffBuffer + startOffset,
                        module.qBuffer + startOffset, module.outputBuffer + startOffset,
                        sampleCount, module.designPins());
  }
  if (module.core_.silentTooLong()) {
    module.sendPinStatus(OutputPin, PinStatus::SingleChange);
    module.setProcessFunction(processWatchingInput);
  }
}

void BiquadCascadeModule::processWatchingInput(void* object, int32_t startOffset,
                                               int32_t sampleCount) noexcept {
  BiquadCascadeModule& module = *static_cast<BiquadCascadeModule*>(object);
  // Only the input and the output are touched here; a restart checks the control streams.
  if (sampleCount <= 0 || module.inputBuffer == nullptr || module.outputBuffer == nullptr) return;
  const int32_t zeros = module.core_.passSilence(module.inputBuffer + startOffset,
                                                 module.outputBuffer + startOffset, sampleCount);
  if (zeros != sampleCount) wakeUp(module, startOffset + zeros, sampleCount - zeros);
}

void BiquadCascadeModule::processFilteringToSleep(void* object, int32_t startOffset,
                                                  int32_t sampleCount) noexcept {
  processFiltering(object, startOffset, sampleCount);
  BiquadCascadeModule& module = *static_cast<BiquadCascadeModule*>(object);
  if (module.core_.silentTooLong()) {
    module.sendPinStatus(OutputPin, PinStatus::SingleChange);
    module.callHost(HostOpcode::RequestSleep);
  }
}

void BiquadCascadeModule::onPinStatusChange(Pin& pin) noexcept {
  const bool inputStreaming = pinStatus(InputPin) >= PinStatus::Streaming;
  sendPinStatus(OutputPin, PinStatus::Streaming);
  setProcessFunction(processWatchingInput);
  const cascade::StatusReaction reaction =
      cascade::reactToStatusChange(core_, pin.index, inputStreaming, filterStages);
  if (reaction.controlsChanged) setProcessFunction(processFiltering);
  if (reaction.inputQuiet) setProcessFunction(processFilteringToSleep);
}

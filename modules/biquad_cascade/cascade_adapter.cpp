// The module's routines (processing.cpp) restated over the adapter's own pins: the i386 module
// reaches its routine through the host's record and its pins through the framework, neither of
// which exists in a 64-bit plug-in. The reaction to a status change is the module's own
// (cascade_pin_reactions.h); the order of every step is the module's, so that the core sees the
// same calls; the native plug-ins' tests compare the two outputs bit for bit.
#include "cascade_adapter.h"

#include "framework/pin_status.h"

namespace cascade {

constexpr CascadeAdapter::PinKind CascadeAdapter::kPinKinds[];

void CascadeAdapter::open(float sampleRate, int32_t blockSize) noexcept {
  routine_ = Routine::WatchingInput;
  for (int32_t& status : status_) status = PinStatus::Static;
  core_.prepare(sampleRate, blockSize);
}

void CascadeAdapter::setList(int32_t pin, int16_t item) noexcept {
  switch (pin) {
    case FilterTypePin:
      filterType_ = item;
      break;
    case GainCompensationPin:
      gainCompensation_ = item;
      break;
    case FilterStagesPin:
      filterStages_ = item;
      break;
    case InputModePin:
      inputMode_ = item;
      break;
    default:
      break;
  }
}

void CascadeAdapter::statusChanged(int32_t pin, int32_t status) noexcept {
  if (pin < 0 || pin >= PinCount) return;
  status_[pin] = status;
  const bool inputStreaming = status_[InputPin] >= PinStatus::Streaming;
  routine_ = reactToStatusChange(core_, pin, inputStreaming, filterStages_).routine();
  // A single change is taken once; the pin then reads as constant.
  if (status == PinStatus::SingleChange) status_[pin] = PinStatus::Static;
}

void CascadeAdapter::filter(int32_t offset, int32_t sampleCount) noexcept {
  if (sampleCount > 0) {
    core_.filter(buffers_[InputPin] + offset, buffers_[CutoffPin] + offset, buffers_[QPin] + offset,
                 buffers_[OutputPin] + offset, sampleCount, designPins());
  }
  if (core_.silentTooLong()) routine_ = Routine::WatchingInput;
}

bool CascadeAdapter::process(int32_t sampleCount) noexcept {
  if (sampleCount <= 0) return false;
  switch (routine_) {
    case Routine::Filtering:
      filter(0, sampleCount);
      return false;
    case Routine::WatchingInput: {
      const int32_t zeros = core_.passSilence(buffers_[InputPin], buffers_[OutputPin], sampleCount);
      if (zeros != sampleCount) {
        core_.wake();
        routine_ = Routine::Filtering;
        filter(zeros, sampleCount - zeros);
      }
      return false;
    }
    case Routine::FilteringToSleep:
      filter(0, sampleCount);
      return core_.silentTooLong();
  }
  return false;
}

}  // namespace cascade

// KR_Cascadix2 outside the host interface: the module's pins, routines and reactions to status
// events (biquad_cascade_module.h, processing.cpp) over the same cascade core, for plug-in
// formats that run the filter in their own process (the native LV2 plug-ins). Driven with the
// values and status events the stand-in host would send, it gives the module's output bit for
// bit: same core, same routine switches, same sleep.
//
// [audio thread] Every member but the constructor is noexcept and allocates nothing.
#pragma once

#include <cstdint>

#include "cascade_core.h"
#include "cascade_pin_reactions.h"

namespace cascade {

class CascadeAdapter : public CascadePins {
 public:
  enum class PinKind { AudioIn, AudioOut, List };
  static constexpr PinKind kPinKinds[PinCount] = {
      PinKind::AudioIn, PinKind::AudioIn, PinKind::AudioIn,  PinKind::List,
      PinKind::List,    PinKind::List,    PinKind::AudioOut, PinKind::List};

  // Audio pins read and write blocks of at most this many samples.
  static constexpr int32_t kCapacity = 1024;

  // The module's open: the silence limit from the block size, watching the input first.
  void open(float sampleRate, int32_t blockSize) noexcept;
  // A List pin's item, as the host writes it before the status event.
  void setList(int32_t pin, int16_t item) noexcept;
  // An Audio pin's buffer of kCapacity samples.
  float* buffer(int32_t pin) noexcept { return buffers_[pin]; }
  float (*buffers() noexcept)[kCapacity] { return buffers_; }
  // The module's reaction to a status event on `pin`.
  void statusChanged(int32_t pin, int32_t status) noexcept;
  // One call of the current routine over the first `sampleCount` samples of the buffers.
  // Returns true when the routine asked for sleep.
  bool process(int32_t sampleCount) noexcept;

  const CascadeCore& core() const noexcept { return core_; }

 private:
  void filter(int32_t offset, int32_t sampleCount) noexcept;
  DesignPins designPins() const noexcept { return {filterType_, gainCompensation_, inputMode_}; }

  CascadeCore core_;
  Routine routine_ = Routine::WatchingInput;
  int32_t status_[PinCount] = {};
  int16_t filterType_ = 0;
  int16_t gainCompensation_ = 0;
  int16_t inputMode_ = 0;
  int16_t filterStages_ = 1;
  float buffers_[PinCount][kCapacity] = {};
};

}  // namespace cascade

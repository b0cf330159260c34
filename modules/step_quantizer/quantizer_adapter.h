// pw:Quantizer outside the host interface: the module's pins, routines and reactions to status
// events (quantizer_module.cpp) over the same kernels, for plug-in formats that run the quantizer
// in their own process (the native LV2 plug-ins). Driven with the values and status events the
// stand-in host would send, it gives the module's output bit for bit.
//
// [audio thread] Every member is noexcept and allocates nothing.
#pragma once

#include <cstdint>

namespace quantizer {

class QuantizerAdapter {
 public:
  enum Pin : int32_t { SignalIn = 0, StepSize = 1, SignalOut = 2, Resolution = 3, PinCount = 4 };
  enum class PinKind { AudioIn, AudioOut, List };
  static constexpr PinKind kPinKinds[PinCount] = {PinKind::AudioIn, PinKind::AudioIn,
                                                  PinKind::AudioOut, PinKind::List};

  static constexpr int32_t kCapacity = 1024;

  // The module's open: the step read at every sample until the first status event.
  void open(float sampleRate, int32_t blockSize) noexcept;
  void setList(int32_t pin, int16_t item) noexcept {
    if (pin == Resolution) resolution_ = item;
  }
  float* buffer(int32_t pin) noexcept { return buffers_[pin]; }
  float (*buffers() noexcept)[kCapacity] { return buffers_; }
  void statusChanged(int32_t pin, int32_t status) noexcept;
  // Returns true when the routine asked for sleep.
  bool process(int32_t sampleCount) noexcept;

 private:
  int32_t status_[PinCount] = {};
  int32_t blockSize_ = 0;
  bool perBlock_ = false;      // the step read once per call
  bool countingDown_ = false;  // the input is not streaming: sleep after one block size
  int32_t samplesToSleep_ = 0;
  int16_t resolution_ = 0;
  // The kernels' cache: the reciprocal of the step last used and that step's bits, as a fresh
  // module starts them (a step of 1).
  float stepReciprocal_ = 1.0f;
  uint32_t reciprocalStepBits_ = 0x3F800000;
  float buffers_[PinCount][kCapacity] = {};
};

}  // namespace quantizer

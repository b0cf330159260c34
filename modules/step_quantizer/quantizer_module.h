// "pw:Quantizer": rounds an audio input to the nearest whole multiple of an audio-rate step.
#pragma once

#include <cstdint>

#include "module_base.h"

class QuantizerModule final : public ModuleBase {
 public:
  enum PinNumber : int32_t { SignalIn = 0, StepSize = 1, SignalOut = 2, Resolution = 3 };

  QuantizerModule(HostCallback hostCallback, int32_t hostValue) noexcept;
  ~QuantizerModule() override = default;

  static bool describeModule(ModuleProperties* properties) noexcept;

  void onPinStatusChange(Pin& pin) noexcept override;
  void open() noexcept override;
  bool getPinProperties(int32_t index, PinProperties* properties) noexcept override;

  // Pin variables, written by the host.
  float* inputBuffer = nullptr;
  float* stepBuffer = nullptr;
  float* outputBuffer = nullptr;
  int32_t samplesToSleep = 0;
  int16_t resolution = 0;  // 0: step read at every sample; otherwise once per block
  float stepReciprocal = 0.0f;
};

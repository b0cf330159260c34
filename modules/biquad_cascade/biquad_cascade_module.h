// "KR_Cascadix2": a cascade of one to eight identical biquad sections with audio-rate cutoff
// and Q, table-driven coefficients, gain compensation, silence detection and sleep.
#pragma once

#include <cstdint>

#include "cascade_core.h"
#include "module_base.h"

// The module: the cascade core plus the pins the host writes and the routines it calls.
class BiquadCascadeModule final : public ModuleBase, public BiquadCascadeCore {
 public:
  enum PinNumber : int32_t {
    InputPin = 0,
    CutoffPin = 1,
    QPin = 2,
    FilterTypePin = 3,
    GainCompensationPin = 4,
    FilterStagesPin = 5,
    OutputPin = 6,
    InputModePin = 7,
  };

  BiquadCascadeModule(HostCallback hostCallback, int32_t hostValue) noexcept;
  ~BiquadCascadeModule() override = default;

  static bool describeModule(ModuleProperties* properties) noexcept;

  void onPinStatusChange(Pin& pin) noexcept override;
  void open() noexcept override;
  bool getPinProperties(int32_t index, PinProperties* properties) noexcept override;

  // --- coefficient design ------------------------------------------------------------------------
  // The core's design with the setting pins' current values.
  void updateCoefficients(float cutoffSample, float qSample) noexcept;
  void designBiquad(double cutoffHz, double q) noexcept;
  FilterSettings designSettings() const noexcept;
  // The setting pins' values as the design reads them.
  DesignPins designPins() const noexcept { return {filterType, gainCompensation, inputMode}; }

  // --- processing
  // ----------------------------------------------------------------------------------
  static void processFiltering(void* object, int32_t startOffset, int32_t sampleCount) noexcept;
  static void processWatchingInput(void* object, int32_t startOffset, int32_t sampleCount) noexcept;
  static void processFilteringToSleep(void* object, int32_t startOffset,
                                      int32_t sampleCount) noexcept;

  // Pin variables: the host writes them through the pins; the module only reads them (the core
  // keeps stageCount from filterStages).
  float* inputBuffer = nullptr;
  float* cutoffBuffer = nullptr;
  float* qBuffer = nullptr;
  float* outputBuffer = nullptr;
  int16_t filterType = 0;
  int16_t gainCompensation = 0;
  int16_t inputMode = 0;
  int16_t filterStages = 1;
};

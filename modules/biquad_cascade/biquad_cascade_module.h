// "KR_Cascadix2": a cascade of one to eight identical biquad sections with audio-rate cutoff
// and Q, table-driven coefficients, gain compensation, silence detection and sleep.
#pragma once

#include <cstdint>

#include "cascade_core.h"
#include "cascade_pin_reactions.h"
#include "framework/module_base.h"

// The module: the pins the host writes and the routines it calls, adapted to the cascade core it
// holds (cascade_core.h), which does the work and owns the cascade's state.
class BiquadCascadeModule final : public ModuleBase, public cascade::CascadePins {
 public:
  BiquadCascadeModule(HostCallback hostCallback, int32_t hostValue) noexcept;
  ~BiquadCascadeModule() override = default;

  static bool describeModule(ModuleProperties* properties) noexcept;

  // --- host operations ---
  void onPinStatusChange(Pin& pin) noexcept override;
  void open() noexcept override;
  bool getPinProperties(int32_t index, PinProperties* properties) noexcept override;

  // --- processing ---
  static void processFiltering(void* object, int32_t startOffset, int32_t sampleCount) noexcept;
  static void processWatchingInput(void* object, int32_t startOffset, int32_t sampleCount) noexcept;
  static void processFilteringToSleep(void* object, int32_t startOffset,
                                      int32_t sampleCount) noexcept;

  // --- the core ---
  // The setting pins' values as the design reads them.
  cascade::DesignPins designPins() const noexcept {
    return {filterType, gainCompensation, inputMode};
  }
  const cascade::CascadeCore& core() const noexcept { return core_; }
  // For tests and measurements that force a kernel or start from a prepared state.
  cascade::CascadeCore& core() noexcept { return core_; }

  // --- pin variables ---
  // The host writes them through the pins; the module only reads them (the core keeps
  // stageCount from filterStages).
  float* inputBuffer = nullptr;
  float* cutoffBuffer = nullptr;
  float* qBuffer = nullptr;
  float* outputBuffer = nullptr;
  int16_t filterType = 0;
  int16_t gainCompensation = 0;
  int16_t inputMode = 0;
  int16_t filterStages = 1;

 private:
  cascade::CascadeCore core_;
};

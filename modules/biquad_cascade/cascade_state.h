// The cascade's state: everything a processing call reads and leaves for the next one. Only the
// core (cascade_core.h) and the kernels it runs write it; everyone else sees it read-only through
// CascadeCore::state().
//
// Plain types and declarations only: this header is also read by the kernel translation units,
// compiled for wider instruction sets (see filter_design.h). No host boundary here: the state
// builds for x86-64 as well as for the 32-bit host.
#pragma once

#include <cstdint>

#include "filter_design.h"

namespace cascade {

constexpr int kMaxStages = 8;

// Added to the first result of every group and to every single-sample result: holds the
// histories of a silent cascade near 1e-150 instead of letting them decay through the subnormal
// range; the output conversion turns such tiny values into exact zeros.
constexpr double kDenormalGuard = 1e-150;

// Per-stage histories of the cascade; element k belongs to stage k.
struct StageState {
  double x1[kMaxStages];  // previous input
  double x2[kMaxStages];  // input before that
  double y1[kMaxStages];  // previous output
  double y2[kMaxStages];  // output before that
};

// The values of the setting pins that the coefficient design reads.
struct DesignPins {
  int16_t filterType;
  int16_t gainCompensation;
  int16_t inputMode;
};

// Starting values are those of a newly made instance, before its first open.
struct CascadeState {
  // Length of the current run of zero output: one per group of four, one per single sample.
  int32_t silentCount = 0;
  // Twice the block size; silentCount past it means the output has fallen silent.
  int32_t silenceLimit = 0;
  StageState stageState = {};
  // The one coefficient set every stage uses, and the factor on the cascade's output.
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double radiansPerHz = 0.0;  // 2 pi / sample rate
  double nyquist = 0.0;       // Hz
  double gainFactor = 1.0;
  // Position of the next sample in the four-sample control period; the controls are looked at
  // where it is 0.
  int32_t controlPhase = 0;
  int32_t controlPhaseMask = 3;
  // The control samples the coefficients were last designed for.
  float lastCutoff = 0.0f;
  float lastQ = 0.0f;
  int16_t stageCount = 2;
};

// What a design reads of the state and the setting pins besides the two control samples.
FilterSettings designSettings(const CascadeState& state, const DesignPins& pins) noexcept;

// The one-at-a-time coefficient update: caches the two samples, designs from them and keeps the
// coefficient set when the filter type designs nothing (the factor always changes).
void updateCoefficients(CascadeState& state, float cutoffSample, float qSample,
                        const FilterSettings& settings) noexcept;

namespace {
inline void putCoefficients(CascadeState& state, const BiquadCoefficients& c) noexcept {
  state.b0 = c.b0;
  state.b1 = c.b1;
  state.b2 = c.b2;
  state.a1 = c.a1;
  state.a2 = c.a2;
}

// Whether a looked-at pair of control samples asks for a new design: it differs from the pair
// last designed for (as floats: +0.0 equals -0.0, a NaN differs from everything).
inline bool controlsChanged(float cutoffSample, float qSample, float lastCutoff,
                            float lastQ) noexcept {
  return cutoffSample != lastCutoff || qSample != lastQ;
}
}  // namespace

}  // namespace cascade

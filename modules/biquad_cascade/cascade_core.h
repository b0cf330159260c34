// The cascade's DSP core: it owns the cascade's state (cascade_state.h) and offers the operations
// on it, apart from any host. The module (biquad_cascade_module.h) holds one and adapts its pins
// and processing routines to it; tests and benchmarks drive a core directly.
//
// Only code built for the baseline instruction set reads this header (the kernels see
// cascade_state.h and cascade_kernels.h), so its in-line members have no wider copies for the
// linker to pick. Nothing of the host boundary: the core builds for x86-64 as well as for the
// 32-bit host.
#pragma once

#include <cstdint>

#include "cascade_kernels.h"
#include "cascade_state.h"
#include "filter_design.h"

namespace cascade {

class CascadeCore {
 public:
  CascadeCore() noexcept;

  // --- lifecycle ---
  // What open derives: the silence limit (twice the block size), the sample-rate fields, and
  // cleared histories of all eight stages. The coefficients, caches, phase and silence count stay.
  void prepare(float sampleRate, int32_t blockSize) noexcept;
  // Clears the histories of all eight stages.
  void reset() noexcept { clearStageState(0, kMaxStages); }
  // Clears the histories of stages firstStage .. stageEnd - 1 (limited to the eight that exist).
  void clearStageState(int firstStage, int stageEnd) noexcept;
  // Makes the next look at the controls design again, unless both looked-at samples are 0.
  void forgetControls() noexcept;
  // stageCount from the "Filter Stages" value: filterStages + 1 in 16-bit arithmetic, at most 8.
  void setStages(int16_t filterStages) noexcept;

  // --- coefficient design ---
  // Designs the coefficient set and gain factor for two control samples with the given settings,
  // as a look at the controls does.
  void updateCoefficients(float cutoffSample, float qSample, const DesignPins& pins) noexcept;
  // Designs the coefficient set alone for a cutoff in Hz and a Q.
  void designBiquad(double cutoffHz, double q, const DesignPins& pins) noexcept;
  FilterSettings designSettings(const DesignPins& pins) const noexcept;

  // --- processing ---
  // Filters `sampleCount` (at least 1) samples: whole groups of four, then the rest one by one;
  // looks at the controls, designs with `pins`, writes the output and counts silence. Results do
  // not depend on the caller's floating-point control state, which is given back exactly.
  void filter(const float* input, const float* cutoff, const float* q, float* output,
              int32_t sampleCount, const DesignPins& pins) noexcept;
  // Writes +0.0 for each leading zero input sample (+0.0 or -0.0; a NaN is not zero), counts
  // them as silence, and returns how many there were. Reads nothing past `sampleCount`. Runs
  // under the caller's control state and needs no other.
  int32_t passSilence(const float* input, float* output, int32_t sampleCount) noexcept;
  // The first non-zero sample after silence: the active stages start from cleared histories.
  void wake() noexcept;
  bool silentTooLong() const noexcept { return state_.silentCount > state_.silenceLimit; }

  // --- the state, read-only ---
  const CascadeState& state() const noexcept { return state_; }
  // The kernel filter runs (one the processor does not run falls back to the widest it does).
  KernelId kernel() const noexcept { return kernel_; }

  // --- state given from outside ---
  // The coefficient set a design chose, and for tests and measurements, any state to start from.
  void setCoefficients(const BiquadCoefficients& coefficients) noexcept;
  void setGainFactor(double factor) noexcept { state_.gainFactor = factor; }
  void setCachedControls(float cutoffSample, float qSample) noexcept;
  // As it stands, unlike setStages: any count, the ones that no histories back included.
  void setStageCount(int16_t count) noexcept { state_.stageCount = count; }
  void setSilentCount(int32_t count) noexcept { state_.silentCount = count; }
  void setControlPhase(int32_t phase) noexcept { state_.controlPhase = phase; }
  void setStageState(const StageState& histories) noexcept { state_.stageState = histories; }
  // Runs the groups with `kernel` from now on; for tests and measurements, which compare the
  // kernels side by side. Every kernel gives the same bits.
  void selectKernel(KernelId kernel) noexcept { kernel_ = kernel; }

 private:
  CascadeState state_;
  KernelId kernel_;
};

}  // namespace cascade

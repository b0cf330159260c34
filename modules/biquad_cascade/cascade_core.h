// The cascade's DSP core: its state (histories, the coefficient set with its gain, the cached
// controls, the control phase, the silence count) and the operations on it, apart from the host
// boundary. The module (biquad_cascade_module.h) is this core plus its pins and routines.
//
// Declarations, plain types and internal-linkage helpers only: this header is also read by the
// kernel translation units, compiled for wider instruction sets (see filter_design.h).
#pragma once

#include <cstdint>

#include "filter_design.h"

constexpr int kMaxStages = 8;

// Added to the first result of every group and to every single-sample result: holds the
// histories of a silent cascade near 1e-150 instead of letting them decay through the subnormal
// range; the output conversion turns such tiny values into exact zeros.
constexpr double kDenormalGuard = 1e-150;

// The implementations of the stage recursion, narrowest first: plain doubles, two stages per SSE2
// register, four per AVX2 register (five to eight in two, even and odd stages), eight per AVX-512
// register.
enum class CascadeKernel : int32_t { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };
// The widest kernel this processor runs; every narrower one runs too.
CascadeKernel widestCascadeKernel() noexcept;
// The kernel a new instance runs on this processor: the widest, unless measurement found that
// the processor slows the host's code after the widest one more than the kernel saves.
CascadeKernel preferredCascadeKernel() noexcept;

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

namespace {
// Whether a looked-at pair of control samples asks for a new design: it differs from the pair
// last designed for (as floats: +0.0 equals -0.0, a NaN differs from everything).
inline bool controlsChanged(float cutoffSample, float qSample, float lastCutoff,
                            float lastQ) noexcept {
  return cutoffSample != lastCutoff || qSample != lastQ;
}
}  // namespace

class BiquadCascadeCore : public FilterSettingCodes {
 public:
  // --- lifecycle
  // ---------------------------------------------------------------------------------- What open
  // derives: the silence limit (twice the block size), the sample-rate fields, and cleared
  // histories of all eight stages. The coefficients, caches, phase and silence count stay.
  void reset(float sampleRate, int32_t blockSize) noexcept;
  // Clears the histories of stages firstStage .. stageEnd - 1 (limited to the eight that exist).
  void clearStageState(int firstStage, int stageEnd) noexcept;
  // Makes the next look at the controls design again, unless both looked-at samples are 0.
  void forgetControls() noexcept;
  // stageCount from the "Filter Stages" value: filterStages + 1 in 16-bit arithmetic, at most 8.
  void setStages(int16_t filterStages) noexcept;

  // --- coefficient design ------------------------------------------------------------------------
  // Designs the coefficient set and gain factor for two control samples with the pins' settings
  // as they stood at the latest processing call (or setDesignPins).
  void updateCoefficients(float cutoffSample, float qSample) noexcept;
  void designBiquad(double cutoffHz, double q) noexcept;
  void setDesignPins(const DesignPins& pins) noexcept { designPins = pins; }
  FilterSettings designSettings() const noexcept;

  // --- processing
  // ---------------------------------------------------------------------------------- Filters
  // `sampleCount` (at least 1) samples: whole groups of four, then the rest one by one; looks at
  // the controls, writes the output and counts silence. Results do not depend on the caller's
  // floating-point control state, which is given back exactly.
  void filter(const float* input, const float* cutoff, const float* q, float* output,
              int32_t sampleCount) noexcept;
  // Writes +0.0 for each leading zero input sample (+0.0 or -0.0; a NaN is not zero), counts
  // them as silence, and returns how many there were. Reads nothing past `sampleCount`.
  int32_t passSilence(const float* input, float* output, int32_t sampleCount) noexcept;
  // The first non-zero sample after silence: the active stages start from cleared histories.
  void wake() noexcept;
  bool silentTooLong() const noexcept { return silentCount > silenceLimit; }
  // --- state given from outside: the coefficient set a design chose, and for tests, any state to
  // start an instance from (out of line, see the top of this file) ------------------------------
  void setCoefficients(const BiquadCoefficients& coefficients) noexcept;
  void setGainFactor(double factor) noexcept;
  void setCachedControls(float cutoffSample, float qSample) noexcept;
  // As it stands, unlike setStages: any count, the ones that no histories back included.
  void setStageCount(int16_t count) noexcept;
  void setSilentCount(int32_t count) noexcept;
  void setControlPhase(int32_t phase) noexcept;
  void setStageState(const StageState& histories) noexcept;
  // Runs the groups with `kernel` from now on (one the processor does not run falls back to the
  // widest it does); for tests and measurements, which compare the kernels side by side.
  void selectKernel(CascadeKernel kernel) noexcept;

  // --- state
  // ---------------------------------------------------------------------------------------
  int32_t silentCount = 0;
  int32_t silenceLimit = 0;
  StageState stageState = {};
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double radiansPerHz = 0.0;
  double nyquist = 0.0;
  double gainFactor = 1.0;
  int32_t controlPhase = 0;
  int32_t controlPhaseMask = 3;
  float lastCutoff = 0.0f;
  float lastQ = 0.0f;
  int16_t stageCount = 2;
  // Which stage kernel filter runs (chosen at construction; one the processor does not run falls
  // back to the widest it does). Every kernel gives the same bits; tests force each in turn.
  CascadeKernel cascadeKernel = preferredCascadeKernel();

 private:
  DesignPins designPins = {LowPass, 0, HzQ};
};

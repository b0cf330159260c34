// "KR_Cascadix2": a cascade of one to eight identical biquad sections with audio-rate cutoff
// and Q, table-driven coefficients, gain compensation, silence detection and sleep.
#pragma once

#include <cstdint>

#include "filter_design.h"
#include "module_base.h"

constexpr int kMaxStages = 8;

// The implementations of the stage recursion, narrowest first: plain doubles, two stages per SSE2
// register, four per AVX2 register, eight per AVX-512 register.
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

class BiquadCascadeModule final : public ModuleBase, public FilterSettingCodes {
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
  void updateCoefficients(float cutoffSample, float qSample) noexcept;
  void designBiquad(double cutoffHz, double q) noexcept;
  // What the design reads of this instance besides the two control samples.
  FilterSettings designSettings() const noexcept;

  // --- processing
  // ----------------------------------------------------------------------------------
  static void processFiltering(void* object, int32_t startOffset, int32_t sampleCount) noexcept;
  static void processWatchingInput(void* object, int32_t startOffset, int32_t sampleCount) noexcept;
  static void processFilteringToSleep(void* object, int32_t startOffset,
                                      int32_t sampleCount) noexcept;
  void clearStageState(int firstStage, int stageEnd) noexcept;

  // Pin variables (buffers written by the host).
  float* inputBuffer = nullptr;
  float* cutoffBuffer = nullptr;
  float* qBuffer = nullptr;
  float* outputBuffer = nullptr;
  int32_t silentCount = 0;
  int32_t silenceLimit = 0;
  StageState stageState = {};
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double radiansPerHz = 0.0;
  double nyquist = 0.0;
  double gainFactor = 1.0;
  int16_t filterType = 0;
  int16_t gainCompensation = 0;
  int32_t controlPhase = 0;
  int32_t controlPhaseMask = 3;
  float lastCutoff = 0.0f;
  float lastQ = 0.0f;
  int16_t inputMode = 0;
  int16_t filterStages = 1;
  int16_t stageCount = 2;

  // Not a pin variable: which stage kernel processFiltering runs (chosen at construction; one
  // the processor does not run falls back to the widest it does). Every kernel gives the same
  // bits; tests force each in turn.
  CascadeKernel cascadeKernel = preferredCascadeKernel();
};

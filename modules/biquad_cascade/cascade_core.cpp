// The cascade's operations: preparing and resetting, the split of a block into groups of four and
// single samples, the single-sample recursion, the output conversion and the silence count; the
// groups go to the kernel of kKernelTable the core runs (cascade_kernels.h).
#include "cascade_core.h"

#include "cascade_silent_path.h"
#include "processor/fp_control_scope.h"

namespace cascade {
namespace {

// For a group whose first sample has control phase p, the offset within the group of the sample
// whose phase is 0: the one sample of the group at which the controls are looked at.
constexpr int32_t controlOffsetByPhase[4] = {0, 3, 2, 1};

// The widest kernel this processor runs, found once when the library is loaded.
const KernelId kWidestKernel = widestKernel();

// Silent blocks at least this long take the kernel's own silent path, where the call pays off.
constexpr int32_t kLongSilence = 256;

// The stages that run: histories exist for eight, so a larger count runs eight; a count of zero
// or less runs none.
int activeStages(int16_t stageCount) noexcept {
  if (stageCount <= 0) return 0;
  return stageCount > kMaxStages ? kMaxStages : stageCount;
}

// The kernel in force: the one chosen, or the widest the processor runs when it runs no wider.
const KernelSet& runnableKernel(KernelId chosen) noexcept {
  return kernelSet(chosen > kWidestKernel ? kWidestKernel : chosen);
}

// The product rounded to float; +0.0 when its exponent field is zero (zeros and subnormals of
// either sign).
float outputSample(double value, double gainFactor) noexcept {
  const float rounded = static_cast<float>(value * gainFactor);
  return (bitsOf(rounded) & 0x7F800000u) != 0 ? rounded : 0.0f;
}

// silentCount counts on through 32-bit wrap-around instead of overflowing.
void countSilence(CascadeState& state, bool silent, uint32_t amount = 1) noexcept {
  state.silentCount =
      silent ? static_cast<int32_t>(static_cast<uint32_t>(state.silentCount) + amount) : 0;
}

void lookAtControls(CascadeState& state, float cutoffSample, float qSample,
                    const FilterSettings& settings) noexcept {
  if (controlsChanged(cutoffSample, qSample, state.lastCutoff, state.lastQ)) {
    updateCoefficients(state, cutoffSample, qSample, settings);
  }
}

void filterSingleSample(CascadeState& state, const float* input, const float* cutoff,
                        const float* q, float* output, int stages,
                        const FilterSettings& settings) noexcept {
  if ((state.controlPhase & 3) == 0) lookAtControls(state, *cutoff, *q, settings);
  StageState& histories = state.stageState;
  double x = *input;
  for (int k = 0; k < stages; ++k) {
    const double y = state.b2 * histories.x2[k] + state.b0 * x + state.b1 * histories.x1[k] -
                     state.a1 * histories.y1[k] - state.a2 * histories.y2[k] + kDenormalGuard;
    histories.x2[k] = histories.x1[k];
    histories.x1[k] = x;
    histories.y2[k] = histories.y1[k];
    histories.y1[k] = y;
    x = y;
  }
  const float written = outputSample(x, state.gainFactor);
  *output = written;
  countSilence(state, written == 0.0f);
  state.controlPhase = (state.controlPhase + 1) & state.controlPhaseMask;
}

// Groups through a cascade of no stages: the controls are still looked at, and the input itself
// is converted.
void passGroups(CascadeState& state, const GroupRun& run, const FilterSettings& settings) noexcept {
  for (int32_t group = 0; group < run.groupCount; ++group) {
    const int32_t first = 4 * group;
    lookAtControls(state, run.cutoff[first + run.lookOffset], run.q[first + run.lookOffset],
                   settings);
    for (int m = 0; m < 4; ++m) {
      run.output[first + m] = outputSample(run.input[first + m], state.gainFactor);
    }
    countSilence(state, run.output[first + 3] == 0.0f);
  }
}

}  // namespace

CascadeCore::CascadeCore() noexcept : kernel_(preferredKernel()) {}

void CascadeCore::prepare(float sampleRate, int32_t blockSize) noexcept {
  // Twice the block size, wrapping like 32-bit arithmetic rather than overflowing.
  state_.silenceLimit = static_cast<int32_t>(2u * static_cast<uint32_t>(blockSize));
  // The derived rates must not depend on the caller's rounding mode.
  const DefaultFpControlScope defaultFpControl;
  const double rate = sampleRate;
  state_.nyquist = rate * 0.5;
  state_.radiansPerHz = 6.283185307179586 / rate;
  state_.stageState = StageState{};
}

void CascadeCore::clearStageState(int firstStage, int stageEnd) noexcept {
  if (firstStage < 0) firstStage = 0;
  if (stageEnd > kMaxStages) stageEnd = kMaxStages;
  StageState& histories = state_.stageState;
  for (int k = firstStage; k < stageEnd; ++k) {
    histories.x1[k] = 0.0;
    histories.x2[k] = 0.0;
    histories.y1[k] = 0.0;
    histories.y2[k] = 0.0;
  }
}

void CascadeCore::forgetControls() noexcept { setCachedControls(0.0f, 0.0f); }

void CascadeCore::setStages(int16_t filterStages) noexcept {
  // 16-bit arithmetic as the pin's field; histories exist for eight stages only.
  const int16_t count = static_cast<int16_t>(filterStages + 1);
  state_.stageCount = count > kMaxStages ? static_cast<int16_t>(kMaxStages) : count;
}

void CascadeCore::setCoefficients(const BiquadCoefficients& coefficients) noexcept {
  putCoefficients(state_, coefficients);
}

void CascadeCore::setCachedControls(float cutoffSample, float qSample) noexcept {
  state_.lastCutoff = cutoffSample;
  state_.lastQ = qSample;
}

FilterSettings CascadeCore::designSettings(const DesignPins& pins) const noexcept {
  return cascade::designSettings(state_, pins);
}

// The design entries a caller reaches directly: like filter, they do not depend on the caller's
// control state. (filter's own looks design inside its scope.)
void CascadeCore::updateCoefficients(float cutoffSample, float qSample,
                                     const DesignPins& pins) noexcept {
  const DefaultFpControlScope defaultFpControl;
  cascade::updateCoefficients(state_, cutoffSample, qSample, designSettings(pins));
}

void CascadeCore::designBiquad(double cutoffHz, double q, const DesignPins& pins) noexcept {
  const DefaultFpControlScope defaultFpControl;
  BiquadCoefficients designed;
  if (designBiquadCoefficients(cutoffHz, q, designSettings(pins), filterTables(), &designed)) {
    setCoefficients(designed);
  }
}

void CascadeCore::filter(const float* input, const float* cutoff, const float* q, float* output,
                         int32_t sampleCount, const DesignPins& pins) noexcept {
  const DefaultFpControlScope defaultFpControl;
  const FilterSettings settings = designSettings(pins);
  const int stages = activeStages(state_.stageCount);
  const int32_t groupCount = sampleCount / 4;
  if (groupCount > 0) {
    const GroupRun run{input,  cutoff,     q,
                       output, groupCount, controlOffsetByPhase[state_.controlPhase & 3]};
    if (stages == 0) {
      passGroups(state_, run, settings);
    } else {
      runnableKernel(kernel_).runGroups(state_, run, settings, stages);
    }
  }
  for (int32_t i = 4 * groupCount; i < sampleCount; ++i) {
    filterSingleSample(state_, input + i, cutoff + i, q + i, output + i, stages, settings);
  }
}

int32_t CascadeCore::passSilence(const float* input, float* output, int32_t sampleCount) noexcept {
  // Short blocks in line; long ones, where the call pays off, with the kernel's own loop.
  const int32_t zeros = sampleCount >= kLongSilence
                            ? runnableKernel(kernel_).passLongSilence(input, output, sampleCount)
                            : writeZerosWhileInputIsZeroSse2(input, output, sampleCount);
  countSilence(state_, true, static_cast<uint32_t>(zeros));
  return zeros;
}

void CascadeCore::wake() noexcept {
  clearStageState(0, activeStages(state_.stageCount));
  state_.silentCount = 0;
}

}  // namespace cascade

// The cascade's operations: resetting, the split of a block into groups of four and single
// samples, the single-sample recursion, the output conversion and the silence count, and the
// choice of the stage kernel that runs the groups (cascade_kernels.h).
#include "cascade_core.h"

#include <emmintrin.h>

#include <cstring>

#include "cascade_kernels.h"
#include "fp_control_scope.h"
#include "processor_features.h"

namespace {

// For a group whose first sample has control phase p, the offset within the group of the sample
// whose phase is 0: the one sample of the group at which the controls are looked at.
constexpr int32_t controlOffsetByPhase[4] = {0, 3, 2, 1};

// The widest kernel this processor runs, found once when the library is loaded.
const CascadeKernel kWidestKernel = widestCascadeKernel();

// The stages that run: histories exist for eight, so a larger count runs eight; a count of zero
// or less runs none.
int activeStages(int16_t stageCount) noexcept {
  if (stageCount <= 0) return 0;
  return stageCount > kMaxStages ? kMaxStages : stageCount;
}

uint32_t bitsOf(float value) noexcept {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The product rounded to float; +0.0 when its exponent field is zero (zeros and subnormals of
// either sign).
float outputSample(double value, double gainFactor) noexcept {
  const float rounded = static_cast<float>(value * gainFactor);
  return (bitsOf(rounded) & 0x7F800000u) != 0 ? rounded : 0.0f;
}

// silentCount counts on through 32-bit wrap-around instead of overflowing.
void countSilence(BiquadCascadeCore& core, bool silent, uint32_t amount = 1) noexcept {
  core.silentCount =
      silent ? static_cast<int32_t>(static_cast<uint32_t>(core.silentCount) + amount) : 0;
}

void lookAtControls(BiquadCascadeCore& core, float cutoffSample, float qSample) noexcept {
  if (controlsChanged(cutoffSample, qSample, core.lastCutoff, core.lastQ)) {
    core.updateCoefficients(cutoffSample, qSample);
  }
}

void filterSingleSample(BiquadCascadeCore& core, const float* input, const float* cutoff,
                        const float* q, float* output, int stages) noexcept {
  if ((core.controlPhase & 3) == 0) lookAtControls(core, *cutoff, *q);
  StageState& state = core.stageState;
  double x = *input;
  for (int k = 0; k < stages; ++k) {
    const double y = core.b2 * state.x2[k] + core.b0 * x + core.b1 * state.x1[k] -
                     core.a1 * state.y1[k] - core.a2 * state.y2[k] + kDenormalGuard;
    state.x2[k] = state.x1[k];
    state.x1[k] = x;
    state.y2[k] = state.y1[k];
    state.y1[k] = y;
    x = y;
  }
  const float written = outputSample(x, core.gainFactor);
  *output = written;
  countSilence(core, written == 0.0f);
  core.controlPhase = (core.controlPhase + 1) & core.controlPhaseMask;
}

// Groups through a cascade of no stages: the controls are still looked at, and the input itself
// is converted.
void passGroups(BiquadCascadeCore& core, const GroupRun& run) noexcept {
  for (int32_t group = 0; group < run.groupCount; ++group) {
    const int32_t first = 4 * group;
    lookAtControls(core, run.cutoff[first + run.lookOffset], run.q[first + run.lookOffset]);
    for (int m = 0; m < 4; ++m) {
      run.output[first + m] = outputSample(run.input[first + m], core.gainFactor);
    }
    countSilence(core, run.output[first + 3] == 0.0f);
  }
}

void runGroups(BiquadCascadeCore& core, const GroupRun& run, int stages) noexcept {
  if (stages == 0) return passGroups(core, run);
  CascadeKernel kernel = core.cascadeKernel;
  if (kernel > kWidestKernel) kernel = kWidestKernel;
  switch (kernel) {
    case CascadeKernel::Avx512:
      return runGroupsAvx512(core, run, stages);
    case CascadeKernel::Avx2:
      return runGroupsAvx2(core, run, stages);
    case CascadeKernel::Sse2:
      return runGroupsSse2(core, run, stages);
    default:
      return runGroupsScalar(core, run, stages);
  }
}

// Writes +0.0 for each leading zero input sample (+0.0 or -0.0; a NaN is not zero) and returns
// how many there were. Reads nothing past `count`.
int32_t writeZerosWhileInputIsZeroSse2(const float* input, float* output, int32_t count) noexcept {
  // The mask comes from a register: a constant in memory would cost the silent path the
  // position-independent code's base register on every call.
  int32_t magnitudeBits = 0x7FFFFFFF;
  __asm__("" : "+r"(magnitudeBits));
  const __m128i magnitude = _mm_set1_epi32(magnitudeBits);
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i* in = reinterpret_cast<const __m128i*>(input + i);
    const __m128i any =
        _mm_or_si128(_mm_or_si128(_mm_loadu_si128(in), _mm_loadu_si128(in + 1)),
                     _mm_or_si128(_mm_loadu_si128(in + 2), _mm_loadu_si128(in + 3)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(any, magnitude), zero)) != 0xFFFF) break;
    __m128i* out = reinterpret_cast<__m128i*>(output + i);
    _mm_storeu_si128(out, zero);
    _mm_storeu_si128(out + 1, zero);
    _mm_storeu_si128(out + 2, zero);
    _mm_storeu_si128(out + 3, zero);
  }
  for (; i + 4 <= count; i += 4) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(in, magnitude), zero)) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i), zero);
  }
  // Zero by its bits, as above: a float comparison would take a subnormal for zero under the
  // caller's denormals-are-zero.
  for (; i < count && (bitsOf(input[i]) & 0x7FFFFFFFu) == 0; ++i) output[i] = 0.0f;
  return i;
}

}  // namespace

CascadeKernel widestCascadeKernel() noexcept {
  if (processorHasAvx512f()) return CascadeKernel::Avx512;
  return processorHasAvx2() ? CascadeKernel::Avx2 : CascadeKernel::Sse2;
}

CascadeKernel preferredCascadeKernel() noexcept {
  const CascadeKernel widest = widestCascadeKernel();
  // The 512-bit kernel only where it measured fastest, on AMD's cores (against the AVX2 kernel
  // with consecutive stages in its registers; the even/odd layout has not been measured there).
  // On Intel's Rocket Lake the AVX2 kernel runs five to eight stages 5 to 25 % faster than the
  // 512-bit one (the most for short calls) and the other counts the same, and other Intel cores
  // with AVX-512 lower their clock for 512-bit arithmetic and keep it lowered after the call
  // (BENCHMARKS.md).
  if (widest == CascadeKernel::Avx512 && !processorIsAmd()) return CascadeKernel::Avx2;
  return widest;
}

void BiquadCascadeCore::reset(float sampleRate, int32_t blockSize) noexcept {
  // Twice the block size, wrapping like 32-bit arithmetic rather than overflowing.
  silenceLimit = static_cast<int32_t>(2u * static_cast<uint32_t>(blockSize));
  // The derived rates must not depend on the caller's rounding mode.
  const DefaultFpControlScope defaultFpControl;
  const double rate = sampleRate;
  nyquist = rate * 0.5;
  radiansPerHz = 6.283185307179586 / rate;
  stageState = StageState{};
}

void BiquadCascadeCore::clearStageState(int firstStage, int stageEnd) noexcept {
  if (firstStage < 0) firstStage = 0;
  if (stageEnd > kMaxStages) stageEnd = kMaxStages;
  for (int k = firstStage; k < stageEnd; ++k) {
    stageState.x1[k] = 0.0;
    stageState.x2[k] = 0.0;
    stageState.y1[k] = 0.0;
    stageState.y2[k] = 0.0;
  }
}

void BiquadCascadeCore::forgetControls() noexcept {
  lastCutoff = 0.0f;
  lastQ = 0.0f;
}

void BiquadCascadeCore::setStages(int16_t filterStages) noexcept {
  // 16-bit arithmetic as the pin's field; histories exist for eight stages only.
  const int16_t count = static_cast<int16_t>(filterStages + 1);
  stageCount = count > kMaxStages ? static_cast<int16_t>(kMaxStages) : count;
}

void BiquadCascadeCore::setCoefficients(const BiquadCoefficients& coefficients) noexcept {
  b0 = coefficients.b0;
  b1 = coefficients.b1;
  b2 = coefficients.b2;
  a1 = coefficients.a1;
  a2 = coefficients.a2;
}
void BiquadCascadeCore::setGainFactor(double factor) noexcept { gainFactor = factor; }
void BiquadCascadeCore::setCachedControls(float cutoffSample, float qSample) noexcept {
  lastCutoff = cutoffSample;
  lastQ = qSample;
}
void BiquadCascadeCore::setStageCount(int16_t count) noexcept { stageCount = count; }
void BiquadCascadeCore::setSilentCount(int32_t count) noexcept { silentCount = count; }
void BiquadCascadeCore::setControlPhase(int32_t phase) noexcept { controlPhase = phase; }
void BiquadCascadeCore::setStageState(const StageState& histories) noexcept {
  stageState = histories;
}
void BiquadCascadeCore::selectKernel(CascadeKernel kernel) noexcept { cascadeKernel = kernel; }

void BiquadCascadeCore::filter(const float* input, const float* cutoff, const float* q,
                               float* output, int32_t sampleCount) noexcept {
  const DefaultFpControlScope defaultFpControl;
  const int stages = activeStages(stageCount);
  const int32_t groupCount = sampleCount / 4;
  if (groupCount > 0) {
    const GroupRun run{input,  cutoff,     q,
                       output, groupCount, controlOffsetByPhase[controlPhase & 3]};
    runGroups(*this, run, stages);
  }
  for (int32_t i = 4 * groupCount; i < sampleCount; ++i) {
    filterSingleSample(*this, input + i, cutoff + i, q + i, output + i, stages);
  }
}

int32_t BiquadCascadeCore::passSilence(const float* input, float* output,
                                       int32_t sampleCount) noexcept {
  // Short blocks in line; long ones, where the call pays off, with AVX2 where the kernel in use
  // is at least that wide.
  const int32_t zeros = cascadeKernel >= CascadeKernel::Avx2 &&
                                kWidestKernel >= CascadeKernel::Avx2 && sampleCount >= 256
                            ? writeZerosWhileInputIsZeroAvx2(input, output, sampleCount)
                            : writeZerosWhileInputIsZeroSse2(input, output, sampleCount);
  countSilence(*this, true, static_cast<uint32_t>(zeros));
  return zeros;
}

void BiquadCascadeCore::wake() noexcept {
  clearStageState(0, activeStages(stageCount));
  silentCount = 0;
}

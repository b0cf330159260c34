// The filter's three processing routines, its reaction to pin status changes, and the silence
// logic that lets it stop computing (and sleep) while its output stays zero.
//
// Routines: processFiltering runs the cascade; processWatchingInput writes zeros until a non-zero
// input sample arrives and then filters the rest of the block from cleared histories;
// processFilteringToSleep filters and, once the output has been silent long enough, asks the
// host for sleep. The cascade itself runs in the kernels of cascade_kernels.h.
#include <emmintrin.h>

#include <cstring>

#include "biquad_cascade_module.h"
#include "cascade_kernels.h"
#include "fp_control_scope.h"
#include "processor_features.h"

namespace {

// For a group whose first sample has control phase p, the offset within the group of the sample
// whose phase is 0: the one sample of the group at which the controls are looked at.
constexpr int32_t controlOffsetByPhase[4] = {0, 3, 2, 1};

constexpr double kDenormalGuard = 1e-150;

// The widest kernel this processor runs, found once when the library is loaded.
const CascadeKernel kWidestKernel = widestCascadeKernel();

// The stages that run: histories exist for eight, so a larger count runs eight; a count of zero
// or less runs none.
int activeStages(int16_t stageCount) noexcept {
  if (stageCount <= 0) return 0;
  return stageCount > kMaxStages ? kMaxStages : stageCount;
}

bool hasAllBuffers(const BiquadCascadeModule& module) noexcept {
  return module.inputBuffer != nullptr && module.cutoffBuffer != nullptr &&
         module.qBuffer != nullptr && module.outputBuffer != nullptr;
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
  uint32_t bits;
  std::memcpy(&bits, &rounded, sizeof bits);
  return (bits & 0x7F800000u) != 0 ? rounded : 0.0f;
}

// silentCount counts on through 32-bit wrap-around instead of overflowing.
void countSilence(BiquadCascadeModule& module, bool silent, uint32_t amount = 1) noexcept {
  module.silentCount =
      silent ? static_cast<int32_t>(static_cast<uint32_t>(module.silentCount) + amount) : 0;
}

void lookAtControls(BiquadCascadeModule& module, int32_t position) noexcept {
  const float cutoffSample = module.cutoffBuffer[position];
  const float qSample = module.qBuffer[position];
  if (cutoffSample != module.lastCutoff || qSample != module.lastQ) {
    module.updateCoefficients(cutoffSample, qSample);
  }
}

void filterSingleSample(BiquadCascadeModule& module, int32_t position, int stages) noexcept {
  if ((module.controlPhase & 3) == 0) lookAtControls(module, position);
  StageState& state = module.stageState;
  double x = module.inputBuffer[position];
  for (int k = 0; k < stages; ++k) {
    const double y = module.b2 * state.x2[k] + module.b0 * x + module.b1 * state.x1[k] -
                     module.a1 * state.y1[k] - module.a2 * state.y2[k] + kDenormalGuard;
    state.x2[k] = state.x1[k];
    state.x1[k] = x;
    state.y2[k] = state.y1[k];
    state.y1[k] = y;
    x = y;
  }
  const float written = outputSample(x, module.gainFactor);
  module.outputBuffer[position] = written;
  countSilence(module, written == 0.0f);
  module.controlPhase = (module.controlPhase + 1) & module.controlPhaseMask;
}

// Groups through a cascade of no stages: the controls are still looked at, and the input itself
// is converted.
void passGroups(BiquadCascadeModule& module, const GroupRun& run) noexcept {
  for (int32_t group = 0; group < run.groupCount; ++group) {
    const int32_t first = 4 * group;
    const float cutoffSample = run.cutoff[first + run.lookOffset];
    const float qSample = run.q[first + run.lookOffset];
    if (cutoffSample != module.lastCutoff || qSample != module.lastQ) {
      module.updateCoefficients(cutoffSample, qSample);
    }
    for (int m = 0; m < 4; ++m) {
      run.output[first + m] = outputSample(run.input[first + m], module.gainFactor);
    }
    countSilence(module, run.output[first + 3] == 0.0f);
  }
}

void runGroups(BiquadCascadeModule& module, const GroupRun& run, int stages) noexcept {
  if (stages == 0) return passGroups(module, run);
  CascadeKernel kernel = module.cascadeKernel;
  if (kernel > kWidestKernel) kernel = kWidestKernel;
  switch (kernel) {
    case CascadeKernel::Avx512:
      return runGroupsAvx512(module, run, stages);
    case CascadeKernel::Avx2:
      return runGroupsAvx2(module, run, stages);
    case CascadeKernel::Sse2:
      return runGroupsSse2(module, run, stages);
    default:
      return runGroupsScalar(module, run, stages);
  }
}

// Filters `sampleCount` (at least 1) samples from `start` on: whole groups of four first, then
// the rest one by one.
void filterSamples(BiquadCascadeModule& module, int32_t start, int32_t sampleCount) noexcept {
  const int stages = activeStages(module.stageCount);
  const int32_t groupCount = sampleCount / 4;
  if (groupCount > 0) {
    const GroupRun run{module.inputBuffer + start,
                       module.cutoffBuffer + start,
                       module.qBuffer + start,
                       module.outputBuffer + start,
                       groupCount,
                       controlOffsetByPhase[module.controlPhase & 3]};
    runGroups(module, run, stages);
  }
  for (int32_t position = start + 4 * groupCount; position < start + sampleCount; ++position) {
    filterSingleSample(module, position, stages);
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

// The first non-zero sample after silence: filter from it on, from cleared histories, with the
// coefficients as they are. Out of line, so that the silent path stays as short as writing the
// zeros.
__attribute__((noinline)) void wakeUp(BiquadCascadeModule& module, int32_t position,
                                      int32_t remaining) noexcept {
  module.clearStageState(0, activeStages(module.stageCount));
  module.silentCount = 0;
  module.setProcessFunction(BiquadCascadeModule::processFiltering);
  BiquadCascadeModule::processFiltering(&module, position, remaining);
}

}  // namespace

CascadeKernel widestCascadeKernel() noexcept {
  if (processorHasAvx512f()) return CascadeKernel::Avx512;
  return processorHasAvx2() ? CascadeKernel::Avx2 : CascadeKernel::Sse2;
}

CascadeKernel preferredCascadeKernel() noexcept {
  const CascadeKernel widest = widestCascadeKernel();
  // Cores that lower their clock for 512-bit arithmetic keep it lowered for a while after the
  // kernel returns, and the host's own code pays more than the kernel saves (BENCHMARKS.md).
  if (widest == CascadeKernel::Avx512 && !processorKeepsClockUnder512BitArithmetic()) {
    return CascadeKernel::Avx2;
  }
  return widest;
}

void BiquadCascadeModule::processFiltering(void* object, int32_t startOffset,
                                           int32_t sampleCount) noexcept {
  BiquadCascadeModule& module = *static_cast<BiquadCascadeModule*>(object);
  if (sampleCount > 0 && hasAllBuffers(module)) {
    // The results must not depend on the caller's rounding mode, flush-to-zero or
    // denormals-are-zero; the caller's state is back before the host is called.
    const DefaultFpControlScope defaultFpControl;
    filterSamples(module, startOffset, sampleCount);
  }
  if (module.silentCount > module.silenceLimit) {
    module.sendPinStatus(OutputPin, PinStatus::SingleChange);
    module.setProcessFunction(processWatchingInput);
  }
}

void BiquadCascadeModule::processWatchingInput(void* object, int32_t startOffset,
                                               int32_t sampleCount) noexcept {
  BiquadCascadeModule& module = *static_cast<BiquadCascadeModule*>(object);
  // Only the input and the output are touched here; a restart checks the control streams.
  if (sampleCount <= 0 || module.inputBuffer == nullptr || module.outputBuffer == nullptr) return;
  const float* input = module.inputBuffer + startOffset;
  float* output = module.outputBuffer + startOffset;
  // Short blocks in line; long ones, where the call pays off, with AVX2 if the kernel field names
  // it (construction picks the widest kernel the processor has; tests only ever narrow it).
  const int32_t zeros = module.cascadeKernel >= CascadeKernel::Avx2 &&
                                kWidestKernel >= CascadeKernel::Avx2 && sampleCount >= 256
                            ? writeZerosWhileInputIsZeroAvx2(input, output, sampleCount)
                            : writeZerosWhileInputIsZeroSse2(input, output, sampleCount);
  countSilence(module, true, static_cast<uint32_t>(zeros));
  if (zeros != sampleCount) wakeUp(module, startOffset + zeros, sampleCount - zeros);
}

void BiquadCascadeModule::processFilteringToSleep(void* object, int32_t startOffset,
                                                  int32_t sampleCount) noexcept {
  processFiltering(object, startOffset, sampleCount);
  BiquadCascadeModule& module = *static_cast<BiquadCascadeModule*>(object);
  if (module.silentCount > module.silenceLimit) {
    module.sendPinStatus(OutputPin, PinStatus::SingleChange);
    module.callHost(HostOpcode::RequestSleep);
  }
}

void BiquadCascadeModule::onPinStatusChange(Pin& pin) noexcept {
  const int32_t inputStatus = pinStatus(InputPin);
  sendPinStatus(OutputPin, PinStatus::Streaming);
  setProcessFunction(processWatchingInput);
  switch (pin.index) {
    case CutoffPin:
    case QPin:
      setProcessFunction(processFiltering);
      break;
    case FilterTypePin:
    case InputModePin:
      clearStageState(0, kMaxStages);
      lastCutoff = 0.0f;
      lastQ = 0.0f;
      break;
    case GainCompensationPin:
      lastCutoff = 0.0f;
      lastQ = 0.0f;
      break;
    case FilterStagesPin: {
      clearStageState(0, kMaxStages);
      // 16-bit arithmetic as the pin's field; histories exist for eight stages only.
      const int16_t count = static_cast<int16_t>(filterStages + 1);
      stageCount = count > kMaxStages ? static_cast<int16_t>(kMaxStages) : count;
      lastCutoff = 0.0f;
      lastQ = 0.0f;
      break;
    }
    default:
      break;
  }
  if (inputStatus < PinStatus::Streaming) setProcessFunction(processFilteringToSleep);
}

void BiquadCascadeModule::clearStageState(int firstStage, int stageEnd) noexcept {
  if (firstStage < 0) firstStage = 0;
  if (stageEnd > kMaxStages) stageEnd = kMaxStages;
  for (int k = firstStage; k < stageEnd; ++k) {
    stageState.x1[k] = 0.0;
    stageState.x2[k] = 0.0;
    stageState.y1[k] = 0.0;
    stageState.y2[k] = 0.0;
  }
}

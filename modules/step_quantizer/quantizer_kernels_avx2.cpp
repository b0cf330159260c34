// AVX2 kernels: eight samples per vector. Compiled with -mavx2 and reached only through the
// kernel sets that bestKernels() hands out when the processor has AVX2.
#include <immintrin.h>

#include "kernel_steps.h"

namespace quantizer {
namespace {

// Lanes that are not greater than zero take the minimum. The ordered compare is false for NaN, so
// NaN steps take it too. Example: {0.5, 0, -1, NaN} becomes {0.5, m, m, m}.
inline __m256 usableSteps(__m256 steps, __m256 minimum) {
  const __m256 positive = _mm256_cmp_ps(steps, _mm256_setzero_ps(), _CMP_GT_OQ);
  return _mm256_blendv_ps(minimum, steps, positive);
}

// The sample is multiplied by the reciprocal rather than divided by the step, then converted under
// the MXCSR rounding mode, which the module sets to nearest with ties to even. Example with step
// 0.5: sample 0.75 gives 1.5, which rounds to 2 for an output of 1.0; sample 0.25 gives 0.5, which
// rounds to 0.
inline __m256 quantize(__m256 samples, __m256 reciprocal, __m256 step) {
  const __m256i multiples = _mm256_cvtps_epi32(_mm256_mul_ps(samples, reciprocal));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(multiples), step);
}

inline __m128 quantize(__m128 samples, __m128 reciprocal, __m128 step) {
  const __m128i multiples = _mm_cvtps_epi32(_mm_mul_ps(samples, reciprocal));
  return _mm_mul_ps(_mm_cvtepi32_ps(multiples), step);
}

// cvtss2si rounds under the same MXCSR mode as the vector conversion, so tail samples match what a
// full vector would give.
inline float quantize(float sample, float reciprocal, float step) {
  const int32_t multiple = _mm_cvtss_si32(_mm_set_ss(sample * reciprocal));
  return static_cast<float>(multiple) * step;
}

}  // namespace

void avx2::quantizeWithBlockStep(const float* input, const float* stepAddress, float* output,
                                 int32_t count, float* cachedReciprocal,
                                 uint32_t* cachedStepBits) noexcept {
  // Only the block's first step sample is read. blockReciprocal gets the cache pair so that a step
  // with unchanged bits can reuse the stored reciprocal.
  const float step = usableStep(*stepAddress);
  const float reciprocal = blockReciprocal(stepAddress, step, cachedReciprocal, cachedStepBits);
  const __m256 steps = _mm256_set1_ps(step);
  const __m256 reciprocals = _mm256_set1_ps(reciprocal);
  // Example with count 45: the 32-wide loop runs once to k = 32, the 8-wide loop once to 40, the
  // four-lane chunk takes samples 40 to 43, and the scalar loop takes sample 44.
  int32_t k = 0;
  // Four independent vectors per pass keep both multiply and convert units busy.
  for (; k + 32 <= count; k += 32) {
    const __m256 a = quantize(_mm256_loadu_ps(input + k), reciprocals, steps);
    const __m256 b = quantize(_mm256_loadu_ps(input + k + 8), reciprocals, steps);
    const __m256 c = quantize(_mm256_loadu_ps(input + k + 16), reciprocals, steps);
    const __m256 d = quantize(_mm256_loadu_ps(input + k + 24), reciprocals, steps);
    _mm256_storeu_ps(output + k, a);
    _mm256_storeu_ps(output + k + 8, b);
    _mm256_storeu_ps(output + k + 16, c);
    _mm256_storeu_ps(output + k + 24, d);
  }
  for (; k + 8 <= count; k += 8) {
    _mm256_storeu_ps(output + k, quantize(_mm256_loadu_ps(input + k), reciprocals, steps));
  }
  if (k + 4 <= count) {
    // The low half of a broadcast holds the same value, so these casts cost nothing.
    const __m128 narrowSteps = _mm256_castps256_ps128(steps);
    const __m128 narrowReciprocals = _mm256_castps256_ps128(reciprocals);
    _mm_storeu_ps(output + k, quantize(_mm_loadu_ps(input + k), narrowReciprocals, narrowSteps));
    k += 4;
  }
  for (; k < count; ++k) output[k] = quantize(input[k], reciprocal, step);
}

// Bound by the divider (one vector of eight reciprocals every few cycles), not by the rest.
void avx2::quantizeWithSampleSteps(const float* input, const float* stepInput, float* output,
                                   int32_t count, float* cachedReciprocal,
                                   uint32_t* cachedStepBits) noexcept {
  // This is read before any store, so it stays the raw step even if output and stepInput overlap.
  // The module never calls with a count below one.
  const float lastStep = stepInput[count - 1];
  const __m256 minimum = _mm256_set1_ps(minimumStep());
  const __m256 one = _mm256_set1_ps(1.0f);
  int32_t k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m256 stepsA = usableSteps(_mm256_loadu_ps(stepInput + k), minimum);
    const __m256 stepsB = usableSteps(_mm256_loadu_ps(stepInput + k + 8), minimum);
    // This is a true division rather than an approximate reciprocal, so the lanes get the same
    // value as 1.0f / step in the tail.
    const __m256 a = quantize(_mm256_loadu_ps(input + k), _mm256_div_ps(one, stepsA), stepsA);
    const __m256 b = quantize(_mm256_loadu_ps(input + k + 8), _mm256_div_ps(one, stepsB), stepsB);
    _mm256_storeu_ps(output + k, a);
    _mm256_storeu_ps(output + k + 8, b);
  }
  for (; k + 8 <= count; k += 8) {
    const __m256 steps = usableSteps(_mm256_loadu_ps(stepInput + k), minimum);
    _mm256_storeu_ps(output + k,
                     quantize(_mm256_loadu_ps(input + k), _mm256_div_ps(one, steps), steps));
  }
  for (; k < count; ++k) {
    const float step = usableStep(stepInput[k]);
    output[k] = quantize(input[k], 1.0f / step, step);
  }
  rememberLastStep(lastStep, cachedReciprocal, cachedStepBits);
}

}  // namespace quantizer

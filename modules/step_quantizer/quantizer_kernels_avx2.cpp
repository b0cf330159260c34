// AVX2 kernels: eight samples per vector. This file alone is compiled with -mavx2 and is reached
// only through kAvx2Kernels, which bestKernels() hands out only when the processor has AVX2. It
// shares no inline function with other files, so no AVX2-compiled copy of one can end up used by
// the rest of the library.
#include <immintrin.h>

#include "quantizer_kernels.h"

namespace quantizer {
namespace {

// Zero, negative and NaN steps all fail the ordered comparison and take the minimum step.
inline __m256 usableSteps(__m256 steps, __m256 minimum) {
  const __m256 positive = _mm256_cmp_ps(steps, _mm256_setzero_ps(), _CMP_GT_OQ);
  return _mm256_blendv_ps(minimum, steps, positive);
}

inline __m256 quantize(__m256 samples, __m256 reciprocal, __m256 step) {
  const __m256i multiples = _mm256_cvtps_epi32(_mm256_mul_ps(samples, reciprocal));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(multiples), step);
}

inline __m128 quantize(__m128 samples, __m128 reciprocal, __m128 step) {
  const __m128i multiples = _mm_cvtps_epi32(_mm_mul_ps(samples, reciprocal));
  return _mm_mul_ps(_mm_cvtepi32_ps(multiples), step);
}

inline float usableStep(float step) {
  float minimum;
  __builtin_memcpy(&minimum, &kMinimumStepBits, sizeof minimum);
  return step > 0.0f ? step : minimum;
}

inline float quantize(float sample, float reciprocal, float step) {
  const int32_t multiple = _mm_cvtss_si32(_mm_set_ss(sample * reciprocal));
  return static_cast<float>(multiple) * step;
}

void quantizeWithBlockStep(const float* input, const float* stepAddress, float* output,
                           int32_t count, float* reciprocalOut) noexcept {
  const float step = usableStep(*stepAddress);
  const float reciprocal = 1.0f / step;
  *reciprocalOut = reciprocal;
  const __m256 steps = _mm256_set1_ps(step);
  const __m256 reciprocals = _mm256_set1_ps(reciprocal);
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
    const __m128 narrowSteps = _mm256_castps256_ps128(steps);
    const __m128 narrowReciprocals = _mm256_castps256_ps128(reciprocals);
    _mm_storeu_ps(output + k, quantize(_mm_loadu_ps(input + k), narrowReciprocals, narrowSteps));
    k += 4;
  }
  for (; k < count; ++k) output[k] = quantize(input[k], reciprocal, step);
}

void quantizeWithSampleSteps(const float* input, const float* stepInput, float* output,
                             int32_t count, float* reciprocalOut) noexcept {
  float minimumScalar;
  __builtin_memcpy(&minimumScalar, &kMinimumStepBits, sizeof minimumScalar);
  const __m256 minimum = _mm256_set1_ps(minimumScalar);
  const __m256 one = _mm256_set1_ps(1.0f);
  int32_t k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m256 stepsA = usableSteps(_mm256_loadu_ps(stepInput + k), minimum);
    const __m256 stepsB = usableSteps(_mm256_loadu_ps(stepInput + k + 8), minimum);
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
  // The vector loops keep their reciprocals in registers; one more division recovers the last.
  *reciprocalOut = 1.0f / usableStep(stepInput[count - 1]);
}

}  // namespace

const KernelSet kAvx2Kernels = {"avx2", quantizeWithBlockStep, quantizeWithSampleSteps};

}  // namespace quantizer

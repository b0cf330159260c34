// SSE2 kernels (every processor this library runs on has SSE2) and the choice of kernel set.
#include <emmintrin.h>

#include "quantizer_kernels.h"

namespace quantizer {
namespace {

inline float minimumStep() {
  float step;
  __builtin_memcpy(&step, &kMinimumStepBits, sizeof step);
  return step;
}

// Zero, negative and NaN steps all fail the ordered comparison and take the minimum step.
inline __m128 usableSteps(__m128 steps, __m128 minimum) {
  const __m128 positive = _mm_cmpgt_ps(steps, _mm_setzero_ps());
  return _mm_or_ps(_mm_and_ps(positive, steps), _mm_andnot_ps(positive, minimum));
}

inline __m128 quantize(__m128 samples, __m128 reciprocal, __m128 step) {
  const __m128i multiples = _mm_cvtps_epi32(_mm_mul_ps(samples, reciprocal));
  return _mm_mul_ps(_mm_cvtepi32_ps(multiples), step);
}

inline float usableStep(float step) { return step > 0.0f ? step : minimumStep(); }

// One sample; cvtss2si gives the same integer as cvtps2dq.
inline float quantize(float sample, float reciprocal, float step) {
  const int32_t multiple = _mm_cvtss_si32(_mm_set_ss(sample * reciprocal));
  return static_cast<float>(multiple) * step;
}

void quantizeWithBlockStep(const float* input, const float* stepAddress, float* output,
                           int32_t count, float* reciprocalOut) noexcept {
  const float step = usableStep(*stepAddress);
  const float reciprocal = 1.0f / step;
  *reciprocalOut = reciprocal;
  const __m128 steps = _mm_set1_ps(step);
  const __m128 reciprocals = _mm_set1_ps(reciprocal);
  int32_t k = 0;
  // Four independent vectors per pass keep both multiply and convert units busy.
  for (; k + 16 <= count; k += 16) {
    const __m128 a = quantize(_mm_loadu_ps(input + k), reciprocals, steps);
    const __m128 b = quantize(_mm_loadu_ps(input + k + 4), reciprocals, steps);
    const __m128 c = quantize(_mm_loadu_ps(input + k + 8), reciprocals, steps);
    const __m128 d = quantize(_mm_loadu_ps(input + k + 12), reciprocals, steps);
    _mm_storeu_ps(output + k, a);
    _mm_storeu_ps(output + k + 4, b);
    _mm_storeu_ps(output + k + 8, c);
    _mm_storeu_ps(output + k + 12, d);
  }
  for (; k + 4 <= count; k += 4) {
    _mm_storeu_ps(output + k, quantize(_mm_loadu_ps(input + k), reciprocals, steps));
  }
  for (; k < count; ++k) output[k] = quantize(input[k], reciprocal, step);
}

void quantizeWithSampleSteps(const float* input, const float* stepInput, float* output,
                             int32_t count, float* reciprocalOut) noexcept {
  const __m128 minimum = _mm_set1_ps(minimumStep());
  const __m128 one = _mm_set1_ps(1.0f);
  int32_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m128 stepsA = usableSteps(_mm_loadu_ps(stepInput + k), minimum);
    const __m128 stepsB = usableSteps(_mm_loadu_ps(stepInput + k + 4), minimum);
    const __m128 a = quantize(_mm_loadu_ps(input + k), _mm_div_ps(one, stepsA), stepsA);
    const __m128 b = quantize(_mm_loadu_ps(input + k + 4), _mm_div_ps(one, stepsB), stepsB);
    _mm_storeu_ps(output + k, a);
    _mm_storeu_ps(output + k + 4, b);
  }
  for (; k + 4 <= count; k += 4) {
    const __m128 steps = usableSteps(_mm_loadu_ps(stepInput + k), minimum);
    _mm_storeu_ps(output + k, quantize(_mm_loadu_ps(input + k), _mm_div_ps(one, steps), steps));
  }
  for (; k < count; ++k) {
    const float step = usableStep(stepInput[k]);
    output[k] = quantize(input[k], 1.0f / step, step);
  }
  // The vector loops keep their reciprocals in registers; one more division recovers the last.
  *reciprocalOut = 1.0f / usableStep(stepInput[count - 1]);
}

}  // namespace

const KernelSet kSse2Kernels = {"sse2", quantizeWithBlockStep, quantizeWithSampleSteps};

bool processorHasAvx2() noexcept {
  // Also true only when the operating system saves the YMM registers. Called from a load-time
  // initialiser, before libgcc's own detection may have run.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

const KernelSet& bestKernels() noexcept { return processorHasAvx2() ? kAvx2Kernels : kSse2Kernels; }

}  // namespace quantizer

// SSE2 kernels: four samples per vector.
#include <emmintrin.h>

#include "kernel_steps.h"

namespace quantizer {
namespace {

// SSE2 has no blend instruction, so the select is done bitwise. The mask keeps the positive steps,
// and andnot fills every other lane, NaN included, with the minimum.
inline __m128 usableSteps(__m128 steps, __m128 minimum) {
  const __m128 positive = _mm_cmpgt_ps(steps, _mm_setzero_ps());
  return _mm_or_ps(_mm_and_ps(positive, steps), _mm_andnot_ps(positive, minimum));
}

// Each product is rounded to the nearest integer under the default MXCSR mode. Example with step
// 0.1: sample 0.37 gives about 3.7, which rounds to 4 for an output of about 0.4.
inline __m128 quantize(__m128 samples, __m128 reciprocal, __m128 step) {
  const __m128i multiples = _mm_cvtps_epi32(_mm_mul_ps(samples, reciprocal));
  return _mm_mul_ps(_mm_cvtepi32_ps(multiples), step);
}

// One sample; cvtss2si gives the same integer as cvtps2dq.
inline float quantize(float sample, float reciprocal, float step) {
  const int32_t multiple = _mm_cvtss_si32(_mm_set_ss(sample * reciprocal));
  return static_cast<float>(multiple) * step;
}

}  // namespace

void sse2::quantizeWithBlockStep(const float* input, const float* stepAddress, float* output,
                                 int32_t count, float* cachedReciprocal,
                                 uint32_t* cachedStepBits) noexcept {
  const float step = usableStep(*stepAddress);
  // The step comes only from the block's first step sample, and its reciprocal may come from the
  // cache pair instead of a division.
  const float reciprocal = blockReciprocal(stepAddress, step, cachedReciprocal, cachedStepBits);
  const __m128 steps = _mm_set1_ps(step);
  const __m128 reciprocals = _mm_set1_ps(reciprocal);
  // Example with count 23: the 16-wide loop runs once to k = 16, the four-wide loop once to 20,
  // and the scalar loop takes samples 20 to 22.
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

void sse2::quantizeWithSampleSteps(const float* input, const float* stepInput, float* output,
                                   int32_t count, float* cachedReciprocal,
                                   uint32_t* cachedStepBits) noexcept {
  // This is read before the loops write output, so the raw value survives even when output
  // overlaps stepInput.
  const float lastStep = stepInput[count - 1];
  const __m128 minimum = _mm_set1_ps(minimumStep());
  const __m128 one = _mm_set1_ps(1.0f);
  int32_t k = 0;
  // Each lane divides 1 by its own usable step. Two vectors per pass give the divider independent
  // work.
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
  // This runs after every sample is written and passes the raw last step rather than its usable
  // form.
  rememberLastStep(lastStep, cachedReciprocal, cachedStepBits);
}

}  // namespace quantizer

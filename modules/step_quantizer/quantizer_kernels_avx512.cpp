// AVX-512 kernel for the block step: sixteen samples per vector. With one step for the whole block
// the multiply and convert units bound the loop, and at 512 bits processors that have AVX-512
// issue them on a second port as well. Compiled with -mavx512f and reached only through the kernel
// set that bestKernels() hands out when the processor has AVX-512F.
#include <immintrin.h>

#include "kernel_steps.h"

namespace quantizer {
namespace {

// The conversions are written in their zero-masked forms with every lane selected: the same
// instructions, without the unmasked forms' undefined source operand that GCC 12 mistakes for an
// uninitialised variable.
constexpr __mmask16 kAllLanes = 0xFFFF;

constexpr int32_t kShortestWideBlock = 256;

// The first `count` (1 to 16) lanes. Lanes outside the mask are neither read, so they cannot fault,
// nor written.
inline __mmask16 lanes(int32_t count) {
  return static_cast<__mmask16>((1u << static_cast<uint32_t>(count)) - 1u);
}

inline __m512 quantize(__m512 samples, __m512 reciprocal, __m512 step) {
  const __m512i multiples = _mm512_maskz_cvtps_epi32(kAllLanes, _mm512_mul_ps(samples, reciprocal));
  return _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAllLanes, multiples), step);
}

}  // namespace

namespace {

// Kept out of line: its frame (the stack aligned for vectors) is not paid by short blocks.
__attribute__((noinline)) void quantizeLongBlock(const float* input, const float* stepAddress,
                                                 float* output, int32_t count,
                                                 float* cachedReciprocal,
                                                 uint32_t* cachedStepBits) noexcept {
  const float step = usableStep(*stepAddress);
  const float reciprocal = blockReciprocal(stepAddress, step, cachedReciprocal, cachedStepBits);
  const __m512 steps = _mm512_set1_ps(step);
  const __m512 reciprocals = _mm512_set1_ps(reciprocal);
  int32_t k = 0;
  // A 64-byte vector that is not aligned spans two cache lines, which at this width costs more
  // than the arithmetic: a first, masked vector brings the output to a line boundary, so every
  // store after it is aligned (the loads may still straddle lines; they cost less). The stores
  // stay the unaligned kind, which cost nothing extra on aligned addresses and cannot fault on an
  // output that is not even float-aligned.
  const auto misalignment = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(output) & 63u);
  const int32_t headLength = static_cast<int32_t>(((64u - misalignment) & 63u) / sizeof(float));
  if (headLength > 0) {
    k = headLength < count ? headLength : count;
    const __mmask16 head = lanes(k);
    const __m512 samples = _mm512_maskz_loadu_ps(head, input);
    _mm512_mask_storeu_ps(output, head, quantize(samples, reciprocals, steps));
  }
  for (; k + 64 <= count; k += 64) {
    const __m512 a = quantize(_mm512_loadu_ps(input + k), reciprocals, steps);
    const __m512 b = quantize(_mm512_loadu_ps(input + k + 16), reciprocals, steps);
    const __m512 c = quantize(_mm512_loadu_ps(input + k + 32), reciprocals, steps);
    const __m512 d = quantize(_mm512_loadu_ps(input + k + 48), reciprocals, steps);
    _mm512_storeu_ps(output + k, a);
    _mm512_storeu_ps(output + k + 16, b);
    _mm512_storeu_ps(output + k + 32, c);
    _mm512_storeu_ps(output + k + 48, d);
  }
  for (; k + 16 <= count; k += 16) {
    _mm512_storeu_ps(output + k, quantize(_mm512_loadu_ps(input + k), reciprocals, steps));
  }
  if (k < count) {
    const __mmask16 tail = lanes(count - k);
    const __m512 samples = _mm512_maskz_loadu_ps(tail, input + k);
    _mm512_mask_storeu_ps(output + k, tail, quantize(samples, reciprocals, steps));
  }
}

}  // namespace

void avx512::quantizeWithBlockStep(const float* input, const float* stepAddress, float* output,
                                   int32_t count, float* cachedReciprocal,
                                   uint32_t* cachedStepBits) noexcept {
  // Short blocks gain nothing from the wider vectors that would pay for the masked first and last
  // ones.
  if (count < kShortestWideBlock) {
    avx2::quantizeWithBlockStep(input, stepAddress, output, count, cachedReciprocal,
                                cachedStepBits);
  } else {
    quantizeLongBlock(input, stepAddress, output, count, cachedReciprocal, cachedStepBits);
  }
}

}  // namespace quantizer

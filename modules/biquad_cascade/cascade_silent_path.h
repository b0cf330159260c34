// The silent path's zero test in SSE2, for the core's in-line short blocks and the narrow
// kernels' entry, and the sample-by-sample tail every kernel's loops end with.
//
// It runs outside the floating-point control scope, under whatever MXCSR the caller set: zero is
// tested by the bits (exponent and mantissa all clear), never by a float comparison, which a
// caller's denormals-are-zero would make take a subnormal for zero.
//
// Internal linkage: each kernel translation unit compiles its own copy for its instruction set.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace cascade {
namespace {

constexpr uint32_t kMagnitudeBits = 0x7FFFFFFFu;

inline uint32_t bitsOf(float value) noexcept {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// From sample `i` on, writes +0.0 while the input is zero; returns where it stopped.
inline int32_t passSilentTail(const float* input, float* output, int32_t i,
                              int32_t count) noexcept {
  for (; i < count && (bitsOf(input[i]) & kMagnitudeBits) == 0; ++i) output[i] = 0.0f;
  return i;
}

inline int32_t writeZerosWhileInputIsZeroSse2(const float* input, float* output,
                                              int32_t count) noexcept {
  // The mask comes from a register: a constant in memory would cost the silent path the
  // position-independent code's base register on every call.
  int32_t magnitudeBits = kMagnitudeBits;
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
  return passSilentTail(input, output, i, count);
}

}  // namespace
}  // namespace cascade

// The silent path's zero test in AVX2, for the long blocks of the kernels built with AVX2 or
// wider. Tests zero by the bits, like the SSE2 loop (cascade_silent_path.h).
//
// Internal linkage: each kernel translation unit compiles its own copy for its instruction set.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "cascade_silent_path.h"

namespace cascade {
namespace {

inline int32_t writeZerosWhileInputIsZeroAvx2(const float* input, float* output,
                                              int32_t count) noexcept {
  // The mask comes from a register, not from memory: a constant in memory would cost this short
  // routine the position-independent code's base register on every call.
  int32_t magnitudeBits = kMagnitudeBits;
  __asm__("" : "+r"(magnitudeBits));
  const __m256i magnitude = _mm256_set1_epi32(magnitudeBits);
  const __m256 zero = _mm256_setzero_ps();
  int32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(_mm256_castps_si256(_mm256_loadu_ps(input + i)),
                                        _mm256_castps_si256(_mm256_loadu_ps(input + i + 8))),
                        _mm256_or_si256(_mm256_castps_si256(_mm256_loadu_ps(input + i + 16)),
                                        _mm256_castps_si256(_mm256_loadu_ps(input + i + 24))));
    if (!_mm256_testz_si256(any, magnitude)) break;
    _mm256_storeu_ps(output + i, zero);
    _mm256_storeu_ps(output + i + 8, zero);
    _mm256_storeu_ps(output + i + 16, zero);
    _mm256_storeu_ps(output + i + 24, zero);
  }
  for (; i + 8 <= count; i += 8) {
    if (!_mm256_testz_si256(_mm256_castps_si256(_mm256_loadu_ps(input + i)), magnitude)) break;
    _mm256_storeu_ps(output + i, zero);
  }
  return passSilentTail(input, output, i, count);
}

}  // namespace
}  // namespace cascade

// Four stages per AVX2 register; five to eight in two registers, one of even and one of odd stages
// (PairedDiagonal); and the silent path's AVX2 loop for long blocks. Only this file contains AVX2
// instructions, and it runs only where the kernel table found AVX2.
#include <immintrin.h>

#include "cascade_avx2_lanes.h"
#include "cascade_silent_path.h"

namespace cascade {

void runGroupsAvx2(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                   int stages) noexcept {
  runStages<Sse2Lanes, Avx2Lanes, PairedDiagonalOf, Avx2Design>(state, run, settings, stages);
}

int32_t passSilenceAvx2(const float* input, float* output, int32_t count) noexcept {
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

}  // namespace cascade

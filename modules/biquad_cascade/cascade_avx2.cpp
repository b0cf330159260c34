// Four stages per AVX2 register. Only this file contains AVX instructions, and it runs only where
// widestCascadeKernel() found AVX2.
#include <immintrin.h>

#include "cascade_diagonal.h"

namespace {

struct Avx2Lanes {
  using V = __m256d;
  static constexpr int kWidth = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V enter(double x, V current) {
    const V up = _mm256_permute4x64_pd(current, _MM_SHUFFLE(2, 1, 0, 0));
    return _mm256_blend_pd(up, _mm256_castpd128_pd256(_mm_set_sd(x)), 1);
  }
  // [lower 3, current 0, current 1, current 2]
  static V shiftUp(V lower, V current) {
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(lower, current, 0x21), current, 5);
  }
  template <int lane>
  static __m128d pair(V a, V b) {
    const __m128d halfA = lane < 2 ? _mm256_castpd256_pd128(a) : _mm256_extractf128_pd(a, 1);
    const __m128d halfB = lane < 2 ? _mm256_castpd256_pd128(b) : _mm256_extractf128_pd(b, 1);
    return lane % 2 == 0 ? _mm_unpacklo_pd(halfA, halfB) : _mm_unpackhi_pd(halfA, halfB);
  }
};

}  // namespace

void runGroupsAvx2(BiquadCascadeModule& module, const GroupRun& run, int stages) noexcept {
  switch (stages) {
    case 1:
      return runDiagonal<ScalarLanes, 1>(module, run);
    case 2:
      return runDiagonal<Sse2Lanes, 2>(module, run);
    case 3:
      return runDiagonal<Avx2Lanes, 3>(module, run);
    case 4:
      return runDiagonal<Avx2Lanes, 4>(module, run);
    case 5:
      return runDiagonal<Avx2Lanes, 5>(module, run);
    case 6:
      return runDiagonal<Avx2Lanes, 6>(module, run);
    case 7:
      return runDiagonal<Avx2Lanes, 7>(module, run);
    case 8:
      return runDiagonal<Avx2Lanes, 8>(module, run);
    default:
      return;
  }
}

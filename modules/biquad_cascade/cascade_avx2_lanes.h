// The AVX2 lane types of the cascade kernels: four stages per register on the diagonal, and four
// control looks per register in the coefficient design. For the translation units compiled with
// AVX2 (or wider) only; internal linkage like cascade_diagonal.h.
#pragma once

#include <immintrin.h>

#include "cascade_diagonal.h"

namespace {

struct Avx2Lanes {
  using V = __m256d;
  using Mask = __m256d;
  static constexpr int kWidth = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V splat(double x) { return _mm256_set1_pd(x); }
  static void storeFirst(double* p, V v, int count) {
    if (count == 4) {
      _mm256_storeu_pd(p, v);
    } else {
      const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
      _mm256_maskstore_pd(p, _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), lanes), v);
    }
  }
  static Mask stagesWithin(int first, int lo, int hi) {
    const __m256i stage = _mm256_set_epi32(first + 3, first + 3, first + 2, first + 2, first + 1,
                                           first + 1, first, first);
    const __m256i atLeastLo = _mm256_cmpgt_epi32(stage, _mm256_set1_epi32(lo - 1));
    const __m256i belowHi = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), stage);
    return _mm256_castsi256_pd(_mm256_and_si256(atLeastLo, belowHi));
  }
  static V keep(Mask busy, V updated, V old) { return _mm256_blendv_pd(old, updated, busy); }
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

// Four looks per AVX2 register.
struct Avx2Design {
  using V = __m256d;
  using Mask = __m256d;
  using Index = __m128i;
  static constexpr int kWidth = 4;
  static constexpr int kAllLanes = 0xF;

  static V splat(double x) { return _mm256_set1_pd(x); }
  static V looks(const float* p, int count) {
    const float l0 = p[0];
    const float l1 = count > 1 ? p[4] : l0;
    const float l2 = count > 2 ? p[8] : l0;
    const float l3 = count > 3 ? p[12] : l0;
    return _mm256_cvtps_pd(_mm_setr_ps(l0, l1, l2, l3));
  }
  static V widen(__m128 fourLooks, int) { return _mm256_cvtps_pd(fourLooks); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V reversed(V v) { return _mm256_permute4x64_pd(v, _MM_SHUFFLE(0, 1, 2, 3)); }
  static double lane(V v, int lane) {
    const __m128d half = lane < 2 ? _mm256_castpd256_pd128(v) : _mm256_extractf128_pd(v, 1);
    return _mm_cvtsd_f64(lane % 2 == 0 ? half : _mm_unpackhi_pd(half, half));
  }
  static Mask allLanes() { return _mm256_castsi256_pd(_mm256_set1_epi32(-1)); }
  static V atLeast(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  static V above(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static V below(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static V both(V a, V b) { return _mm256_and_pd(a, b); }
  static int lanes(V mask) { return _mm256_movemask_pd(mask); }
  static V select(V mask, V a, V b) { return _mm256_blendv_pd(b, a, mask); }
  static V lesser(V a, V b) { return _mm256_min_pd(a, b); }
  static V greater(V a, V b) { return _mm256_max_pd(a, b); }
  static V negate(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  static Index truncate(V a) { return _mm256_cvttpd_epi32(a); }
  static V toDouble(Index i) { return _mm256_cvtepi32_pd(i); }
  static Index limit(Index i, int32_t lo, int32_t hi) {
    return _mm_min_epi32(_mm_max_epi32(i, _mm_set1_epi32(lo)), _mm_set1_epi32(hi));
  }
  // Each lane's two neighbours in one load, then the lanes transposed.
  static void gatherNeighbours(const double* table, Index i, V* left, V* right) {
    const __m128d lane0 = _mm_loadu_pd(table + _mm_cvtsi128_si32(i));
    const __m128d lane1 = _mm_loadu_pd(table + _mm_extract_epi32(i, 1));
    const __m128d lane2 = _mm_loadu_pd(table + _mm_extract_epi32(i, 2));
    const __m128d lane3 = _mm_loadu_pd(table + _mm_extract_epi32(i, 3));
    const V evenLanes = _mm256_insertf128_pd(_mm256_castpd128_pd256(lane0), lane2, 1);
    const V oddLanes = _mm256_insertf128_pd(_mm256_castpd128_pd256(lane1), lane3, 1);
    *left = _mm256_unpacklo_pd(evenLanes, oddLanes);
    *right = _mm256_unpackhi_pd(evenLanes, oddLanes);
  }
};

}  // namespace

// Eight stages in the lanes of one 512-bit register (five to eight stages; fewer take the AVX2
// kernel's lane types). Only this file contains AVX-512 instructions, and it runs only where
// the processor has AVX-512F. 32-bit code has eight vector registers: the coefficients stay in
// memory (the ring or the constant set) and enter the arithmetic as memory operands.
#include <immintrin.h>

#include "cascade_avx2_lanes.h"
#include "cascade_kernels.h"
#include "cascade_silent_path_avx2.h"
#include "processor/processor_features.h"

namespace cascade {
namespace {

struct Avx512Lanes {
  using V = __m512d;
  using Mask = __mmask8;
  static constexpr int kWidth = 8;
  // Fill and drain steps in line where measured faster (see runSteps).
  static constexpr bool kInlinesEdgeSteps = true;
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V splat(double x) { return _mm512_set1_pd(x); }
  static void storeFirst(double* p, V v, int count) {
    _mm512_mask_storeu_pd(p, static_cast<Mask>((1u << count) - 1u), v);
  }
  static Mask stagesWithin(int first, int lo, int hi) {
    const int from = lo - first < 0 ? 0 : lo - first;
    const int to = hi - first > kWidth ? kWidth : hi - first;
    if (to <= from) return 0;
    return static_cast<Mask>(((1u << to) - 1u) & ~((1u << from) - 1u));
  }
  static V keep(Mask busy, V updated, V old) { return _mm512_mask_blend_pd(busy, old, updated); }
  // [x, current 0 .. 6]
  static V enter(double x, V current) { return shiftUp(_mm512_set1_pd(x), current); }
  // [lower 7, current 0 .. 6]. (The zero-masking form with every lane kept: the plain one reads
  // an undefined register that this compiler's headers flag as uninitialised.)
  static V shiftUp(V lower, V current) {
    return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(0xFF, _mm512_castpd_si512(current),
                                                         _mm512_castpd_si512(lower), 7));
  }
  // Lanes 2q and 2q + 1 (zero-masking form for the same reason as above).
  template <int q>
  static __m128d quarter(V v) {
    if constexpr (q == 0) return _mm512_castpd512_pd128(v);
    return _mm_castps_pd(_mm512_maskz_extractf32x4_ps(0xF, _mm512_castpd_ps(v), q));
  }
  template <int lane>
  static __m128d pair(V a, V b) {
    const __m128d quarterA = quarter<lane / 2>(a);
    const __m128d quarterB = quarter<lane / 2>(b);
    return lane % 2 == 0 ? _mm_unpacklo_pd(quarterA, quarterB)
                         : _mm_unpackhi_pd(quarterA, quarterB);
  }
};

void runGroupsAvx512(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                     int stages) noexcept {
  runStages<Sse2Lanes, Avx2Lanes, DiagonalOf<Avx512Lanes>, Avx2Design>(state, run, settings,
                                                                       stages);
}

// The AVX2 loop: a 512-bit one gains nothing on a loop bound by loads and stores of one block.
int32_t passSilenceAvx2(const float* input, float* output, int32_t count) noexcept {
  return writeZerosWhileInputIsZeroAvx2(input, output, count);
}

}  // namespace

const KernelSet kAvx512Kernel = {"Avx512", processorHasAvx512f, runGroupsAvx512, passSilenceAvx2};

}  // namespace cascade

// The AVX2 lane types of the cascade kernels: four stages per register on the diagonal, and four
// control looks per register in the coefficient design. For the translation units compiled with
// AVX2 (or wider) only; internal linkage like cascade_diagonal.h.
#pragma once

#include <immintrin.h>

#include "cascade_stage_dispatch.h"

namespace cascade {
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

// Five to eight stages in two AVX2 registers, even stages in one and odd stages in the other:
// lane j of `even` is stage 2j and lane j of `odd` stage 2j + 1, and in step g both work on group
// g - j. The odd register takes what the even one has just produced, lane for lane, and only the
// even register's inputs move up a lane (from the odd register's previous step, the group's
// samples entering lane 0). Against two registers of consecutive stages, that halves the lane
// shuffles of a step and the steps of the fill and the drain, and with the input histories in
// memory the values that live from step to step (the even stages' y1 and y2, the odd stages'
// four results) leave two of 32-bit code's eight vector registers to work in.
template <int Stages>
class PairedDiagonal {
 public:
  static_assert(Stages >= 5 && Stages <= kMaxStages, "five to eight stages");
  using Lanes = Avx2Lanes;
  static_assert(StageLaneChecks<Lanes>::value);
  using LaneType = Avx2Lanes;
  using V = __m256d;
  static constexpr int kStages = Stages;
  // Stage k works on group g - k / 2; the last one's results come kOutputLag steps late.
  static constexpr int kOutputLag = (Stages - 1) / 2;

  explicit PairedDiagonal(const StageState& state) { load(even, odd, state); }

  // Hands the histories of the real stages back (lanes past the last stage are scratch).
  void save(StageState& state) const { store(even, odd, state); }

  template <class Coefficients>
  __attribute__((always_inline)) void step(const double (&in)[4], const Coefficients& coefficients,
                                           int32_t g) {
    const int32_t at = coefficients.base(g);
    // The odd register's results of the previous step, up a lane, are the even stages' inputs.
    const V s0 = Lanes::enter(in[0], odd.t[0]);
    const V s1 = Lanes::enter(in[1], odd.t[1]);
    const V s2 = Lanes::enter(in[2], odd.t[2]);
    const V s3 = Lanes::enter(in[3], odd.t[3]);
    V sums[4];
    feedForward<Lanes>(coefficients, at, s0, s1, s2, s3, even.x1, even.x2, sums);
    spillOffChain();
    recurse<Lanes>(coefficients, at, sums, even.t[0], even.t[1], even.t[2], even.t[3]);
    feedForward<Lanes>(coefficients, at, even.t[0], even.t[1], even.t[2], even.t[3], odd.x1, odd.x2,
                       sums);
    spillOffChain();
    recurse<Lanes>(coefficients, at, sums, odd.t[0], odd.t[1], odd.t[2], odd.t[3]);
  }

  // A step in the fill or the drain: lanes whose stage has no group in 0 .. groupCount - 1 at
  // this step keep their histories. (Their other results feed only lanes that are idle too.)
  template <class Coefficients>
  __attribute__((always_inline)) void edgeStepInline(const double (&in)[4],
                                                     const Coefficients& coefficients, int32_t g,
                                                     int32_t groupCount) {
    const Histories evenBefore = even.histories();
    const Histories oddBefore = odd.histories();
    step(in, coefficients, g);
    // Lane j works on group g - j: busy for g - groupCount < j <= g, and while its stage exists.
    const int lo = g - groupCount + 1;
    even.keepIdle(Lanes::stagesWithin(0, lo, g + 1 < kEvenLanes ? g + 1 : kEvenLanes), evenBefore);
    odd.keepIdle(Lanes::stagesWithin(0, lo, g + 1 < kOddLanes ? g + 1 : kOddLanes), oddBefore);
  }
  template <class Coefficients>
  void edgeStep(const double (&in)[4], const Coefficients& coefficients, int32_t g,
                int32_t groupCount) {
    edgeStepInline(in, coefficients, g, groupCount);
  }

  // The last stage's four results of the latest step.
  __m128d last01() const {
    const Register& last = kLastIsOdd ? odd : even;
    return Lanes::template pair<kLastLane>(last.t[0], last.t[1]);
  }
  __m128d last23() const {
    const Register& last = kLastIsOdd ? odd : even;
    return Lanes::template pair<kLastLane>(last.t[2], last.t[3]);
  }

 private:
  static constexpr int kEvenLanes = (Stages + 1) / 2;
  static constexpr int kOddLanes = Stages / 2;
  static constexpr bool kLastIsOdd = (Stages - 1) % 2 == 1;
  static constexpr int kLastLane = (Stages - 1) / 2;

  struct Histories {
    V x1, x2, y1, y2;
  };
  struct Register {
    V x1, x2;  // input histories
    V t[4];    // the latest step's four results; t3, t2: y1, y2

    Histories histories() const { return {x1, x2, t[3], t[2]}; }
    void keepIdle(Lanes::Mask busy, const Histories& before) {
      x1 = Lanes::keep(busy, x1, before.x1);
      x2 = Lanes::keep(busy, x2, before.x2);
      t[3] = Lanes::keep(busy, t[3], before.y1);
      t[2] = Lanes::keep(busy, t[2], before.y2);
    }
  };

  // The input histories wait a whole step for the next feed-forward sums: kept in memory, they
  // leave the vector registers to the recursion's chain. (Measured: without, the compiler's code
  // for long calls came out 2 to 15 % slower, the most at eight stages.)
  __attribute__((always_inline)) void spillOffChain() {
    __asm__("" : "+m"(even.x1), "+m"(even.x2), "+m"(odd.x1), "+m"(odd.x2));
  }

  // Stage 2j + parity's entries go to lane j: the eight entries of a history, read as two
  // registers, split into even and odd stages, and joined again on the way back.
  static void load(Register& even, Register& odd, const StageState& state) {
    auto split = [](const double* entries, V& evenLanes, V& oddLanes) {
      const V low = _mm256_loadu_pd(entries);
      const V high = _mm256_loadu_pd(entries + 4);
      // unpacklo: [0, 4, 2, 6], unpackhi: [1, 5, 3, 7]; then lanes 0, 2, 1, 3.
      evenLanes = _mm256_permute4x64_pd(_mm256_unpacklo_pd(low, high), _MM_SHUFFLE(3, 1, 2, 0));
      oddLanes = _mm256_permute4x64_pd(_mm256_unpackhi_pd(low, high), _MM_SHUFFLE(3, 1, 2, 0));
    };
    split(state.x1, even.x1, odd.x1);
    split(state.x2, even.x2, odd.x2);
    split(state.y2, even.t[2], odd.t[2]);
    split(state.y1, even.t[3], odd.t[3]);
    even.t[0] = even.t[1] = odd.t[0] = odd.t[1] = _mm256_setzero_pd();
  }
  static void store(const Register& even, const Register& odd, StageState& state) {
    auto join = [](V evenLanes, V oddLanes, double* entries) {
      // Back to lanes 0, 2, 1, 3 of each, then interleaved: [0, 1, 2, 3] and [4, 5, 6, 7].
      const V evenPairs = _mm256_permute4x64_pd(evenLanes, _MM_SHUFFLE(3, 1, 2, 0));
      const V oddPairs = _mm256_permute4x64_pd(oddLanes, _MM_SHUFFLE(3, 1, 2, 0));
      _mm256_storeu_pd(entries, _mm256_unpacklo_pd(evenPairs, oddPairs));
      const V high = _mm256_unpackhi_pd(evenPairs, oddPairs);
      if constexpr (Stages == kMaxStages) {
        _mm256_storeu_pd(entries + 4, high);
      } else {
        // Only the stages that exist; the others keep their histories.
        Lanes::storeFirst(entries + 4, high, Stages - 4);
      }
    };
    join(even.x1, odd.x1, state.x1);
    join(even.x2, odd.x2, state.x2);
    join(even.t[3], odd.t[3], state.y1);
    join(even.t[2], odd.t[2], state.y2);
  }

  Register even;
  Register odd;
};

struct PairedDiagonalOf {
  template <int Stages>
  using Cascade = PairedDiagonal<Stages>;
};

}  // namespace
}  // namespace cascade

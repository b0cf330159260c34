// The stage lanes: what a register of stages on the diagonal is made of. A lane type holds one
// stage per lane; the diagonal (cascade_diagonal.h) runs its arithmetic and moves the stages'
// outputs up a lane from step to step. This header holds what every lane type must provide,
// checked by the compiler (StageLaneChecks), the two lane types every processor runs (plain
// doubles, SSE2 pairs), and the stage arithmetic they all share.
//
// Internal linkage, like every header of the kernels.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "cascade_coefficient_ring.h"
#include "cascade_state.h"
#include "lane_checks.h"

namespace cascade {
namespace {

// What a lane type must provide, as the diagonal uses it. Lanes::V is the register, Lanes::Mask a
// set of lanes; besides V's arithmetic operators (+, -, *):
//   kWidth                          stages per register, 1 .. 8, dividing 8
//   V load(const double*)           kWidth consecutive histories
//   void store(double*, V)
//   void storeFirst(double*, V, int count)   lanes 0 .. count - 1 only
//   V splat(double)
//   Mask stagesWithin(int first, int lo, int hi)   lanes whose stage number first + j lies in
//                                   lo <= k < hi, built in registers: a mask read from memory just
//                                   written would wait for those stores to retire
//   V keep(Mask busy, V updated, V old)
//   V enter(double x, V current)    current's lanes moved up one, x entering lane 0
//   V shiftUp(V lower, V current)   current's lanes moved up one, lower's last lane entering
//   __m128d pair<lane>(V a, V b)    lane `lane` of a and of b, as [a, b]
// and may declare kInlinesEdgeSteps (see runSteps).
// The vector types' alignment attributes do not take part in these comparisons (lane_checks.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
template <class L>
using LoadOf = decltype(L::load(std::declval<const double*>()));
template <class L>
using StoreFirstOf =
    decltype(L::storeFirst(std::declval<double*>(), std::declval<typename L::V>(), 0));
template <class L>
using StagesWithinOf = decltype(L::stagesWithin(0, 0, 0));
template <class L>
using KeepOf = decltype(L::keep(std::declval<typename L::Mask>(), std::declval<typename L::V>(),
                                std::declval<typename L::V>()));
template <class L>
using EnterOf = decltype(L::enter(0.0, std::declval<typename L::V>()));
template <class L>
using ShiftUpOf =
    decltype(L::shiftUp(std::declval<typename L::V>(), std::declval<typename L::V>()));
template <class L>
using PairOf =
    decltype(L::template pair<0>(std::declval<typename L::V>(), std::declval<typename L::V>()));
template <class L>
using ArithmeticOf = decltype(std::declval<typename L::V>() * std::declval<typename L::V>() +
                              std::declval<typename L::V>() - std::declval<typename L::V>());

template <class Lanes>
struct StageLaneChecks {
  using V = typename Lanes::V;
  using Mask = typename Lanes::Mask;
  static_assert(Lanes::kWidth >= 1 && Lanes::kWidth <= kMaxStages &&
                    kMaxStages % Lanes::kWidth == 0,
                "kWidth: 1 to 8 stages per register, dividing the eight histories");
  static_assert(Gives<V, LoadOf, Lanes>::value, "V load(const double*)");
  static_assert(Gives<void, StoreOf, Lanes>::value, "void store(double*, V)");
  static_assert(Gives<void, StoreFirstOf, Lanes>::value, "void storeFirst(double*, V, int)");
  static_assert(Gives<V, SplatOf, Lanes>::value, "V splat(double)");
  static_assert(Gives<Mask, StagesWithinOf, Lanes>::value, "Mask stagesWithin(int, int, int)");
  static_assert(Gives<V, KeepOf, Lanes>::value, "V keep(Mask, V, V)");
  static_assert(Gives<V, EnterOf, Lanes>::value, "V enter(double, V)");
  static_assert(Gives<V, ShiftUpOf, Lanes>::value, "V shiftUp(V, V)");
  static_assert(Gives<__m128d, PairOf, Lanes>::value, "template <int lane> __m128d pair(V, V)");
  static_assert(Gives<V, ArithmeticOf, Lanes>::value, "V's +, - and * giving V");
  static constexpr bool value = true;
};
#pragma GCC diagnostic pop

// One lane: plain doubles.
//
// Besides the arithmetic operators, a lane type offers loads and stores, moving the stage
// below's outputs up one lane, and, for the fill and the drain, masks of the lanes whose stage
// number k (counted from `first`) lies in lo <= k < hi, built in registers: a mask read from
// memory just written would wait for those stores to retire, stalling the recursion.
struct ScalarLanes {
  using V = double;
  using Mask = bool;
  static constexpr int kWidth = 1;
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V splat(double x) { return x; }
  static void storeFirst(double* p, V v, int) { *p = v; }
  static Mask stagesWithin(int first, int lo, int hi) { return lo <= first && first < hi; }
  static V keep(Mask busy, V updated, V old) { return busy ? updated : old; }
  // The stage below's outputs moved up one lane, `x` entering lane 0.
  static V enter(double x, V) { return x; }
  // The stage below's outputs moved up one lane, the lower register's last lane entering lane 0.
  static V shiftUp(V lower, V) { return lower; }
  // Lane `lane` of a and of b.
  template <int lane>
  static __m128d pair(V a, V b) {
    return _mm_unpacklo_pd(_mm_set_sd(a), _mm_set_sd(b));
  }
};

// Two lanes per SSE2 register.
struct Sse2Lanes {
  using V = __m128d;
  using Mask = __m128d;
  static constexpr int kWidth = 2;
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V splat(double x) { return _mm_set1_pd(x); }
  // Stores lanes 0 .. count - 1 only.
  static void storeFirst(double* p, V v, int count) {
    if (count == 2) {
      _mm_storeu_pd(p, v);
    } else {
      _mm_store_sd(p, v);
    }
  }
  static Mask stagesWithin(int first, int lo, int hi) {
    const __m128i stage = _mm_set_epi32(first + 1, first + 1, first, first);
    const __m128i atLeastLo = _mm_cmpgt_epi32(stage, _mm_set1_epi32(lo - 1));
    const __m128i belowHi = _mm_cmpgt_epi32(_mm_set1_epi32(hi), stage);
    return _mm_castsi128_pd(_mm_and_si128(atLeastLo, belowHi));
  }
  static V keep(Mask busy, V updated, V old) {
    return _mm_or_pd(_mm_and_pd(busy, updated), _mm_andnot_pd(busy, old));
  }
  static V enter(double x, V current) { return _mm_unpacklo_pd(_mm_set_sd(x), current); }
  static V shiftUp(V lower, V current) { return _mm_shuffle_pd(lower, current, 1); }
  template <int lane>
  static __m128d pair(V a, V b) {
    return lane == 0 ? _mm_unpacklo_pd(a, b) : _mm_unpackhi_pd(a, b);
  }
};

// One group through the stages in the lanes of a register, in two parts. The feed-forward sums
// come from s0..s3, the stages' four inputs, and x1, x2, their input histories (updated here).
template <class Lanes, class Coefficients, class V = typename Lanes::V>
__attribute__((always_inline)) inline void feedForward(const Coefficients& coefficients, int32_t at,
                                                       V s0, V s1, V s2, V s3, V& x1, V& x2,
                                                       V (&f)[4]) {
  const V b0 = coefficients.template get<Lanes>(B0, at);
  const V b1 = coefficients.template get<Lanes>(B1, at);
  const V b2 = coefficients.template get<Lanes>(B2, at);
  f[0] = b0 * s0 + b1 * x1 + b2 * x2;
  f[1] = b0 * s1 + b2 * x1 + b1 * s0;
  f[2] = b0 * s2 + b2 * s0 + b1 * s1;
  f[3] = b0 * s3 + b2 * s1 + b1 * s2;
  x1 = s3;
  x2 = s2;
}
// The recursion proper: t0..t3 hold the previous group's results on entry (t3 and t2 are the
// output histories y1 and y2) and this group's on return.
template <class Lanes, class Coefficients, class V = typename Lanes::V>
__attribute__((always_inline)) inline void recurse(const Coefficients& coefficients, int32_t at,
                                                   const V (&f)[4], V& t0, V& t1, V& t2, V& t3) {
  const V a1 = coefficients.template get<Lanes>(A1, at);
  const V a2 = coefficients.template get<Lanes>(A2, at);
  const V guard = V{} + kDenormalGuard;
  const V y1 = t3;
  const V y2 = t2;
  t0 = f[0] - a1 * y1 - a2 * y2 + guard;
  t1 = f[1] - a1 * t0 - a2 * y1;
  t2 = f[2] - a1 * t1 - a2 * t0;
  t3 = f[3] - a1 * t2 - a2 * t1;
}
// Both parts: each lane runs the plain recursion's arithmetic in its order, with the coefficient
// set at `at` of `coefficients`.
template <class Lanes, class Coefficients, class V = typename Lanes::V>
__attribute__((always_inline)) inline void advanceGroup(const Coefficients& coefficients,
                                                        int32_t at, V s0, V s1, V s2, V s3, V& x1,
                                                        V& x2, V& t0, V& t1, V& t2, V& t3) {
  V f[4];
  feedForward<Lanes>(coefficients, at, s0, s1, s2, s3, x1, x2, f);
  recurse<Lanes>(coefficients, at, f, t0, t1, t2, t3);
}

// Whether a lane type's kernel runs the fill and drain steps in line (kInlinesEdgeSteps).
template <class Lanes, class = void>
struct InlinesEdgeSteps : std::false_type {};
template <class Lanes>
struct InlinesEdgeSteps<Lanes, std::void_t<decltype(Lanes::kInlinesEdgeSteps)>> : std::true_type {};

}  // namespace
}  // namespace cascade

// The coefficient sets of the groups in flight on the diagonal (cascade_diagonal.h): one per
// group, kept in a ring that the stages in the lanes of a register read side by side, or one set
// for the whole call when no look at the controls changes it.
//
// Internal linkage, like every header of the kernels: each kernel translation unit compiles its
// own copy for its own instruction set.
#pragma once

#include <cstdint>

#include "cascade_state.h"

namespace cascade {
namespace {

enum Coefficient : int { B0, B1, B2, A1, A2, Gain, kCoefficientCount };

// The state's coefficient set and gain factor as one array in Coefficient order, and back.
inline void readCoefficientSet(const CascadeState& state, double (&set)[kCoefficientCount]) {
  set[B0] = state.b0;
  set[B1] = state.b1;
  set[B2] = state.b2;
  set[A1] = state.a1;
  set[A2] = state.a2;
  set[Gain] = state.gainFactor;
}
inline void writeCoefficientSet(const double (&set)[kCoefficientCount], CascadeState& state) {
  state.b0 = set[B0];
  state.b1 = set[B1];
  state.b2 = set[B2];
  state.a1 = set[A1];
  state.a2 = set[A2];
  state.gainFactor = set[Gain];
}

// How many groups ahead of stage 0 the controls are looked at: far enough that the stores of a
// coefficient set have left the store buffer when the stages load them as lanes (a load spanning
// several pending stores cannot be forwarded and would stall the recursion).
constexpr int32_t kLookAhead = 12;
// Coefficient sets kept: the groups of every stage in the diagonal plus the look-ahead.
constexpr int32_t kRingSize = 32;
static_assert(kRingSize >= kMaxStages + kLookAhead, "ring too small for the diagonal");

// The coefficient sets of the groups in flight. Slots run backwards in group order, so that the
// stages in the lanes of one register (stage k at group g - k) find theirs side by side; every
// set is stored twice, kRingSize apart, so such a load never wraps.
struct CoefficientRing {
  alignas(32) double value[kCoefficientCount][2 * kRingSize];

  static int32_t slot(int32_t group) { return (kRingSize - 1) - (group & (kRingSize - 1)); }

  void put(int32_t group, const double (&set)[kCoefficientCount]) {
    const int32_t at = slot(group);
    for (int c = 0; c < kCoefficientCount; ++c) {
      value[c][at] = set[c];
      value[c][at + kRingSize] = set[c];
    }
  }
  // Groups outside the call: lanes that meet them compute on zeros and keep their histories.
  void clear(int32_t group) {
    const double zeros[kCoefficientCount] = {};
    put(group, zeros);
  }
  const double* lanes(Coefficient c, int32_t group) const { return &value[c][slot(group)]; }
};

// Where a step finds its coefficients: the ring, stage k of step g reading group g - k's set.
struct RingCoefficients {
  const CoefficientRing& ring;
  int32_t base(int32_t g) const { return CoefficientRing::slot(g); }
  template <class Lanes>
  typename Lanes::V get(Coefficient c, int32_t at) const {
    return Lanes::load(&ring.value[c][at]);
  }
  double gain(int32_t group) const { return *ring.lanes(Gain, group); }
};

// ...or one set for the whole call, when no look of the call changes it.
template <class Lanes>
struct ConstantCoefficients {
  explicit ConstantCoefficients(const CascadeState& state)
      : value{Lanes::splat(state.b0), Lanes::splat(state.b1), Lanes::splat(state.b2),
              Lanes::splat(state.a1), Lanes::splat(state.a2)},
        gainFactor(state.gainFactor) {}
  int32_t base(int32_t) const { return 0; }
  template <class>
  typename Lanes::V get(Coefficient c, int32_t) const {
    return value[c];
  }
  double gain(int32_t) const { return gainFactor; }

  typename Lanes::V value[5];
  double gainFactor;
};

}  // namespace
}  // namespace cascade

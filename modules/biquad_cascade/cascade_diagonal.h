// The stage recursion run along a diagonal, for the kernel translation units only.
//
// Every stage of the cascade is its own latency chain: a group of four samples costs one stage
// thirteen dependent operations, and the next group of that stage must wait for them. Stages do
// not wait for one another, though, except for their input: stage k can work on group g - k
// while stage k - 1 works on group g - k + 1. So the stages sit in the lanes of SIMD registers
// (lane j of register r is stage r * width + j), and step g of the diagonal moves every stage on
// by one group: stage k processes group g - k, taking as input what stage k - 1 produced in step
// g - 1. Each lane does exactly the arithmetic of the plain recursion, in the same order, with the
// coefficient set in force for the group it processes, so the bits do not change.
//
// A call fills the diagonal (stage k starts at step k), runs it, and drains it (stage k ends at
// step groupCount - 1 + k); lanes without a group of their own in a step keep their histories.
// The histories come from the module at the start and go back to it at the end, so a call hands
// on exactly what the plain recursion would.
//
// The controls are looked at a few groups ahead of the recursion, in group order, with exactly
// the updates the plain recursion makes; the coefficient design does not depend on the filter
// state, so the processor runs it in the shadow of the recursion's latency.
//
// Everything here has internal linkage: each kernel translation unit compiles its own copy for
// its own instruction set, and the linker must never merge copies of different instruction sets.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "biquad_cascade_module.h"
#include "cascade_kernels.h"

namespace {

// Added to the first result of every group: holds the histories of a silent cascade near 1e-150
// instead of letting them decay through the subnormal range.
constexpr double kDenormalGuard = 1e-150;

enum Coefficient : int { B0, B1, B2, A1, A2, Gain, kCoefficientCount };

// How many groups ahead of stage 0 the controls are looked at.
constexpr int32_t kLookAhead = 4;
// Coefficient sets kept: the groups of every stage in the diagonal plus the look-ahead.
constexpr int32_t kRingSize = 16;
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

// The looks at the controls, one per group in group order: the coefficient set in force for a
// group is the one after its look, recomputed only when a looked-at sample differs from the one
// last used (a NaN always differs).
class ControlLooks {
 public:
  ControlLooks(BiquadCascadeModule& module, const GroupRun& run)
      : module(module),
        cutoff(run.cutoff + run.lookOffset),
        q(run.q + run.lookOffset),
        current{module.b0, module.b1, module.b2, module.a1, module.a2, module.gainFactor} {}

  void look(int32_t group, CoefficientRing& ring) {
    const float cutoffSample = cutoff[4 * group];
    const float qSample = q[4 * group];
    if (cutoffSample != module.lastCutoff || qSample != module.lastQ) {
      module.updateCoefficients(cutoffSample, qSample);
      current[B0] = module.b0;
      current[B1] = module.b1;
      current[B2] = module.b2;
      current[A1] = module.a1;
      current[A2] = module.a2;
      current[Gain] = module.gainFactor;
    }
    ring.put(group, current);
  }

 private:
  BiquadCascadeModule& module;
  const float* cutoff;
  const float* q;
  double current[kCoefficientCount];
};

// One lane: plain doubles.
struct ScalarLanes {
  using V = double;
  static constexpr int kWidth = 1;
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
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
  static constexpr int kWidth = 2;
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V enter(double x, V current) { return _mm_unpacklo_pd(_mm_set_sd(x), current); }
  static V shiftUp(V lower, V current) { return _mm_shuffle_pd(lower, current, 1); }
  template <int lane>
  static __m128d pair(V a, V b) {
    return lane == 0 ? _mm_unpacklo_pd(a, b) : _mm_unpackhi_pd(a, b);
  }
};

// The written sample is +0.0 when the rounded product's exponent field is zero (a zero or a
// subnormal of either sign), else the product rounded to float. Returns whether the group's last
// written sample is zero.
inline bool writeGroup(float* output, __m128d v01, __m128d v23, __m128d gain) {
  const __m128 rounded =
      _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(v01, gain)), _mm_cvtpd_ps(_mm_mul_pd(v23, gain)));
  const __m128i bits = _mm_castps_si128(rounded);
  const __m128i flushed =
      _mm_cmpeq_epi32(_mm_and_si128(bits, _mm_set1_epi32(0x7F800000)), _mm_setzero_si128());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(output), _mm_andnot_si128(flushed, bits));
  return (_mm_movemask_ps(_mm_castsi128_ps(flushed)) & 8) != 0;
}

template <class Lanes, int Stages>
class Diagonal {
 public:
  using V = typename Lanes::V;
  static constexpr int kWidth = Lanes::kWidth;
  static constexpr int kRegisters = (Stages + kWidth - 1) / kWidth;
  static constexpr int kLanes = kRegisters * kWidth;
  static_assert(kLanes <= kMaxStages, "the lanes map onto the module's eight histories");
  static constexpr int kLastRegister = (Stages - 1) / kWidth;
  static constexpr int kLastLane = (Stages - 1) % kWidth;

  explicit Diagonal(const StageState& state) {
    for (int r = 0; r < kRegisters; ++r) {
      x1[r] = Lanes::load(state.x1 + r * kWidth);
      x2[r] = Lanes::load(state.x2 + r * kWidth);
      y1[r] = Lanes::load(state.y1 + r * kWidth);
      y2[r] = Lanes::load(state.y2 + r * kWidth);
      for (int m = 0; m < 4; ++m) t[m][r] = Lanes::load(kZeros);
    }
  }

  // Hands the histories of the real stages back (lanes past the last stage are scratch).
  void save(StageState& state) const {
    double lanes[4][kLanes];
    for (int r = 0; r < kRegisters; ++r) {
      Lanes::store(lanes[0] + r * kWidth, x1[r]);
      Lanes::store(lanes[1] + r * kWidth, x2[r]);
      Lanes::store(lanes[2] + r * kWidth, y1[r]);
      Lanes::store(lanes[3] + r * kWidth, y2[r]);
    }
    for (int k = 0; k < Stages; ++k) {
      state.x1[k] = lanes[0][k];
      state.x2[k] = lanes[1][k];
      state.y1[k] = lanes[2][k];
      state.y2[k] = lanes[3][k];
    }
  }

  // Step g with every lane busy: `in` is group g's input, `ring` holds the coefficient sets of
  // groups g - kLanes + 1 .. g.
  __attribute__((always_inline)) void step(const double (&in)[4], const CoefficientRing& ring,
                                           int32_t g) {
    stepRegister<kRegisters - 1>(in, ring, CoefficientRing::slot(g));
  }

  // A step in the fill or the drain: lanes whose stage has no group in 0 .. groupCount - 1 at
  // this step keep their histories.
  void edgeStep(const double (&in)[4], const CoefficientRing& ring, int32_t g, int32_t groupCount) {
    double kept[4][kLanes];
    storeHistories(kept);
    step(in, ring, g);
    double updated[4][kLanes];
    storeHistories(updated);
    for (int k = 0; k < kLanes; ++k) {
      const bool busy = k < Stages && g - k >= 0 && g - k < groupCount;
      if (busy) continue;
      for (int h = 0; h < 4; ++h) updated[h][k] = kept[h][k];
    }
    for (int r = 0; r < kRegisters; ++r) {
      x1[r] = Lanes::load(updated[0] + r * kWidth);
      x2[r] = Lanes::load(updated[1] + r * kWidth);
      y1[r] = Lanes::load(updated[2] + r * kWidth);
      y2[r] = Lanes::load(updated[3] + r * kWidth);
    }
  }

  // The last stage's four results of the latest step.
  __m128d last01() const {
    return Lanes::template pair<kLastLane>(t[0][kLastRegister], t[1][kLastRegister]);
  }
  __m128d last23() const {
    return Lanes::template pair<kLastLane>(t[2][kLastRegister], t[3][kLastRegister]);
  }

 private:
  static constexpr double kZeros[4] = {0.0, 0.0, 0.0, 0.0};

  void storeHistories(double (&lanes)[4][kLanes]) const {
    for (int r = 0; r < kRegisters; ++r) {
      Lanes::store(lanes[0] + r * kWidth, x1[r]);
      Lanes::store(lanes[1] + r * kWidth, x2[r]);
      Lanes::store(lanes[2] + r * kWidth, y1[r]);
      Lanes::store(lanes[3] + r * kWidth, y2[r]);
    }
  }

  // Registers from the top down, so that each still sees the previous step's outputs of the
  // register below it.
  template <int r>
  __attribute__((always_inline)) void stepRegister(const double (&in)[4],
                                                   const CoefficientRing& ring, int32_t slot) {
    V s0, s1, s2, s3;
    if constexpr (r == 0) {
      s0 = Lanes::enter(in[0], t[0][0]);
      s1 = Lanes::enter(in[1], t[1][0]);
      s2 = Lanes::enter(in[2], t[2][0]);
      s3 = Lanes::enter(in[3], t[3][0]);
    } else {
      s0 = Lanes::shiftUp(t[0][r - 1], t[0][r]);
      s1 = Lanes::shiftUp(t[1][r - 1], t[1][r]);
      s2 = Lanes::shiftUp(t[2][r - 1], t[2][r]);
      s3 = Lanes::shiftUp(t[3][r - 1], t[3][r]);
    }
    const int32_t at = slot + r * kWidth;
    const V b0 = Lanes::load(&ring.value[B0][at]);
    const V b1 = Lanes::load(&ring.value[B1][at]);
    const V b2 = Lanes::load(&ring.value[B2][at]);
    const V a1 = Lanes::load(&ring.value[A1][at]);
    const V a2 = Lanes::load(&ring.value[A2][at]);
    const V guard = V{} + kDenormalGuard;

    // Feed-forward sums from the histories before the update.
    const V f0 = b0 * s0 + b1 * x1[r] + b2 * x2[r];
    const V f1 = b0 * s1 + b2 * x1[r] + b1 * s0;
    const V f2 = b0 * s2 + b2 * s0 + b1 * s1;
    const V f3 = b0 * s3 + b2 * s1 + b1 * s2;
    x1[r] = s3;
    x2[r] = s2;
    const V t0 = f0 - a1 * y1[r] - a2 * y2[r] + guard;
    const V t1 = f1 - a1 * t0 - a2 * y1[r];
    const V t2 = f2 - a1 * t1 - a2 * t0;
    const V t3 = f3 - a1 * t2 - a2 * t1;
    y2[r] = t2;
    y1[r] = t3;
    t[0][r] = t0;
    t[1][r] = t1;
    t[2][r] = t2;
    t[3][r] = t3;
    if constexpr (r > 0) stepRegister<r - 1>(in, ring, slot);
  }

  V x1[kRegisters], x2[kRegisters], y1[kRegisters], y2[kRegisters];
  V t[4][kRegisters];  // the latest step's four results of every lane
};

template <class Lanes, int Stages>
void runDiagonal(BiquadCascadeModule& module, const GroupRun& run) {
  using Cascade = Diagonal<Lanes, Stages>;
  const int32_t groupCount = run.groupCount;
  // The last stage starts at step Stages - 1 and ends at step groupCount + Stages - 2.
  const int32_t firstOutputStep = Stages - 1;
  const int32_t stepCount = groupCount + Stages - 1;

  CoefficientRing ring;
  for (int32_t group = -(Cascade::kLanes - 1); group < 0; ++group) ring.clear(group);
  ControlLooks looks(module, run);
  for (int32_t group = 0; group < kLookAhead && group < groupCount; ++group) {
    looks.look(group, ring);
  }

  Cascade cascade(module.stageState);
  uint32_t silentCount = static_cast<uint32_t>(module.silentCount);

  auto readInput = [&](int32_t g, double(&in)[4]) {
    const float* samples = run.input + 4 * g;
    for (int m = 0; m < 4; ++m) in[m] = samples[m];
  };
  auto writeOutput = [&](int32_t g) {
    const int32_t group = g - firstOutputStep;
    const __m128d gain = _mm_set1_pd(*ring.lanes(Gain, group));
    const bool silent =
        writeGroup(run.output + 4 * group, cascade.last01(), cascade.last23(), gain);
    silentCount = silent ? silentCount + 1 : 0;
  };

  int32_t g = 0;
  // Fill: the upper stages have not reached group 0 yet.
  for (; g < firstOutputStep && g < groupCount; ++g) {
    if (g + kLookAhead < groupCount) looks.look(g + kLookAhead, ring);
    double in[4];
    readInput(g, in);
    cascade.edgeStep(in, ring, g, groupCount);
  }
  // Every lane busy.
  for (; g < groupCount; ++g) {
    if (g + kLookAhead < groupCount) looks.look(g + kLookAhead, ring);
    double in[4];
    readInput(g, in);
    cascade.step(in, ring, g);
    if (g >= firstOutputStep) writeOutput(g);
  }
  // Drain: the lower stages are done; their lanes compute on zeros and keep their histories.
  for (int32_t group = groupCount; group < stepCount; ++group) ring.clear(group);
  for (; g < stepCount; ++g) {
    double in[4] = {0.0, 0.0, 0.0, 0.0};
    cascade.edgeStep(in, ring, g, groupCount);
    if (g >= firstOutputStep) writeOutput(g);
  }

  cascade.save(module.stageState);
  module.silentCount = static_cast<int32_t>(silentCount);
}

}  // namespace

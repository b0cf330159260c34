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
#include <type_traits>

#include "cascade_core.h"
#include "cascade_kernels.h"
#include "lane_design.h"

namespace {

enum Coefficient : int { B0, B1, B2, A1, A2, Gain, kCoefficientCount };

// The module's coefficient set and gain factor as one array in Coefficient order, and back.
inline void readCoefficientSet(const BiquadCascadeCore& module, double (&set)[kCoefficientCount]) {
  set[B0] = module.b0;
  set[B1] = module.b1;
  set[B2] = module.b2;
  set[A1] = module.a1;
  set[A2] = module.a2;
  set[Gain] = module.gainFactor;
}
inline void writeCoefficientSet(const double (&set)[kCoefficientCount], BiquadCascadeCore& module) {
  module.b0 = set[B0];
  module.b1 = set[B1];
  module.b2 = set[B2];
  module.a1 = set[A1];
  module.a2 = set[A2];
  module.gainFactor = set[Gain];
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
  explicit ConstantCoefficients(const BiquadCascadeCore& module)
      : value{Lanes::splat(module.b0), Lanes::splat(module.b1), Lanes::splat(module.b2),
              Lanes::splat(module.a1), Lanes::splat(module.a2)},
        gainFactor(module.gainFactor) {}
  int32_t base(int32_t) const { return 0; }
  template <class>
  typename Lanes::V get(Coefficient c, int32_t) const {
    return value[c];
  }
  double gain(int32_t) const { return gainFactor; }

  typename Lanes::V value[5];
  double gainFactor;
};

// The looks at the controls, one per group in group order: the coefficient set in force for a
// group is the one after its look, recomputed only when a looked-at sample differs from the one
// last used (a NaN always differs).
class ControlLooks {
 public:
  ControlLooks(BiquadCascadeCore& module, const GroupRun& run)
      : module(module),
        cutoff(run.cutoff + run.lookOffset),
        q(run.q + run.lookOffset),
        current{module.b0, module.b1, module.b2, module.a1, module.a2, module.gainFactor} {}

  void look(int32_t group, CoefficientRing& ring) {
    const float cutoffSample = cutoff[4 * group];
    const float qSample = q[4 * group];
    if (controlsChanged(cutoffSample, qSample, module.lastCutoff, module.lastQ)) {
      module.updateCoefficients(cutoffSample, qSample);
      readCoefficientSet(module, current);
    }
    ring.put(group, current);
  }
  void prepare(int32_t, int32_t) {}
  void complete(int32_t first, int32_t end, CoefficientRing& ring) {
    for (int32_t group = first; group < end; ++group) look(group, ring);
  }

 private:
  BiquadCascadeCore& module;
  const float* cutoff;
  const float* q;
  double current[kCoefficientCount];
};

// controlsChanged() for four pairs of control samples at once: a lane is set where its pair
// asks for a new design (unordered or unequal, so +0.0 equals -0.0 and a NaN always differs).
inline __m128 controlsChangedLanes(__m128 cutoffs, __m128 qSamples, __m128 lastCutoffs,
                                   __m128 lastQs) {
  return _mm_or_ps(_mm_cmpneq_ps(cutoffs, lastCutoffs), _mm_cmpneq_ps(qSamples, lastQs));
}

// The same looks, a batch of up to four groups at a time, with the changed ones designed
// D::kWidth at once, in two halves a few steps apart: prepare() looks at the controls and reads
// the tables, complete() finishes the designs and fills the ring, both in group order. The
// module's coefficients, factor and cached samples are brought up to date by finish(), as the
// looks one at a time would have left them.
template <class D>
class BatchedControlLooks {
 public:
  BatchedControlLooks(BiquadCascadeCore& module, const GroupRun& run)
      : module(module),
        cutoff(run.cutoff + run.lookOffset),
        q(run.q + run.lookOffset),
        settings(module.designSettings(), filterTables()),
        designer(settings),
        cachedCutoff(module.lastCutoff),
        cachedQ(module.lastQ),
        current{module.b0, module.b1, module.b2, module.a1, module.a2, module.gainFactor} {}

  void prepare(int32_t first, int32_t end) {
    Pending& batch = pending[(first / kBatch) & 1];
    batch.count = end - first;
    __m128 cutoffs, qSamples;
    batch.changed = changedLooks(first, batch.count, &cutoffs, &qSamples);
    // Every look of a register with a changed one is designed (the unchanged ones for nothing).
    for (int k = 0; k < batch.count; k += kWidth) {
      if (((batch.changed >> k) & kAllLanes) == 0) continue;
      batch.half[k / kWidth] = designer.readTables(D::widen(cutoffs, k), D::widen(qSamples, k));
    }
  }

  void complete(int32_t first, int32_t, CoefficientRing& ring) {
    const Pending& batch = pending[(first / kBatch) & 1];
    int k = 0;
    if (batch.changed == (1 << batch.count) - 1) {
      // The usual case under modulation: every group has a set of its own, straight from the
      // registers into the ring, as long as the designs are complete.
      for (; k + kWidth <= batch.count; k += kWidth) {
        const DesignedLanes<D> lanes = designer.complete(batch.half[k / kWidth]);
        if (!lanes.exact || lanes.hasCoefficients != kAllLanes) break;
        putLanes(first + k, lanes, ring);
        latestGroup = first + k + kWidth - 1;
        latestPending = true;
      }
    }
    if (k < batch.count) settleCurrent(ring);
    // Group by group: unchanged looks keep the set in force, designs without coefficients change
    // only the factor, and looks the lanes cannot design exactly go to the module's own design.
    for (; k < batch.count; ++k) {
      if ((batch.changed >> k) & 1) {
        const DesignedLanes<D> lanes = designer.complete(batch.half[k / kWidth]);
        const int lane = k % kWidth;
        if (!lanes.exact) {
          designOneByOne(cutoff[4 * (first + k)], q[4 * (first + k)], ring);
        } else if ((lanes.hasCoefficients >> lane) & 1) {
          setCurrent(lanes, lane);
        } else {
          current[Gain] = D::lane(lanes.gainFactor, lane);
        }
      }
      ring.put(first + k, current);
    }
  }

  void finish(const CoefficientRing& ring) {
    settleCurrent(ring);
    module.lastCutoff = cachedCutoff;
    module.lastQ = cachedQ;
    writeCoefficientSet(current, module);
  }

 private:
  static constexpr int kBatch = 4;
  static constexpr int kWidth = D::kWidth;
  static constexpr int kAllLanes = (1 << kWidth) - 1;

  // A batch between its two halves. Two are in flight: the one being prepared and the one
  // being completed.
  struct Pending {
    int count;
    int changed;
    HalfDesignedLanes<D> half[kBatch / kWidth];
  };

  // Bit k set when group first + k looks at samples that differ from the cache, which then takes
  // them. A look that equals the cache equals it as a float (+0.0 and -0.0 alike), so comparing
  // each look with the one before it (the cache for the first) finds the same changes as comparing
  // it with the cache as it stands at that group; a NaN always differs.
  // The batch's looks come back in `cutoffs` and `qSamples`, lane k for group first + k.
  int changedLooks(int32_t first, int count, __m128* cutoffs, __m128* qSamples) {
    const float* c = cutoff + 4 * first;
    const float* qs = q + 4 * first;
    // Groups past the call repeat the first look (nothing past the call is read).
    const int i1 = count > 1 ? 4 : 0;
    const int i2 = count > 2 ? 8 : 0;
    const int i3 = count > 3 ? 12 : 0;
    *cutoffs = _mm_setr_ps(c[0], c[i1], c[i2], c[i3]);
    *qSamples = _mm_setr_ps(qs[0], qs[i1], qs[i2], qs[i3]);
    const __m128 cutoffsBefore = _mm_move_ss(
        _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(*cutoffs), 4)), _mm_set_ss(cachedCutoff));
    const __m128 qBefore = _mm_move_ss(
        _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(*qSamples), 4)), _mm_set_ss(cachedQ));
    const int changed =
        _mm_movemask_ps(controlsChangedLanes(*cutoffs, *qSamples, cutoffsBefore, qBefore)) &
        ((1 << count) - 1);
    if (changed != 0) {
      const int last = 31 - __builtin_clz(static_cast<unsigned>(changed));
      cachedCutoff = c[4 * last];
      cachedQ = qs[4 * last];
    }
    return changed;
  }

  // The set of the latest register written straight to the ring goes into `current` only when
  // something reads it (from the ring, which keeps it for longer than a batch).
  void settleCurrent(const CoefficientRing& ring) {
    if (!latestPending) return;
    for (int c = 0; c < kCoefficientCount; ++c) {
      current[c] = *ring.lanes(static_cast<Coefficient>(c), latestGroup);
    }
    latestPending = false;
  }

  void setCurrent(const DesignedLanes<D>& lanes, int lane) {
    current[B0] = D::lane(lanes.b0, lane);
    current[B1] = D::lane(lanes.b1, lane);
    current[B2] = D::lane(lanes.b2, lane);
    current[A1] = D::lane(lanes.a1, lane);
    current[A2] = D::lane(lanes.a2, lane);
    current[Gain] = D::lane(lanes.gainFactor, lane);
  }
  // Lane j's set for group first + j: the ring's slots run backwards, so the lanes reversed.
  static void putLanes(int32_t first, const DesignedLanes<D>& lanes, CoefficientRing& ring) {
    const int32_t at = CoefficientRing::slot(first + D::kWidth - 1);
    const typename D::V sets[kCoefficientCount] = {lanes.b0, lanes.b1, lanes.b2,
                                                   lanes.a1, lanes.a2, lanes.gainFactor};
    for (int c = 0; c < kCoefficientCount; ++c) {
      const typename D::V reversed = D::reversed(sets[c]);
      D::store(&ring.value[c][at], reversed);
      D::store(&ring.value[c][at + kRingSize], reversed);
    }
  }

  // The module's own design, for looks whose table positions leave the 32-bit range.
  void designOneByOne(float cutoffSample, float qSample, const CoefficientRing& ring) {
    settleCurrent(ring);
    // updateCoefficients designs from scratch but keeps the set when the filter type designs
    // nothing, so the module must hold the set in force before it runs.
    writeCoefficientSet(current, module);
    module.updateCoefficients(cutoffSample, qSample);
    readCoefficientSet(module, current);
  }

  BiquadCascadeCore& module;
  const float* cutoff;
  const float* q;
  DesignSettings settings;
  LaneDesigner<D> designer;
  float cachedCutoff;
  float cachedQ;
  double current[kCoefficientCount];
  Pending pending[2];
  int32_t latestGroup = 0;
  bool latestPending = false;
};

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

template <class Lanes, int Stages>
class Diagonal {
 public:
  using V = typename Lanes::V;
  using LaneType = Lanes;
  static constexpr int kStages = Stages;
  // Steps from a group's entry into the first stage to its results from the last.
  static constexpr int kOutputLag = Stages - 1;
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
      t[0][r] = Lanes::splat(0.0);
      t[1][r] = Lanes::splat(0.0);
      t[2][r] = Lanes::load(state.y2 + r * kWidth);
      t[3][r] = Lanes::load(state.y1 + r * kWidth);
    }
  }

  // Hands the histories of the real stages back (lanes past the last stage are scratch).
  void save(StageState& state) const {
    for (int r = 0; r < kRegisters; ++r) {
      const int lanes = Stages - r * kWidth < kWidth ? Stages - r * kWidth : kWidth;
      Lanes::storeFirst(state.x1 + r * kWidth, x1[r], lanes);
      Lanes::storeFirst(state.x2 + r * kWidth, x2[r], lanes);
      Lanes::storeFirst(state.y1 + r * kWidth, t[3][r], lanes);
      Lanes::storeFirst(state.y2 + r * kWidth, t[2][r], lanes);
    }
  }

  // Step g with every lane busy: `in` is group g's input; stage k uses the coefficient set of
  // group g - k from `coefficients`.
  template <class Coefficients>
  __attribute__((always_inline)) void step(const double (&in)[4], const Coefficients& coefficients,
                                           int32_t g) {
    // With several registers of stages, more values live from step to step than there are
    // vector registers (eight in 32-bit code); left to itself the register allocator then spills
    // links of the recursion's chain in the middle of it. Keeping the histories in memory between
    // steps costs one store-to-load hop per step instead.
    if constexpr (kRegisters > 1) __asm__ volatile("" : : "m"(*this) : "memory");
    stepRegister<kRegisters - 1>(in, coefficients, coefficients.base(g));
  }

  // A step in the fill or the drain: lanes whose stage has no group in 0 .. groupCount - 1 at
  // this step keep their histories. (Their other results feed only lanes that are idle too.)
  // Always in line, so the histories can stay in registers through the fill and the drain;
  // edgeStep() is the same step as a call of its own.
  template <class Coefficients>
  __attribute__((always_inline)) void edgeStepInline(const double (&in)[4],
                                                     const Coefficients& coefficients, int32_t g,
                                                     int32_t groupCount) {
    V kept[4][kRegisters];
    for (int r = 0; r < kRegisters; ++r) {
      kept[0][r] = x1[r];
      kept[1][r] = x2[r];
      kept[2][r] = t[3][r];
      kept[3][r] = t[2][r];
    }
    step(in, coefficients, g);
    // Stage k works on group g - k: busy for g - groupCount < k <= g, and k < Stages.
    const int lo = g - groupCount + 1;
    const int hi = g + 1 < Stages ? g + 1 : Stages;
    for (int r = 0; r < kRegisters; ++r) {
      const typename Lanes::Mask busy = Lanes::stagesWithin(r * kWidth, lo, hi);
      x1[r] = Lanes::keep(busy, x1[r], kept[0][r]);
      x2[r] = Lanes::keep(busy, x2[r], kept[1][r]);
      t[3][r] = Lanes::keep(busy, t[3][r], kept[2][r]);
      t[2][r] = Lanes::keep(busy, t[2][r], kept[3][r]);
    }
  }
  // The routine around the recursion does not always come out better with the steps in line
  // (see runSteps).
  template <class Coefficients>
  void edgeStep(const double (&in)[4], const Coefficients& coefficients, int32_t g,
                int32_t groupCount) {
    edgeStepInline(in, coefficients, g, groupCount);
  }

  // The last stage's four results of the latest step.
  __m128d last01() const {
    return Lanes::template pair<kLastLane>(t[0][kLastRegister], t[1][kLastRegister]);
  }
  __m128d last23() const {
    return Lanes::template pair<kLastLane>(t[2][kLastRegister], t[3][kLastRegister]);
  }

 private:
  // Registers from the top down, so that each still sees the previous step's outputs of the
  // register below it.
  template <int r, class Coefficients>
  __attribute__((always_inline)) void stepRegister(const double (&in)[4],
                                                   const Coefficients& coefficients, int32_t base) {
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
    advanceGroup<Lanes>(coefficients, base + r * kWidth, s0, s1, s2, s3, x1[r], x2[r], t[0][r],
                        t[1][r], t[2][r], t[3][r]);
    if constexpr (r > 0) stepRegister<r - 1>(in, coefficients, base);
  }

  V x1[kRegisters], x2[kRegisters];  // input histories
  V t[4][kRegisters];                // the latest step's four results of every lane; t3, t2: y1, y2
};

// Runs the diagonal over all groups of the call, the stages taking their coefficient sets from
// `coefficients`. The looks go in batches of four groups, in order: `prepare(first, end)`
// kLookAhead groups ahead of stage 0, `complete(first, end)` four groups later, which must fill
// what `coefficients` reads for them.
template <class Cascade, class Coefficients, class Prepare, class Complete>
void runSteps(BiquadCascadeCore& module, const GroupRun& run, const Coefficients& coefficients,
              Prepare prepare, Complete complete) {
  static_assert(kLookAhead % 4 == 0 && kLookAhead >= 8, "the looks go in batches of four groups");
  using Lanes = typename Cascade::LaneType;
  constexpr int Stages = Cascade::kStages;
  const int32_t groupCount = run.groupCount;
  // The last stage starts at step kOutputLag and ends at step groupCount - 1 + kOutputLag.
  const int32_t firstOutputStep = Cascade::kOutputLag;
  const int32_t stepCount = groupCount + Cascade::kOutputLag;

  auto endOfBatch = [&](int32_t first) { return first + 4 < groupCount ? first + 4 : groupCount; };
  // At step g (a multiple of four) the batch at g + kLookAhead is prepared and the one at
  // g + kLookAhead - 4 completed; before step 0, the batches up to there.
  auto preparing = [&](int32_t g) {
    const int32_t first = g + kLookAhead;
    if (first < groupCount) prepare(first, endOfBatch(first));
  };
  auto completing = [&](int32_t g) {
    const int32_t first = g + kLookAhead - 4;
    if (first >= 0 && first < groupCount) complete(first, endOfBatch(first));
  };
  auto lookAhead = [&](int32_t g) {
    if (g % 4 == 0) preparing(g);
    if (g % 4 == 2) completing(g - 2);
  };
  for (int32_t g = -kLookAhead; g < 0; g += 4) {
    preparing(g);
    completing(g);
  }
  Cascade cascade(module.stageState);
  uint32_t silentCount = static_cast<uint32_t>(module.silentCount);

  auto readInput = [&](int32_t g, double(&in)[4]) {
    const float* samples = run.input + 4 * g;
    for (int m = 0; m < 4; ++m) in[m] = samples[m];
  };
  auto writeOutput = [&](int32_t g) {
    const int32_t group = g - firstOutputStep;
    const __m128d gain = _mm_set1_pd(coefficients.gain(group));
    const bool silent =
        writeGroup(run.output + 4 * group, cascade.last01(), cascade.last23(), gain);
    silentCount = silent ? silentCount + 1 : 0;
  };

  // Measured, where the lane type offers it (kInlinesEdgeSteps): with six to eight stages and one
  // coefficient set for the call, the steps of the fill and the drain in line make calls of 64
  // samples a tenth faster (512: 2 to 4 %); with five stages (9 %) or a set per group (2 %) the
  // whole call came out slower, so those keep the steps out of line.
  constexpr bool inlineEdges = InlinesEdgeSteps<Lanes>::value && Stages >= 6 &&
                               !std::is_same_v<Coefficients, RingCoefficients>;
  int32_t g = 0;
  // Fill: the upper stages have not reached group 0 yet.
  for (; g < firstOutputStep && g < groupCount; ++g) {
    if (g + kLookAhead - 6 < groupCount) lookAhead(g);
    double in[4];
    readInput(g, in);
    if constexpr (inlineEdges) {
      cascade.edgeStepInline(in, coefficients, g, groupCount);
    } else {
      cascade.edgeStep(in, coefficients, g, groupCount);
    }
  }
  // Every lane busy.
  for (; g < groupCount; ++g) {
    if (g + kLookAhead - 6 < groupCount) lookAhead(g);
    double in[4];
    readInput(g, in);
    cascade.step(in, coefficients, g);
    writeOutput(g);
  }
  // Drain: the lower stages are done; their lanes compute on zeros and keep their histories.
  for (; g < stepCount; ++g) {
    double in[4] = {0.0, 0.0, 0.0, 0.0};
    if constexpr (inlineEdges) {
      cascade.edgeStepInline(in, coefficients, g, groupCount);
    } else {
      cascade.edgeStep(in, coefficients, g, groupCount);
    }
    if (g >= firstOutputStep) writeOutput(g);
  }

  cascade.save(module.stageState);
  module.silentCount = static_cast<int32_t>(silentCount);
}

// Whether no look of the call differs from the cached control samples, so that the coefficients
// in force now serve every group. A group's four samples are compared at once, and only the lane
// of the looked-at one counts. Nothing past the call's groups is read.
inline bool looksAllCached(const BiquadCascadeCore& module, const GroupRun& run) {
  const __m128 cachedCutoff = _mm_set1_ps(module.lastCutoff);
  const __m128 cachedQ = _mm_set1_ps(module.lastQ);
  auto differs = [&](int32_t group) {
    const __m128 cutoffs = _mm_loadu_ps(run.cutoff + 4 * group);
    const __m128 qs = _mm_loadu_ps(run.q + 4 * group);
    return controlsChangedLanes(cutoffs, qs, cachedCutoff, cachedQ);
  };
  const int lookedAt = 1 << run.lookOffset;
  int32_t group = 0;
  // Four groups per test: a look that differs shows in its lane of any of them.
  for (; group + 4 <= run.groupCount; group += 4) {
    const __m128 any = _mm_or_ps(_mm_or_ps(differs(group), differs(group + 1)),
                                 _mm_or_ps(differs(group + 2), differs(group + 3)));
    if (_mm_movemask_ps(any) & lookedAt) return false;
  }
  for (; group < run.groupCount; ++group) {
    if (_mm_movemask_ps(differs(group)) & lookedAt) return false;
  }
  return true;
}

// Design is the SIMD design to use for changed looks (void: the module's own, one at a time).
template <class Cascade, class Design = void>
void runCascade(BiquadCascadeCore& module, const GroupRun& run) {
  using Lanes = typename Cascade::LaneType;
  constexpr int Stages = Cascade::kStages;
  if (looksAllCached(module, run)) {
    const ConstantCoefficients<Lanes> coefficients(module);
    runSteps<Cascade>(
        module, run, coefficients, [](int32_t, int32_t) {}, [](int32_t, int32_t) {});
    return;
  }
  CoefficientRing ring;
  for (int32_t group = -(kMaxStages - 1); group < 0; ++group) ring.clear(group);
  // Groups past the call, which the lower stages meet in the drain.
  for (int32_t group = run.groupCount; group < run.groupCount + Stages - 1; ++group) {
    ring.clear(group);
  }
  if constexpr (std::is_void_v<Design>) {
    ControlLooks looks(module, run);
    runSteps<Cascade>(
        module, run, RingCoefficients{ring}, [](int32_t, int32_t) {},
        [&](int32_t first, int32_t end) { looks.complete(first, end, ring); });
  } else {
    BatchedControlLooks<Design> looks(module, run);
    runSteps<Cascade>(
        module, run, RingCoefficients{ring},
        [&](int32_t first, int32_t end) { looks.prepare(first, end); },
        [&](int32_t first, int32_t end) { looks.complete(first, end, ring); });
    looks.finish(ring);
  }
}

// The cascades of one lane type on the diagonal, by stage count.
template <class Lanes>
struct DiagonalOf {
  template <int Stages>
  using Cascade = Diagonal<Lanes, Stages>;
};

// The kernel of one instruction set: stage counts 1..8, one stage in plain doubles on the
// diagonal, two in Pair lanes, three and four in UpToFour lanes, five to eight in Wide's cascades
// (Wide::Cascade<stages>); changed looks designed by Design (void: one at a time).
template <class Pair, class UpToFour, class Wide, class Design>
void runStages(BiquadCascadeCore& module, const GroupRun& run, int stages) noexcept {
  switch (stages) {
    case 1:
      return runCascade<Diagonal<ScalarLanes, 1>, Design>(module, run);
    case 2:
      return runCascade<Diagonal<Pair, 2>, Design>(module, run);
    case 3:
      return runCascade<Diagonal<UpToFour, 3>, Design>(module, run);
    case 4:
      return runCascade<Diagonal<UpToFour, 4>, Design>(module, run);
    case 5:
      return runCascade<typename Wide::template Cascade<5>, Design>(module, run);
    case 6:
      return runCascade<typename Wide::template Cascade<6>, Design>(module, run);
    case 7:
      return runCascade<typename Wide::template Cascade<7>, Design>(module, run);
    case 8:
      return runCascade<typename Wide::template Cascade<8>, Design>(module, run);
    default:
      return;
  }
}

}  // namespace

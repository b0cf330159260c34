// The looks at the controls inside a kernel: one per group, in group order, with exactly the
// updates the plain recursion makes, either one at a time or a batch of groups at a time with the
// changed ones designed several lanes at once (lane_design.h); and the test that lets a call whose
// looks all equal the cached controls run with one coefficient set.
//
// The coefficient design does not depend on the filter state, so the looks run a few groups
// ahead of the recursion, in the shadow of its latency (cascade_diagonal.h).
//
// Internal linkage, like every header of the kernels.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "cascade_coefficient_ring.h"
#include "cascade_kernels.h"
#include "cascade_state.h"
#include "lane_design.h"

namespace cascade {
namespace {

// The looks at the controls, one per group in group order: the coefficient set in force for a
// group is the one after its look, recomputed only when a looked-at sample differs from the one
// last used (a NaN always differs).
class ControlLooks {
 public:
  ControlLooks(CascadeState& state, const GroupRun& run, const FilterSettings& settings)
      : state(state),
        settings(settings),
        cutoff(run.cutoff + run.lookOffset),
        q(run.q + run.lookOffset),
        current{state.b0, state.b1, state.b2, state.a1, state.a2, state.gainFactor} {}

  void look(int32_t group, CoefficientRing& ring) {
    const float cutoffSample = cutoff[4 * group];
    const float qSample = q[4 * group];
    if (controlsChanged(cutoffSample, qSample, state.lastCutoff, state.lastQ)) {
      updateCoefficients(state, cutoffSample, qSample, settings);
      readCoefficientSet(state, current);
    }
    ring.put(group, current);
  }
  void prepare(int32_t, int32_t) {}
  void complete(int32_t first, int32_t end, CoefficientRing& ring) {
    for (int32_t group = first; group < end; ++group) look(group, ring);
  }

 private:
  CascadeState& state;
  const FilterSettings& settings;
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
// state's coefficients, factor and cached samples are brought up to date by finish(), as the
// looks one at a time would have left them.
template <class D>
class BatchedControlLooks {
 public:
  BatchedControlLooks(CascadeState& state, const GroupRun& run, const FilterSettings& settings)
      : state(state),
        filterSettings(settings),
        cutoff(run.cutoff + run.lookOffset),
        q(run.q + run.lookOffset),
        prepared(settings, filterTables()),
        designer(prepared),
        cachedCutoff(state.lastCutoff),
        cachedQ(state.lastQ),
        current{state.b0, state.b1, state.b2, state.a1, state.a2, state.gainFactor} {}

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
    // only the factor, and looks the lanes cannot design exactly go to the one-at-a-time design.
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
    state.lastCutoff = cachedCutoff;
    state.lastQ = cachedQ;
    writeCoefficientSet(current, state);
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

  // The one-at-a-time design, for looks whose table positions leave the 32-bit range.
  void designOneByOne(float cutoffSample, float qSample, const CoefficientRing& ring) {
    settleCurrent(ring);
    // updateCoefficients designs from scratch but keeps the set when the filter type designs
    // nothing, so the state must hold the set in force before it runs.
    writeCoefficientSet(current, state);
    updateCoefficients(state, cutoffSample, qSample, filterSettings);
    readCoefficientSet(state, current);
  }

  CascadeState& state;
  const FilterSettings& filterSettings;
  const float* cutoff;
  const float* q;
  DesignSettings prepared;
  LaneDesigner<D> designer;
  float cachedCutoff;
  float cachedQ;
  double current[kCoefficientCount];
  Pending pending[2];
  int32_t latestGroup = 0;
  bool latestPending = false;
};

// Whether no look of the call differs from the cached control samples, so that the coefficients
// in force now serve every group. A group's four samples are compared at once, and only the lane
// of the looked-at one counts. Nothing past the call's groups is read.
inline bool looksAllCached(const CascadeState& state, const GroupRun& run) {
  const __m128 cachedCutoff = _mm_set1_ps(state.lastCutoff);
  const __m128 cachedQ = _mm_set1_ps(state.lastQ);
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

}  // namespace
}  // namespace cascade

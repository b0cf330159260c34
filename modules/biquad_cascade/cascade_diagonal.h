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
// The histories come from the state at the start and go back to it at the end, so a call hands
// on exactly what the plain recursion would.
//
// The controls are looked at a few groups ahead of the recursion, in group order, with exactly
// the updates the plain recursion makes; the coefficient design does not depend on the filter
// state, so the processor runs it in the shadow of the recursion's latency.
//
// Everything here has internal linkage: each kernel translation unit compiles its own copy for
// its own instruction set, and the linker must never merge copies of different instruction sets.
//
// The lane types are in cascade_stage_lanes.h, the coefficient sets in cascade_coefficient_ring.h,
// the looks at the controls in cascade_control_looks.h, and the choice of lanes by stage count in
// cascade_stage_dispatch.h.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <type_traits>

#include "cascade_coefficient_ring.h"
#include "cascade_kernels.h"
#include "cascade_stage_lanes.h"
#include "cascade_state.h"

namespace cascade {
namespace {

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
  static_assert(StageLaneChecks<Lanes>::value);

 public:
  using V = typename Lanes::V;
  using LaneType = Lanes;
  static constexpr int kStages = Stages;
  // Steps from a group's entry into the first stage to its results from the last.
  static constexpr int kOutputLag = Stages - 1;
  static constexpr int kWidth = Lanes::kWidth;
  static constexpr int kRegisters = (Stages + kWidth - 1) / kWidth;
  static constexpr int kLanes = kRegisters * kWidth;
  static_assert(kLanes <= kMaxStages, "the lanes map onto the state's eight histories");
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
void runSteps(CascadeState& state, const GroupRun& run, const Coefficients& coefficients,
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
  Cascade cascade(state.stageState);
  uint32_t silentCount = static_cast<uint32_t>(state.silentCount);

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

  cascade.save(state.stageState);
  state.silentCount = static_cast<int32_t>(silentCount);
}

// The cascades of one lane type on the diagonal, by stage count.
template <class Lanes>
struct DiagonalOf {
  template <int Stages>
  using Cascade = Diagonal<Lanes, Stages>;
};

}  // namespace
}  // namespace cascade

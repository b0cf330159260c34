// The stage-count dispatch of the kernels: which cascade (lane type and layout on the diagonal)
// runs each stage count, and which lane type designs the changed looks at the controls.
//
// Internal linkage, like every header of the kernels.
#pragma once

#include <type_traits>

#include "cascade_coefficient_ring.h"
#include "cascade_control_looks.h"
#include "cascade_diagonal.h"
#include "cascade_kernels.h"
#include "cascade_stage_lanes.h"
#include "cascade_state.h"

namespace cascade {
namespace {

// Design is the SIMD design to use for changed looks (void: the one-at-a-time design).
template <class Cascade, class Design = void>
void runCascade(CascadeState& state, const GroupRun& run, const FilterSettings& settings) {
  using Lanes = typename Cascade::LaneType;
  constexpr int Stages = Cascade::kStages;
  if (looksAllCached(state, run)) {
    const ConstantCoefficients<Lanes> coefficients(state);
    runSteps<Cascade>(
        state, run, coefficients, [](int32_t, int32_t) {}, [](int32_t, int32_t) {});
    return;
  }
  CoefficientRing ring;
  for (int32_t group = -(kMaxStages - 1); group < 0; ++group) ring.clear(group);
  // Groups past the call, which the lower stages meet in the drain.
  for (int32_t group = run.groupCount; group < run.groupCount + Stages - 1; ++group) {
    ring.clear(group);
  }
  if constexpr (std::is_void_v<Design>) {
    ControlLooks looks(state, run, settings);
    runSteps<Cascade>(
        state, run, RingCoefficients{ring}, [](int32_t, int32_t) {},
        [&](int32_t first, int32_t end) { looks.complete(first, end, ring); });
  } else {
    BatchedControlLooks<Design> looks(state, run, settings);
    runSteps<Cascade>(
        state, run, RingCoefficients{ring},
        [&](int32_t first, int32_t end) { looks.prepare(first, end); },
        [&](int32_t first, int32_t end) { looks.complete(first, end, ring); });
    looks.finish(ring);
  }
}

// The kernel of one instruction set: stage counts 1..8, one stage in plain doubles on the
// diagonal, two in Pair lanes, three and four in UpToFour lanes, five to eight in Wide's cascades
// (Wide::Cascade<stages>); changed looks designed by Design (void: one at a time).
//
// What each kernel runs (its file's runStages arguments), and why, as measured (BENCHMARKS.md):
//
//   kernel  1 stage  2 stages        3-4 stages          5-8 stages                changed looks
//   Scalar  double   double          double              double                    one at a time
//   Sse2    double   Sse2Lanes (1)   Sse2Lanes (2)       Sse2Lanes (3-4)           Sse2Design, 2
//   Avx2    double   Sse2Lanes (1)   Avx2Lanes (1)       PairedDiagonal: even and  Avx2Design, 4
//                                                        odd stages, Avx2Lanes (2)
//   Avx512  double   Sse2Lanes (1)   Avx2Lanes (1)       Avx512Lanes (1)           Avx2Design, 4
//
// (n): registers of stages on the diagonal; for the designs, looks per register. A register
// wider than the stage count would compute on idle lanes, so the short cascades keep the narrower
// lane types on every kernel. Five to eight stages: the even/odd layout halves the lane shuffles
// of two AVX2 registers of consecutive stages; on the Intel processor measured it is faster than
// the 512-bit register at every call length, so preferredKernel() runs it there and keeps the
// 512-bit kernel for AMD's cores.
template <class Pair, class UpToFour, class Wide, class Design>
void runStages(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
               int stages) noexcept {
  switch (stages) {
    case 1:
      return runCascade<Diagonal<ScalarLanes, 1>, Design>(state, run, settings);
    case 2:
      return runCascade<Diagonal<Pair, 2>, Design>(state, run, settings);
    case 3:
      return runCascade<Diagonal<UpToFour, 3>, Design>(state, run, settings);
    case 4:
      return runCascade<Diagonal<UpToFour, 4>, Design>(state, run, settings);
    case 5:
      return runCascade<typename Wide::template Cascade<5>, Design>(state, run, settings);
    case 6:
      return runCascade<typename Wide::template Cascade<6>, Design>(state, run, settings);
    case 7:
      return runCascade<typename Wide::template Cascade<7>, Design>(state, run, settings);
    case 8:
      return runCascade<typename Wide::template Cascade<8>, Design>(state, run, settings);
    default:
      return;
  }
}

}  // namespace
}  // namespace cascade

// The kernels every processor of the platform runs: one stage per lane in plain doubles, and two
// stages per SSE2 register.
#include "cascade_diagonal.h"

void runGroupsScalar(BiquadCascadeCore& module, const GroupRun& run, int stages) noexcept {
  runStages<ScalarLanes, ScalarLanes, DiagonalOf<ScalarLanes>, void>(module, run, stages);
}

void runGroupsSse2(BiquadCascadeCore& module, const GroupRun& run, int stages) noexcept {
  runStages<Sse2Lanes, Sse2Lanes, DiagonalOf<Sse2Lanes>, Sse2Design>(module, run, stages);
}

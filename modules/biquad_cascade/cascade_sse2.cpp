// The kernels every processor of the platform runs: one stage per lane in plain doubles, and two
// stages per SSE2 register; and the silent path's SSE2 loop for long blocks.
#include "cascade_silent_path.h"
#include "cascade_stage_dispatch.h"

namespace cascade {

void runGroupsScalar(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                     int stages) noexcept {
  runStages<ScalarLanes, ScalarLanes, DiagonalOf<ScalarLanes>, void>(state, run, settings, stages);
}

void runGroupsSse2(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                   int stages) noexcept {
  runStages<Sse2Lanes, Sse2Lanes, DiagonalOf<Sse2Lanes>, Sse2Design>(state, run, settings, stages);
}

int32_t passSilenceSse2(const float* input, float* output, int32_t count) noexcept {
  return writeZerosWhileInputIsZeroSse2(input, output, count);
}

}  // namespace cascade

// The kernels every processor of the platform runs: one stage per lane in plain doubles, and two
// stages per SSE2 register.
#include "cascade_diagonal.h"

namespace {
template <class Lanes>
void runGroups(BiquadCascadeModule& module, const GroupRun& run, int stages) noexcept {
  switch (stages) {
    case 1:
      return runDiagonal<ScalarLanes, 1>(module, run);
    case 2:
      return runDiagonal<Lanes, 2>(module, run);
    case 3:
      return runDiagonal<Lanes, 3>(module, run);
    case 4:
      return runDiagonal<Lanes, 4>(module, run);
    case 5:
      return runDiagonal<Lanes, 5>(module, run);
    case 6:
      return runDiagonal<Lanes, 6>(module, run);
    case 7:
      return runDiagonal<Lanes, 7>(module, run);
    case 8:
      return runDiagonal<Lanes, 8>(module, run);
    default:
      return;
  }
}
}  // namespace

void runGroupsScalar(BiquadCascadeModule& module, const GroupRun& run, int stages) noexcept {
  runGroups<ScalarLanes>(module, run, stages);
}

void runGroupsSse2(BiquadCascadeModule& module, const GroupRun& run, int stages) noexcept {
  runGroups<Sse2Lanes>(module, run, stages);
}

// The kernels every processor of the platform runs: one stage per lane in plain doubles, and two
// stages per SSE2 register.
#include "cascade_diagonal.h"

namespace {
// Stages in Lanes (one stage alone in plain doubles), changed looks designed by Design.
template <class Lanes, class Design>
void runGroups(BiquadCascadeModule& module, const GroupRun& run, int stages) noexcept {
  switch (stages) {
    case 1:
      return runDiagonal<ScalarLanes, 1, Design>(module, run);
    case 2:
      return runDiagonal<Lanes, 2, Design>(module, run);
    case 3:
      return runDiagonal<Lanes, 3, Design>(module, run);
    case 4:
      return runDiagonal<Lanes, 4, Design>(module, run);
    case 5:
      return runDiagonal<Lanes, 5, Design>(module, run);
    case 6:
      return runDiagonal<Lanes, 6, Design>(module, run);
    case 7:
      return runDiagonal<Lanes, 7, Design>(module, run);
    case 8:
      return runDiagonal<Lanes, 8, Design>(module, run);
    default:
      return;
  }
}
}  // namespace

void runGroupsScalar(BiquadCascadeModule& module, const GroupRun& run, int stages) noexcept {
  runGroups<ScalarLanes, void>(module, run, stages);
}

void runGroupsSse2(BiquadCascadeModule& module, const GroupRun& run, int stages) noexcept {
  runGroups<Sse2Lanes, Sse2Design>(module, run, stages);
}

// The plain kernel: one stage per lane in plain doubles, the formulation every other kernel is
// held to; runs everywhere. Its silent path is the SSE2 loop.
#include "cascade_kernels.h"
#include "cascade_silent_path.h"
#include "cascade_stage_dispatch.h"
#include "processor/processor_features.h"

namespace cascade {
namespace {

void runGroupsScalar(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                     int stages) noexcept {
  runStages<ScalarLanes, ScalarLanes, DiagonalOf<ScalarLanes>, void>(state, run, settings, stages);
}

int32_t passSilenceSse2(const float* input, float* output, int32_t count) noexcept {
  return writeZerosWhileInputIsZeroSse2(input, output, count);
}

}  // namespace

const KernelSet kScalarKernel = {"Scalar", processorHasSse2, runGroupsScalar, passSilenceSse2};

}  // namespace cascade

// Two stages per SSE2 register, which every processor of the platform has; and the silent path's
// SSE2 loop for long blocks.
#include "cascade_kernels.h"
#include "cascade_silent_path.h"
#include "cascade_stage_dispatch.h"
#include "processor/processor_features.h"

namespace cascade {
namespace {

void runGroupsSse2(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                   int stages) noexcept {
  runStages<Sse2Lanes, Sse2Lanes, DiagonalOf<Sse2Lanes>, Sse2Design>(state, run, settings, stages);
}

int32_t passSilenceSse2(const float* input, float* output, int32_t count) noexcept {
  return writeZerosWhileInputIsZeroSse2(input, output, count);
}

}  // namespace

const KernelSet kSse2Kernel = {"Sse2", processorHasSse2, runGroupsSse2, passSilenceSse2};

}  // namespace cascade

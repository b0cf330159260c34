// Four stages per AVX2 register; five to eight in two registers, one of even and one of odd stages
// (PairedDiagonal); and the silent path's AVX2 loop for long blocks. Built with AVX2
// (cascade_core_files.cmake); the core runs it only where processorHasAvx2() found the set.
#include "cascade_avx2_lanes.h"
#include "cascade_kernels.h"
#include "cascade_silent_path_avx2.h"
#include "processor/processor_features.h"

namespace cascade {
namespace {

void runGroupsAvx2(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                   int stages) noexcept {
  runStages<Sse2Lanes, Avx2Lanes, PairedDiagonalOf, Avx2Design>(state, run, settings, stages);
}

int32_t passSilenceAvx2(const float* input, float* output, int32_t count) noexcept {
  return writeZerosWhileInputIsZeroAvx2(input, output, count);
}

}  // namespace

const KernelSet kAvx2Kernel = {"Avx2", processorHasAvx2, runGroupsAvx2, passSilenceAvx2};

}  // namespace cascade

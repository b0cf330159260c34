// The kernel sets and the choice among them.
#include "quantizer_kernels.h"

namespace quantizer {

const KernelSet kSse2Kernels = {"sse2", sse2::quantizeWithBlockStep, sse2::quantizeWithSampleSteps};
const KernelSet kAvx2Kernels = {"avx2", avx2::quantizeWithBlockStep, avx2::quantizeWithSampleSteps};

const KernelSet& bestKernels() noexcept {
  if (processorHasAvx2()) return kAvx2Kernels;
  return kSse2Kernels;
}

}  // namespace quantizer

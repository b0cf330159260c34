// The kernel sets and the choice among them.
#include "quantizer_kernels.h"

namespace quantizer {

const KernelSet kSse2Kernels = {"sse2", sse2::quantizeWithBlockStep, sse2::quantizeWithSampleSteps};
const KernelSet kAvx2Kernels = {"avx2", avx2::quantizeWithBlockStep, avx2::quantizeWithSampleSteps};

// True only when the operating system also saves the wider registers. It may run from a load-time
// initialiser, before libgcc's own detection has, hence __builtin_cpu_init.
bool processorHasAvx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

const KernelSet& bestKernels() noexcept {
  if (processorHasAvx2()) return kAvx2Kernels;
  return kSse2Kernels;
}

}  // namespace quantizer

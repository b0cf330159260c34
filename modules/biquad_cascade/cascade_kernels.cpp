// The kernel table and the choice among its rows.
#include "cascade_kernels.h"

#include "processor/processor_features.h"

namespace cascade {
namespace {
bool always() noexcept { return true; }
}  // namespace

// The silent path's long loop is SSE2 up to the SSE2 kernel and AVX2 from there on: a 512-bit
// loop gains nothing on a loop bound by loads and stores of one block.
const KernelSet kKernelTable[4] = {
    {KernelId::Scalar, "Scalar", always, runGroupsScalar, passSilenceSse2},
    {KernelId::Sse2, "Sse2", always, runGroupsSse2, passSilenceSse2},
    {KernelId::Avx2, "Avx2", processorHasAvx2, runGroupsAvx2, passSilenceAvx2},
    {KernelId::Avx512, "Avx512", processorHasAvx512f, runGroupsAvx512, passSilenceAvx2},
};

KernelId widestKernel() noexcept {
  KernelId widest = KernelId::Scalar;
  for (const KernelSet& kernel : kKernelTable) {
    if (kernel.available()) widest = kernel.id;
  }
  return widest;
}

KernelId preferredKernel() noexcept {
  const KernelId widest = widestKernel();
  // The 512-bit kernel only where it measured fastest, on AMD's cores (against the AVX2 kernel
  // with consecutive stages in its registers; the even/odd layout has not been measured there).
  // On Intel's Rocket Lake the AVX2 kernel runs five to eight stages 5 to 25 % faster than the
  // 512-bit one (the most for short calls) and the other counts the same, and other Intel cores
  // with AVX-512 lower their clock for 512-bit arithmetic and keep it lowered after the call
  // (BENCHMARKS.md).
  if (widest == KernelId::Avx512 && !processorIsAmd()) return KernelId::Avx2;
  return widest;
}

}  // namespace cascade

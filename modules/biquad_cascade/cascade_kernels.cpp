// The choice among the rows of the kernel table.
#include "cascade_kernels.h"

#include <iterator>

#include "processor/processor_features.h"

namespace cascade {

KernelId kernelId(const KernelSet& kernel) noexcept {
  int32_t id = 0;
  // A set missing from the table gets the id past its last row; a core runs that as its widest.
  while (id < static_cast<int32_t>(std::size(kKernelTable)) && kKernelTable[id] != &kernel) ++id;
  return static_cast<KernelId>(id);
}

KernelId widestKernel() noexcept {
  int32_t widest = 0;
  for (int32_t id = 0; id < static_cast<int32_t>(std::size(kKernelTable)); ++id) {
    if (kKernelTable[id]->available()) widest = id;
  }
  return static_cast<KernelId>(widest);
}

KernelId preferredKernel() noexcept {
  const KernelId widest = widestKernel();
  // The 512-bit kernel only where it measured fastest, on AMD's cores (against the AVX2 kernel
  // with consecutive stages in its registers; the even/odd layout has not been measured there).
  // On Intel's Rocket Lake the AVX2 kernel runs five to eight stages 5 to 25 % faster than the
  // 512-bit one (the most for short calls) and the other counts the same, and other Intel cores
  // with AVX-512 lower their clock for 512-bit arithmetic and keep it lowered after the call
  // (BENCHMARKS.md).
  if (widest == kernelId(kAvx512Kernel) && !processorIsAmd()) return kernelId(kAvx2Kernel);
  return widest;
}

}  // namespace cascade

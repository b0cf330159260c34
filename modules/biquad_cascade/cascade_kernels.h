// The stage kernels: the stage recursion over whole groups of four samples, in one implementation
// per instruction set, and the silent path's zero test. Each kernel takes the groups of one
// processing call, looks at the controls once per group, runs every stage, converts and writes
// the output and keeps the silence count; all of them give the same bits as the plain
// one-stage-after-another recursion.
//
// One table (kKernelTable, cascade_kernels.cpp) lists them: the core's choice, the tests' kernel
// lists and the benchmark's rows all read it. Adding a kernel is one row there (with its id
// below) and one file defining its two entries, compiled for its instruction set.
#pragma once

#include <cstdint>

#include "cascade_state.h"

namespace cascade {

// Narrowest first: a kernel runs wherever a wider one does.
enum class KernelId : int32_t { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };

// The whole groups of one processing call.
struct GroupRun {
  const float* input;   // first sample of the first group
  const float* cutoff;  // control streams, indexed like `input`
  const float* q;
  float* output;
  int32_t groupCount;  // at least 1
  int32_t lookOffset;  // position within each group of the sample whose control phase is 0
};

// `stages` is 1..8. Reads and writes the state's histories, coefficients, cached control samples
// and silence count, exactly as the group recursion does; designs with `settings`.
using RunGroups = void (*)(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                           int stages) noexcept;

// Writes +0.0 for each leading zero input sample (+0.0 or -0.0; a NaN is not zero) and returns
// how many there were. Reads nothing past `count`. Runs under the caller's floating-point control
// state, so it tests zero by the bits, never by a float comparison (which denormals-are-zero
// would make take a subnormal for zero).
using PassSilence = int32_t (*)(const float* input, float* output, int32_t count) noexcept;

struct KernelSet {
  KernelId id;
  const char* name;
  // Whether this processor (and its operating system) runs the kernel's instructions.
  bool (*available)() noexcept;
  RunGroups runGroups;
  // For blocks long enough to pay for the call; shorter ones take the core's in-line SSE2 loop.
  PassSilence passLongSilence;
};

// Every kernel, narrowest first, indexed by KernelId.
extern const KernelSet kKernelTable[4];

inline const KernelSet& kernelSet(KernelId id) noexcept {
  return kKernelTable[static_cast<int32_t>(id)];
}

// The widest kernel this processor runs; every narrower one runs too.
KernelId widestKernel() noexcept;
// The kernel a new core runs on this processor: the widest, unless measurement found that the
// processor slows the host's code after the widest one more than the kernel saves.
KernelId preferredKernel() noexcept;

// The entries of each kernel, each in a file of its own compiled for its instruction set
// (cascade_<set>.cpp). The AVX ones run only where the processor has their set.
void runGroupsScalar(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                     int stages) noexcept;
void runGroupsSse2(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                   int stages) noexcept;
void runGroupsAvx2(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                   int stages) noexcept;
void runGroupsAvx512(CascadeState& state, const GroupRun& run, const FilterSettings& settings,
                     int stages) noexcept;
int32_t passSilenceSse2(const float* input, float* output, int32_t count) noexcept;
int32_t passSilenceAvx2(const float* input, float* output, int32_t count) noexcept;

}  // namespace cascade

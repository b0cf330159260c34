// The stage kernels: the stage recursion over whole groups of four samples, in one implementation
// per instruction set, and the silent path's zero test. Each kernel takes the groups of one
// processing call, looks at the controls once per group, runs every stage, converts and writes
// the output and keeps the silence count; all of them give the same bits as the plain
// one-stage-after-another recursion.
//
// One table (kKernelTable, below) lists them: the core's choice, the tests' kernel lists and the
// benchmark's rows all read it. Adding a kernel takes one new file and three lines:
//   - the file, cascade_<set>.cpp, holds the kernel's entries (internal linkage) and defines its
//     KernelSet constant, k<Set>Kernel: name, availability test, entries;
//   - here, the constant's declaration and its row in kKernelTable (two lines: C++ cannot name
//     another file's constant without a declaration); the row's position is the kernel's KernelId;
//   - in cascade_core_files.cmake, the file's row with its instruction set's flags: the one list
//     both builds of the core read (this project's and the native one in native/).
// A new instruction set also needs its question in processor/processor_features.h and .cpp.
#pragma once

#include <cstdint>

#include "cascade_state.h"

namespace cascade {

// A kernel's position in kKernelTable: the larger the id, the wider the kernel.
enum class KernelId : int32_t {};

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
  const char* name;
  // Whether this processor (and its operating system) runs the kernel's instructions. Never
  // compiled with the kernel's instruction set, which the processor may lack: every kernel takes
  // its question from processor/processor_features.h.
  bool (*available)() noexcept;
  RunGroups runGroups;
  // For blocks long enough to pay for the call; shorter ones take the core's in-line SSE2 loop.
  PassSilence passLongSilence;
};

// Each kernel's set, defined in its own file.
extern const KernelSet kScalarKernel;  // cascade_scalar.cpp
extern const KernelSet kSse2Kernel;    // cascade_sse2.cpp
extern const KernelSet kAvx2Kernel;    // cascade_avx2.cpp
extern const KernelSet kAvx512Kernel;  // cascade_avx512.cpp

// Every kernel, narrowest first: a processor that runs a kernel runs every one before it, and the
// first runs everywhere.
inline constexpr const KernelSet* kKernelTable[] = {
    &kScalarKernel,
    &kSse2Kernel,
    &kAvx2Kernel,
    &kAvx512Kernel,
};

inline const KernelSet& kernelSet(KernelId id) noexcept {
  return *kKernelTable[static_cast<int32_t>(id)];
}

// The id of a set of kKernelTable.
KernelId kernelId(const KernelSet& kernel) noexcept;

// The widest kernel this processor runs; every narrower one runs too.
KernelId widestKernel() noexcept;
// The kernel a new core runs on this processor: the widest, unless measurement found that the
// processor slows the host's code after the widest one more than the kernel saves.
KernelId preferredKernel() noexcept;

}  // namespace cascade

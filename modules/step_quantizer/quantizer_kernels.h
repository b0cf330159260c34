// The quantizer's sample loops, one set per instruction set.
//
// Every kernel computes, for each sample x with step s (s replaced by the minimum step of
// kMinimumStepBits unless it is greater than zero), each result rounded to a 32-bit float before
// the next operation uses it:
//
//   r = 1 / s,   p = x * r,   n = p rounded to the nearest integer, ties to even,
//   output = float(n) * s
//
// where n is -2147483648 when p is out of the signed 32-bit range or not a number. That is exactly
// what the SSE conversion instructions (cvtps2dq, cvtss2si and their wider forms) give under
// round-to-nearest, so the kernels use them directly. They rely on MXCSR holding the default
// control state (round to nearest, no flush-to-zero, no denormals-are-zero, exceptions masked):
// callers run them inside a DefaultFpControlScope.
//
// [audio thread] The kernels allocate nothing, call nothing and touch no x87 state. Input and
// output may be the same buffer; `count` must be greater than zero.
#pragma once

#include <cstdint>

#include "processor/processor_features.h"

namespace quantizer {

// Bit pattern of the step that replaces one not greater than zero: the float nearest to 1e-9,
// whose reciprocal rounds to exactly 1e9.
constexpr uint32_t kMinimumStepBits = 0x3089705F;

// Every kernel also takes the reciprocal of the step last used (*cachedReciprocal) and the bits of
// that step as it arrived (*cachedStepBits). A block whose step has the same bits reuses the
// reciprocal instead of waiting for a division; every kernel leaves both describing the last step
// it used. (Two plain pointer arguments: a structure of them passed by value was copied with one
// wide load that the processor could not forward from the caller's two narrow stores.)

// Quantizes `count` samples to multiples of the one step at *step. The step is passed by address
// so that no floating-point operation touches it before the caller has set the default control
// state.
using BlockStepKernel = void (*)(const float* input, const float* step, float* output,
                                 int32_t count, float* cachedReciprocal,
                                 uint32_t* cachedStepBits) noexcept;

// Quantizes `count` samples, sample k to multiples of steps[k].
using SampleStepKernel = void (*)(const float* input, const float* steps, float* output,
                                  int32_t count, float* cachedReciprocal,
                                  uint32_t* cachedStepBits) noexcept;

struct KernelSet {
  const char* name;
  BlockStepKernel blockStep;
  SampleStepKernel sampleSteps;
};

// Every processor this library runs on has SSE2.
extern const KernelSet kSse2Kernels;
// Only for processors (and operating systems) with AVX2: see processorHasAvx2().
extern const KernelSet kAvx2Kernels;

using ::processorHasAvx2;

// The fastest set this processor runs. (No 512-bit set: on processors that have one, running
// 512-bit multiplies lowers the core's clock for some time afterwards, and the host's own code
// after the call pays for it; see BENCHMARKS.md.)
const KernelSet& bestKernels() noexcept;

// The kernels of each instruction set, each in a file of its own compiled for that set.
namespace sse2 {
void quantizeWithBlockStep(const float* input, const float* step, float* output, int32_t count,
                           float* cachedReciprocal, uint32_t* cachedStepBits) noexcept;
void quantizeWithSampleSteps(const float* input, const float* steps, float* output, int32_t count,
                             float* cachedReciprocal, uint32_t* cachedStepBits) noexcept;
}  // namespace sse2
namespace avx2 {
void quantizeWithBlockStep(const float* input, const float* step, float* output, int32_t count,
                           float* cachedReciprocal, uint32_t* cachedStepBits) noexcept;
void quantizeWithSampleSteps(const float* input, const float* steps, float* output, int32_t count,
                             float* cachedReciprocal, uint32_t* cachedStepBits) noexcept;
}  // namespace avx2

}  // namespace quantizer

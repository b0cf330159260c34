// The quantizer's sample loops, one set per instruction set.
//
// Every kernel computes, for each sample x with step s (s replaced by the minimum step of
// kMinimumStepBits unless it is greater than zero), each result rounded to a 32-bit float before
// the next step uses it:
//
//   r = 1 / s,   p = x * r,   n = p rounded to the nearest integer, ties to even,
//   output = float(n) * s
//
// where n is -2147483648 when p is out of the signed 32-bit range or not a number. That is exactly
// what the SSE conversion instructions (cvtps2dq, cvtss2si) give under round-to-nearest, so the
// kernels use them directly. They rely on MXCSR holding the default control state (round to
// nearest, no flush-to-zero, no denormals-are-zero, exceptions masked): callers run them inside a
// DefaultFpControlScope.
//
// [audio thread] The kernels allocate nothing, call nothing and touch no x87 state. Input and
// output may be the same buffer; `count` must be greater than zero.
#pragma once

#include <cstdint>

namespace quantizer {

// Bit pattern of the step that replaces one not greater than zero: the float nearest to 1e-9,
// whose reciprocal rounds to exactly 1e9.
constexpr uint32_t kMinimumStepBits = 0x3089705F;

// Quantizes `count` samples to multiples of the one step at *step; stores the reciprocal it used
// in *reciprocal. The step is passed by address so that no floating-point operation touches it
// before the caller has set the default control state.
using BlockStepKernel = void (*)(const float* input, const float* step, float* output,
                                 int32_t count, float* reciprocal) noexcept;

// Quantizes `count` samples, sample k to multiples of steps[k]; stores the reciprocal of the last
// sample's step in *reciprocal.
using SampleStepKernel = void (*)(const float* input, const float* steps, float* output,
                                  int32_t count, float* reciprocal) noexcept;

struct KernelSet {
  const char* name;
  BlockStepKernel blockStep;
  SampleStepKernel sampleSteps;
};

extern const KernelSet kSse2Kernels;
// Runs only on a processor (and operating system) with AVX2: see processorHasAvx2().
extern const KernelSet kAvx2Kernels;

bool processorHasAvx2() noexcept;

// The fastest set this processor runs.
const KernelSet& bestKernels() noexcept;

}  // namespace quantizer

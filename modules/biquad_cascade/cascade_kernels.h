// The stage recursion over whole groups of four samples, in one implementation per instruction
// set. Each kernel takes the groups of one processing call, looks at the controls once per group,
// runs every stage, converts and writes the output and keeps the silence count; all of them give
// the same bits as the plain one-stage-after-another recursion.
#pragma once

#include <cstdint>

#include "cascade_core.h"

// The whole groups of one processing call.
struct GroupRun {
  const float* input;   // first sample of the first group
  const float* cutoff;  // control streams, indexed like `input`
  const float* q;
  float* output;
  int32_t groupCount;  // at least 1
  int32_t lookOffset;  // position within each group of the sample whose control phase is 0
};

// `stages` is 1..8. The kernels read and write the module's histories, coefficients, cached
// control samples and silence count, exactly as the group recursion does.
void runGroupsScalar(BiquadCascadeCore& module, const GroupRun& run, int stages) noexcept;
void runGroupsSse2(BiquadCascadeCore& module, const GroupRun& run, int stages) noexcept;
// Only on processors with AVX2.
void runGroupsAvx2(BiquadCascadeCore& module, const GroupRun& run, int stages) noexcept;
// Only on processors with AVX-512F.
void runGroupsAvx512(BiquadCascadeCore& module, const GroupRun& run, int stages) noexcept;

// Writes +0.0 for each leading zero input sample (+0.0 or -0.0; a NaN is not zero) and returns
// how many there were. Reads nothing past `count`. Only on processors with AVX2.
int32_t writeZerosWhileInputIsZeroAvx2(const float* input, float* output, int32_t count) noexcept;

// Scalar pieces every kernel file shares: the usable step and the reciprocal cache.
//
// Each kernel file is compiled for its own instruction set, so these helpers have internal linkage
// (static): every file gets its own copy, and the linker can never hand the SSE2 kernels a copy
// compiled for AVX2.
#pragma once

#include <cstdint>

#include "quantizer_kernels.h"

namespace quantizer {

static inline uint32_t stepBits(const float* step) {
  uint32_t bits;
  __builtin_memcpy(&bits, step, sizeof bits);
  return bits;
}

static inline float minimumStep() {
  float step;
  __builtin_memcpy(&step, &kMinimumStepBits, sizeof step);
  return step;
}

// Zero, negative and NaN steps all fail the comparison and take the minimum step.
static inline float usableStep(float step) { return step > 0.0f ? step : minimumStep(); }

// The reciprocal of a block's usable step: the cached one when the step's bits are those it was
// computed for, else a division whose result the cache keeps.
static inline float blockReciprocal(const float* step, float usable, float* cachedReciprocal,
                                    uint32_t* cachedStepBits) {
  const uint32_t bits = stepBits(step);
  if (bits != *cachedStepBits) {
    *cachedReciprocal = 1.0f / usable;
    *cachedStepBits = bits;
  }
  return *cachedReciprocal;
}

// After a block with a step per sample the cache describes the last sample's step, read before
// the block's output was written (a host may hand the same buffer for both).
static inline void rememberLastStep(float lastStep, float* cachedReciprocal,
                                    uint32_t* cachedStepBits) {
  *cachedReciprocal = 1.0f / usableStep(lastStep);
  *cachedStepBits = stepBits(&lastStep);
}

}  // namespace quantizer

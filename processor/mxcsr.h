// The SSE control and status register (MXCSR): the bits the project reads, sets and compares. The
// one place they are written down; self-contained, so the 64-bit build of the cascade core can
// include it too.
#pragma once

#include <cstdint>

// The six sticky exception flags (invalid, denormal, divide by zero, overflow, underflow,
// precision); arithmetic raises them, and they are not part of a caller's configuration.
constexpr uint32_t kMxcsrExceptionFlags = 0x3F;
// Denormals-are-zero: subnormal inputs read as zero.
constexpr uint32_t kMxcsrDenormalsAreZero = 1u << 6;
// Flush-to-zero: subnormal results are written as zero.
constexpr uint32_t kMxcsrFlushToZero = 1u << 15;
// The rounding mode: two bits, 00 to nearest, 01 down, 10 up, 11 toward zero.
constexpr uint32_t kMxcsrRoundingShift = 13;
constexpr uint32_t kMxcsrRoundingMask = 3u << kMxcsrRoundingShift;
constexpr uint32_t kMxcsrRoundDown = 1u << kMxcsrRoundingShift;
constexpr uint32_t kMxcsrRoundUp = 2u << kMxcsrRoundingShift;
constexpr uint32_t kMxcsrRoundTowardZero = 3u << kMxcsrRoundingShift;

// Every exception masked, round to nearest, no flush-to-zero, no denormals-are-zero and no
// exception flags raised: the state a program starts in, and the one module code computes under.
constexpr uint32_t kDefaultMxcsr = 0x1F80;
// Everything in MXCSR but the six sticky exception flags.
constexpr uint32_t kMxcsrControlBits = 0xFFC0;

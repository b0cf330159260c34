// Runs a stretch of code under the default SSE control state and gives the caller back its own,
// bit for bit.
#pragma once

#include <cstdint>

// MXCSR with every exception masked, round to nearest, no flush-to-zero, no denormals-are-zero
// and no exception flags raised.
constexpr uint32_t kDefaultMxcsr = 0x1F80;
// Everything in MXCSR but the six sticky exception flags.
constexpr uint32_t kMxcsrControlBits = 0xFFC0;

// The host may call with any rounding mode, with flush-to-zero or denormals-are-zero set, or with
// exceptions unmasked; a module's results must not depend on it, and the caller must find MXCSR
// exactly as it left it, exception flags included. The x87 control word is never touched: module
// code computes in SSE registers only.
//
// The common case costs two stmxcsr: when the caller's control bits already are the default ones
// nothing is loaded, and the caller's state is loaded back only when the flags the code raised
// differ from those it already had. The asm statements clobber memory, so no load or store of
// sample data (and no arithmetic on it) moves across them.
class DefaultFpControlScope {
 public:
  DefaultFpControlScope() noexcept {
    __asm__ volatile("stmxcsr %0" : "=m"(callerMxcsr) : : "memory");
    if ((callerMxcsr & kMxcsrControlBits) != kDefaultMxcsr) {
      const uint32_t defaultMxcsr = kDefaultMxcsr;
      __asm__ volatile("ldmxcsr %0" : : "m"(defaultMxcsr) : "memory");
    }
  }
  ~DefaultFpControlScope() {
    uint32_t currentMxcsr;
    __asm__ volatile("stmxcsr %0" : "=m"(currentMxcsr) : : "memory");
    if (currentMxcsr != callerMxcsr) {
      __asm__ volatile("ldmxcsr %0" : : "m"(callerMxcsr) : "memory");
    }
  }
  DefaultFpControlScope(const DefaultFpControlScope&) = delete;
  DefaultFpControlScope& operator=(const DefaultFpControlScope&) = delete;

 private:
  uint32_t callerMxcsr;
};

// Runs a stretch of code under the default SSE control state and gives the caller back its own,
// bit for bit.
#pragma once

#include <cstdint>

#include "mxcsr.h"

// The host may call with any rounding mode, with flush-to-zero or denormals-are-zero set, or with
// exceptions unmasked; a module's results must not depend on it, and the caller must find MXCSR
// exactly as it left it, exception flags included. The x87 control word is never touched: module
// code computes in SSE registers only.
//
// The common case costs one stmxcsr and one ldmxcsr: when the caller's control bits already are
// the default ones nothing is loaded on entry, and on exit the caller's state is loaded back
// without looking, since the code has raised flags of its own. (Reading MXCSR is the expensive
// half on some processors: a second stmxcsr to skip that load cost more than the load.) The asm
// statements clobber memory, so no load or store of sample data (and no arithmetic on it) moves
// across them.
class DefaultFpControlScope {
 public:
  DefaultFpControlScope() noexcept {
    __asm__ volatile("stmxcsr %0" : "=m"(callerMxcsr) : : "memory");
    if ((callerMxcsr & kMxcsrControlBits) != kDefaultMxcsr) {
      const uint32_t defaultMxcsr = kDefaultMxcsr;
      __asm__ volatile("ldmxcsr %0" : : "m"(defaultMxcsr) : "memory");
    }
  }
  ~DefaultFpControlScope() { __asm__ volatile("ldmxcsr %0" : : "m"(callerMxcsr) : "memory"); }
  DefaultFpControlScope(const DefaultFpControlScope&) = delete;
  DefaultFpControlScope& operator=(const DefaultFpControlScope&) = delete;

 private:
  uint32_t callerMxcsr;
};

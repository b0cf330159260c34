// The calling thread's floating-point control state: what a processing routine must leave as it
// found it.
#pragma once

#include <cstdint>

#include "processor/mxcsr.h"

namespace host {

struct FpControlState {
  uint32_t mxcsr;
  uint16_t x87ControlWord;
  bool operator==(const FpControlState& other) const {
    return mxcsr == other.mxcsr && x87ControlWord == other.x87ControlWord;
  }
  bool operator!=(const FpControlState& other) const { return !(*this == other); }
};

inline FpControlState readFpControlState() {
  FpControlState state{};
  __asm__ volatile("stmxcsr %0" : "=m"(state.mxcsr));
  __asm__ volatile("fnstcw %0" : "=m"(state.x87ControlWord));
  return state;
}

inline void writeFpControlState(const FpControlState& state) {
  __asm__ volatile("ldmxcsr %0" : : "m"(state.mxcsr));
  __asm__ volatile("fldcw %0" : : "m"(state.x87ControlWord));
}

// Whether two states agree in everything a routine must leave as it found it: the x87 control
// word and MXCSR's control bits. The sticky exception flags are raised by ordinary arithmetic
// (an underflowing product sets one) and are not part of the caller's configuration.
inline bool sameControls(const FpControlState& a, const FpControlState& b) {
  return (a.mxcsr & ~kMxcsrExceptionFlags) == (b.mxcsr & ~kMxcsrExceptionFlags) &&
         a.x87ControlWord == b.x87ControlWord;
}

}  // namespace host

// Waking and waiting on a 32-bit word of the shared region, from either process.
//
// The operations are the non-private futex ones: the kernel keys them on the shared page, so a
// 64-bit plug-in and a 32-bit server meet on the same word. A waiter spins a little first,
// because a reply that arrives within microseconds is far cheaper to catch awake.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "bridge_region.h"

namespace lv2bridge {

inline void futexWake(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Sleeps while *word == expected, for at most `nanos`; returns early on a wake, a signal or a
// change of the word.
inline void futexWait(uint32_t* word, uint32_t expected, int64_t nanos) {
  timespec timeout;
  timeout.tv_sec = static_cast<time_t>(nanos / 1000000000);
  timeout.tv_nsec = static_cast<long>(nanos % 1000000000);
  syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

inline void cpuRelax() { __builtin_ia32_pause(); }

// Spins up to `rounds` pause instructions for *word to differ from `old`; true when it did.
inline bool spinWhileEqual(const uint32_t& word, uint32_t old, uint32_t rounds) {
  for (uint32_t k = 0; k < rounds; ++k) {
    if (load(word) != old) return true;
    cpuRelax();
  }
  return load(word) != old;
}

// Publishes `value` in *word and wakes the other side if it sleeps on it.
inline void publish(uint32_t& word, uint32_t value, uint32_t& otherWaiting) {
  storeFull(word, value);
  if (loadFull(otherWaiting) != 0) futexWake(&word);
}

inline int64_t monotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace lv2bridge

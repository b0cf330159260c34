// Waking and waiting on a 32-bit word of the shared region, from either process.
//
// The operations are the non-private futex ones: the kernel keys them on the shared page, so a
// 64-bit plug-in and a 32-bit server meet on the same word. A waiter spins a little first,
// because a reply that arrives within microseconds is far cheaper to catch awake.
#pragma once

#include <linux/futex.h>
#include <sched.h>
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

inline int64_t monotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Spins for up to `nanos` for *word to differ from `old`; true when it did. Timed by the clock
// (read through the vDSO, no system call) rather than counted in pause instructions, whose cost
// differs some tenfold between processors.
inline bool spinWhileEqual(const uint32_t& word, uint32_t old, int64_t nanos) {
  const int64_t until = monotonicNanos() + nanos;
  while (true) {
    for (int k = 0; k < 16; ++k) {
      if (load(word) != old) return true;
      cpuRelax();
    }
    if (monotonicNanos() >= until) return load(word) != old;
  }
}

// The processor the caller runs on, read without a system call (glibc takes it from the
// restartable-sequences area the kernel keeps up to date); ~0u when unknown.
inline uint32_t currentCpu() {
  const int cpu = sched_getcpu();
  return cpu < 0 ? ~0u : static_cast<uint32_t>(cpu);
}

// Publishes `value` in *word and wakes the other side if it sleeps on it.
inline void publish(uint32_t& word, uint32_t value, uint32_t& otherWaiting) {
  storeFull(word, value);
  if (loadFull(otherWaiting) != 0) futexWake(&word);
}

}  // namespace lv2bridge

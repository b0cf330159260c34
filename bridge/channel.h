// The handshake over the region, the one place both ends post and await: the client posts
// requests and awaits replies, the server posts replies and awaits requests, with the same code.
//
// Waiting uses the non-private futex operations: the kernel keys them on the shared page, so a
// 64-bit client and a 32-bit server meet on the same word. A waiter spins a little first,
// because an answer that arrives within microseconds is far cheaper to catch awake.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "bridge/region.h"

namespace bridge {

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

inline int64_t monotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The processor the caller runs on, read without a system call (glibc takes it from the
// restartable-sequences area the kernel keeps up to date); ~0u when unknown.
inline uint32_t currentCpu() {
  const int cpu = sched_getcpu();
  return cpu < 0 ? ~0u : static_cast<uint32_t>(cpu);
}

// The client polls 50 us for a reply before a futex sleep: most replies come sooner, even from a
// server that has to be woken first, and catching them awake saves the second wake-up of the
// round trip.
constexpr int64_t kClientSpinNanos = 50 * 1000;
// The server polls 20 us for the next request before sleeping: back-to-back requests (a host
// rendering offline, one block after another) are then taken without a futex sleep, while a live
// host's next block, a period away, costs the server only this much of each period.
constexpr int64_t kServerSpinNanos = 20 * 1000;

// How long one await may take, and how it spends that time.
struct AwaitBounds {
  int64_t spinNanos;   // polling before the first sleep
  int64_t boundNanos;  // the whole wait; < 0: no bound
  int64_t sliceNanos;  // the longest single sleep, between two calls of keepWaiting
};

class Channel {
 public:
  enum class End { Client, Server };

  Channel(Region& region, End end)
      : outgoing(end == End::Client ? region.request : region.reply),
        incoming(end == End::Client ? region.reply : region.request),
        ownWaiting(end == End::Client ? region.clientWaiting : region.serverWaiting),
        otherWaiting(end == End::Client ? region.serverWaiting : region.clientWaiting),
        ownCpu(end == End::Client ? region.clientCpu : region.serverCpu),
        otherCpu(end == End::Client ? region.serverCpu : region.clientCpu) {}

  // Publishes `sequence` to the other end and wakes it if it sleeps. Everything this end wrote
  // into the region before is visible to the other end once it sees the number.
  void post(uint32_t sequence) {
    store(ownCpu, currentCpu());
    storeFull(outgoing, sequence);
    if (loadFull(otherWaiting) != 0) futexWake(&outgoing);
  }

  // Whether the other end has posted `sequence`.
  bool arrived(uint32_t sequence) const { return load(incoming) == sequence; }
  uint32_t lastArrived() const { return load(incoming); }

  // Waits for the other end to post `sequence`. Before each sleep it asks keepWaiting(), so a
  // caller can give up at once on something the futex cannot see (the other process's death).
  // True when `sequence` arrived.
  template <class KeepWaiting>
  bool await(uint32_t sequence, const AwaitBounds& bounds, KeepWaiting keepWaiting) {
    const uint32_t cpu = currentCpu();
    store(ownCpu, cpu);
    if (cpu != load(otherCpu) && spinUntil(sequence, bounds.spinNanos)) return true;
    const int64_t until = bounds.boundNanos < 0 ? -1 : monotonicNanos() + bounds.boundNanos;
    storeFull(ownWaiting, 1);
    uint32_t seen;
    while ((seen = loadFull(incoming)) != sequence) {
      if (!keepWaiting()) break;
      int64_t sleep = bounds.sliceNanos;
      if (until >= 0) {
        const int64_t left = until - monotonicNanos();
        if (left <= 0) break;
        if (left < sleep) sleep = left;
      }
      futexWait(&incoming, seen, sleep);
    }
    storeFull(ownWaiting, 0);
    return load(incoming) == sequence;
  }

 private:
  // Polls for up to `nanos`, timed by the clock (read through the vDSO, no system call) rather
  // than counted in pause instructions, whose cost differs some tenfold between processors.
  bool spinUntil(uint32_t sequence, int64_t nanos) const {
    const int64_t until = monotonicNanos() + nanos;
    while (true) {
      for (int k = 0; k < 16; ++k) {
        if (load(incoming) == sequence) return true;
        __builtin_ia32_pause();
      }
      if (monotonicNanos() >= until) return load(incoming) == sequence;
    }
  }

  uint32_t& outgoing;
  uint32_t& incoming;
  uint32_t& ownWaiting;
  uint32_t& otherWaiting;
  uint32_t& ownCpu;
  uint32_t& otherCpu;
};

}  // namespace bridge

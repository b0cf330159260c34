// The bridge's handshake with nothing around it: two processes that post and await over a shared
// region with the bridge's own channel and spin budgets, the "server" answering each request at
// once. Its round trip is what this machine charges for two processes that wake each other, the
// floor under the bridge's paced figure: the rest of a bridged call is the copies and the
// module's dispatch. Measured in the same run as the bridge, since the floor moves with the
// machine and its load as much as the bridge does.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "bridge/channel.h"
#include "bridge/region.h"

namespace bench {

// Round trips in microseconds, one request per `periodNanos` (0: back-to-back); empty when the
// second process cannot be started.
inline std::vector<double> handshakeRoundTrips(int64_t periodNanos, uint32_t runs) {
  void* mapping = mmap(nullptr, sizeof(bridge::Region), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return {};
  auto* region = new (mapping) bridge::Region{};
  const pid_t answerer = fork();
  if (answerer < 0) {
    munmap(mapping, sizeof(bridge::Region));
    return {};
  }
  if (answerer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    bridge::Channel channel(*region, bridge::Channel::End::Server);
    const bridge::AwaitBounds idle{bridge::kServerSpinNanos, -1, 1000LL * 1000 * 1000};
    for (uint32_t request = 1;; ++request) {
      channel.await(request, idle, [] { return true; });
      channel.post(request);
    }
  }

  bridge::Channel channel(*region, bridge::Channel::End::Client);
  const bridge::AwaitBounds bounds{bridge::kClientSpinNanos, 1000LL * 1000 * 1000,
                                   1000LL * 1000 * 1000};
  std::vector<double> roundTrips;
  roundTrips.reserve(runs);
  int64_t next = bridge::monotonicNanos();
  for (uint32_t request = 1; request <= runs; ++request) {
    if (periodNanos > 0) {
      next += periodNanos;
      const timespec until{static_cast<time_t>(next / 1000000000),
                           static_cast<long>(next % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
    const int64_t start = bridge::monotonicNanos();
    channel.post(request);
    if (!channel.await(request, bounds, [] { return true; })) break;
    roundTrips.push_back(static_cast<double>(bridge::monotonicNanos() - start) / 1000.0);
  }
  kill(answerer, SIGKILL);
  waitpid(answerer, nullptr, 0);
  munmap(mapping, sizeof(bridge::Region));
  return roundTrips;
}

}  // namespace bench

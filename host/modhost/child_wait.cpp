#include "child_wait.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace modhost {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed process may take to go before the caller gives up on it.
constexpr std::chrono::seconds kReapLimit{5};

enum class Wait { Ended, TimedOut, Lost };

// Polls `child` until it ends or `deadline` passes, never blocking: a child that never ends
// cannot hold the caller. The poll interval grows from 1 ms to 50 ms, so short children are
// collected at once and long ones cost little.
Wait waitUntil(pid_t child, Clock::time_point deadline, int* status) {
  std::chrono::milliseconds interval{1};
  for (;;) {
    const pid_t ended = waitpid(child, status, WNOHANG);
    if (ended == child) return Wait::Ended;
    if (ended < 0 && errno != EINTR) return Wait::Lost;
    if (Clock::now() >= deadline) return Wait::TimedOut;
    std::this_thread::sleep_for(interval);
    interval = std::min(interval * 2, std::chrono::milliseconds{50});
  }
}

}  // namespace

ChildEnd waitForChild(pid_t child, double timeoutSeconds, int* status) {
  // Held within what the clock's count can hold (about 30 years is far beyond any child).
  const double timeout = std::min(std::max(0.0, timeoutSeconds), 1e9);
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  switch (waitUntil(child, Clock::now() + limit, status)) {
    case Wait::Ended:
      return ChildEnd::Ended;
    case Wait::Lost:
      return ChildEnd::Lost;
    case Wait::TimedOut:
      break;
  }
  kill(child, SIGKILL);
  return waitUntil(child, Clock::now() + kReapLimit, status) == Wait::Ended
             ? ChildEnd::Killed
             : ChildEnd::KilledNotReaped;
}

}  // namespace modhost

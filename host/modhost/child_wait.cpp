#include "child_wait.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "process_cleanup.h"

namespace modhost {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed process may take to go before the caller gives up on it.
constexpr std::chrono::seconds kReapLimit{5};

enum class Wait { Ended, TimedOut, Lost };

// Polls `child` until it ends or `deadline` passes, never blocking: a child that never ends
// cannot hold the caller. The poll interval grows from 1 ms to 50 ms, so short children are
// collected at once and long ones cost little. An ended child is left unreaped (WNOWAIT): while
// it is a zombie its process id, and so the id of the group it leads, cannot be given to another
// process, so killing that group afterwards reaches only what the child left behind.
Wait waitUntil(pid_t child, Clock::time_point deadline) {
  std::chrono::milliseconds interval{1};
  for (;;) {
    siginfo_t info{};
    const int result = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    if (result == 0 && info.si_pid == child) return Wait::Ended;
    if (result < 0 && errno != EINTR) return Wait::Lost;
    if (Clock::now() >= deadline) return Wait::TimedOut;
    std::this_thread::sleep_for(interval);
    interval = std::min(interval * 2, std::chrono::milliseconds{50});
  }
}

// Ends what is left of the child's group, then collects the child's status.
void endGroupAndReap(pid_t child, int* status) {
  kill(-child, SIGKILL);
  while (waitpid(child, status, 0) < 0 && errno == EINTR) {
  }
  uncoverChildGroup(child);
}

}  // namespace

pid_t forkIntoOwnGroup() {
  struct sigaction current {};
  sigaction(SIGCHLD, nullptr, &current);
  if (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0) {
    struct sigaction waitable {};
    waitable.sa_handler = SIG_DFL;
    sigemptyset(&waitable.sa_mask);
    sigaction(SIGCHLD, &waitable, nullptr);
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // Both sides set the group, so it exists whichever runs first.
    setpgid(0, 0);
    dropCleanupInChild();
    // Every argument given: prctl reads five whatever the option.
    prctl(PR_SET_PDEATHSIG, 0UL + SIGKILL, 0UL, 0UL, 0UL);
    if (getppid() != parent) _exit(1);  // modhost ended before the line above took effect
    return 0;
  }
  if (child > 0) {
    setpgid(child, child);
    coverChildGroup(child);
  }
  return child;
}

ChildEnd waitForChild(pid_t child, double timeoutSeconds, int* status) {
  // Held within what the clock's count can hold (about 30 years is far beyond any child).
  const double timeout = std::min(std::max(0.0, timeoutSeconds), 1e9);
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  switch (waitUntil(child, Clock::now() + limit)) {
    case Wait::Ended:
      endGroupAndReap(child, status);
      return ChildEnd::Ended;
    case Wait::Lost:
      return ChildEnd::Lost;
    case Wait::TimedOut:
      break;
  }
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
  if (waitUntil(child, Clock::now() + kReapLimit) != Wait::Ended) return ChildEnd::KilledNotReaped;
  endGroupAndReap(child, status);
  return ChildEnd::Killed;
}

}  // namespace modhost

#include "validate_isolation.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "tool_error.h"

namespace modhost::validation {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed process may take to be reaped before the caller gives up on it.
constexpr std::chrono::seconds kReapLimit{5};

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string describeEnd(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "crashed (signal " + std::to_string(signal) + ", " + strsignal(signal) + ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return {};
}

struct ThrownText {
  char text[480];
};

enum class Wait { Ended, TimedOut, Lost };

// Polls `child` until it ends or `deadline` passes, never blocking: a child that never ends
// cannot hold the caller. The poll interval grows from 1 ms to 50 ms, so short works are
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

std::string runIsolated(const std::function<void()>& work, const Isolation& isolation) {
  if (isolation.inProcess) {
    work();
    return {};
  }
  std::fflush(stdout);
  std::fflush(stderr);
  Shared<ThrownText> thrown;
  const Clock::time_point start = Clock::now();
  const pid_t child = isolation.startProcess ? isolation.startProcess() : fork();
  if (child < 0) {
    return std::string("could not be started in a process of its own (") + std::strerror(errno) +
           ")";
  }
  if (child == 0) {
    // Whatever happens, the child never returns into the caller: it would go on as a second
    // validator. An error it throws travels to the parent in `thrown`.
    int status = 0;
    try {
      work();
    } catch (const std::exception& error) {
      std::snprintf(thrown->text, sizeof thrown->text, "%s", oneLine(error.what()).c_str());
      status = 1;
    } catch (...) {
      std::snprintf(thrown->text, sizeof thrown->text, "an exception of unknown type");
      status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  // Held within what the clock's count can hold (about 30 years is far beyond any check).
  const double timeout = std::min(std::max(0.0, isolation.timeoutSeconds), 1e9);
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  int status = 0;
  switch (waitUntil(child, start + limit, &status)) {
    case Wait::Ended:
      if (thrown->text[0] != '\0') return std::string("stopped on an error (") + thrown->text + ")";
      return describeEnd(status);
    case Wait::Lost:
      return std::string("could not be waited for (") + std::strerror(errno) + ")";
    case Wait::TimedOut:
      break;
  }
  kill(child, SIGKILL);
  const Wait reaped = waitUntil(child, Clock::now() + kReapLimit, &status);
  return "did not finish within " + seconds(isolation.timeoutSeconds) + " s and was killed" +
         (reaped == Wait::Ended ? "" : " (its process could not be reaped)");
}

SharedBlock::SharedBlock(size_t bytes) : size(bytes) {
  memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    memory = nullptr;
    throw ToolError(std::string("cannot map memory shared with the checks' processes (") +
                    std::strerror(errno) + ")");
  }
}

SharedBlock::~SharedBlock() { munmap(memory, size); }

void SharedBlock::clear() { std::memset(memory, 0, size); }

}  // namespace modhost::validation

/*
 * Runs a piece of work in a forked child so that a crash, a hang or an exit in the module ends
 * only that child. The child writes a ChildReport into shared memory mapped before the fork. The
 * parent waits with a timeout and reads the report to tell a clean return, a thrown error and an
 * abnormal end apart. SharedBlock owns the anonymous shared mapping that Shared wraps.
 */
#include "validate_isolation.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "child_wait.h"
#include "tool_error.h"

namespace modhost::validation {
namespace {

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
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// What the child tells its parent before it ends. A process can end without a word (a module
// that calls exit(0) ends it with the status of success), so only `finished` says the work ran
// to its end.
struct ChildReport {
  // Zero until the child sets it after work returns or throws, because the mapping starts zeroed.
  int32_t finished;
  char thrown[480];
};

}  // namespace

// In-process work is neither timed nor caught: its exceptions reach the caller. Streams are
// flushed before the fork so the child does not repeat text still buffered in the parent.
IsolatedEnd runIsolatedWork(const std::function<void()>& work, const Isolation& isolation) {
  IsolatedEnd end;
  if (isolation.inProcess) {
    work();
    return end;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  Shared<ChildReport> report;
  const pid_t child = isolation.startProcess ? isolation.startProcess() : forkIntoOwnGroup();
  if (child < 0) {
    end.started = false;
    end.ended =
        std::string("could not be started in a process of its own (") + std::strerror(errno) + ")";
    return end;
  }
  if (child == 0) {
    // Whatever happens, the child never returns into the caller: it would go on as a second
    // validator. An error it throws travels to the parent in `report`.
    int status = 0;
    try {
      work();
    } catch (const std::exception& error) {
      std::snprintf(report->thrown, sizeof report->thrown, "%s", oneLine(error.what()).c_str());
      status = 1;
    } catch (...) {
      std::snprintf(report->thrown, sizeof report->thrown, "an exception of unknown type");
      status = 1;
    }
    report->finished = 1;
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips the exit handlers and static destructors copied from the parent, which is why
    // stdout and stderr are flushed by hand first.
    _exit(status);
  }
  int status = 0;
  switch (waitForChild(child, isolation.timeoutSeconds, &status)) {
    case ChildEnd::Ended:
      end.thrown = report->thrown;
      // An end is abnormal if the child never reported, did not exit normally, or exited with a
      // status that does not match whether it threw: 1 for a thrown error, 0 otherwise.
      if (report->finished == 0 || !WIFEXITED(status) ||
          WEXITSTATUS(status) != (end.thrown.empty() ? 0 : 1)) {
        end.ended = describeEnd(status);
        // Marks a child that exited with status 0 without reporting, as happens when something in
        // the work called exit(0).
        end.unreported = report->finished == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      return end;
    case ChildEnd::Lost:
      end.ended = std::string("could not be waited for (") + std::strerror(errno) + ")";
      return end;
    case ChildEnd::Killed:
      end.ended =
          "did not finish within " + seconds(isolation.timeoutSeconds) + " s and was killed";
      return end;
    case ChildEnd::KilledNotReaped:
      end.ended = "did not finish within " + seconds(isolation.timeoutSeconds) +
                  " s and was killed (its process could not be reaped)";
      return end;
  }
  // Reached only for a ChildEnd value outside those handled.
  return end;
}

std::string runIsolated(const std::function<void()>& work, const Isolation& isolation) {
  const IsolatedEnd end = runIsolatedWork(work, isolation);
  // A thrown error takes precedence over how the process ended.
  if (!end.thrown.empty()) return "stopped on an error (" + end.thrown + ")";
  if (end.unreported) {
    return "ended before reporting its result (it " + end.ended + ")";
  }
  return end.ended;
}

// A shared anonymous mapping stays shared with a forked child and starts zeroed. On failure the
// pointer is nulled before the throw.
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

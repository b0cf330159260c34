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
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return {};
}

struct ThrownText {
  char text[480];
};

}  // namespace

std::string runIsolated(const std::function<void()>& work, const Isolation& isolation) {
  if (isolation.inProcess) {
    work();
    return {};
  }
  std::fflush(stdout);
  std::fflush(stderr);
  Shared<ThrownText> thrown;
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
  int status = 0;
  switch (waitForChild(child, isolation.timeoutSeconds, &status)) {
    case ChildEnd::Ended:
      if (thrown->text[0] != '\0') return std::string("stopped on an error (") + thrown->text + ")";
      return describeEnd(status);
    case ChildEnd::Lost:
      return std::string("could not be waited for (") + std::strerror(errno) + ")";
    case ChildEnd::Killed:
      break;
    case ChildEnd::KilledNotReaped:
      return "did not finish within " + seconds(isolation.timeoutSeconds) +
             " s and was killed (its process could not be reaped)";
  }
  return "did not finish within " + seconds(isolation.timeoutSeconds) + " s and was killed";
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

// Running a piece of work in a child process of its own, so that a crash or a hang of the module
// it drives ends that work only: the caller learns how it ended and carries on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace modhost::validation {

struct Isolation {
  // Run the work in this process instead (for a debugger): nothing is isolated or timed.
  bool inProcess = false;
  // Longest the work may run; then its process is killed and the work reported as hung.
  double timeoutSeconds = 600.0;
  // Starts the child process; forkIntoOwnGroup() unless a test puts another in its place.
  std::function<pid_t()> startProcess;
};

// How an isolated work ended.
struct IsolatedEnd {
  std::string thrown;  // the message of an exception the work threw
  // How its process ended when the work did not return and report that it had: "crashed
  // (signal 11, Segmentation fault)", "exited with status 0" (something in the work called
  // exit), "did not finish within 600 s and was killed", "could not be started in a process of
  // its own (...)". Empty when the work returned.
  std::string ended;
  bool unreported = false;  // its process exited with status 0 before the work had returned
  bool started = true;      // the process could be started
};

// Runs `work` as `isolation` says, in a process leading its own process group: when it ends,
// however it ends, whatever it left running in that group is killed. Never waits longer than the
// timeout and a few seconds to reap a killed process.
IsolatedEnd runIsolatedWork(const std::function<void()>& work, const Isolation& isolation);

// The same, told as the validator reports a check: how it ended abnormally (IsolatedEnd::ended,
// "stopped on an error (...)" for an exception, "ended before reporting its result (it exited
// with status 0)" for a process that ended without a word), or an empty string when the work
// returned.
std::string runIsolated(const std::function<void()>& work, const Isolation& isolation);

// Memory that the child process writes and the parent reads, so that what a work found survives
// its crash. Zeroed on creation and by clear().
class SharedBlock {
 public:
  explicit SharedBlock(size_t bytes);
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  void* data() const { return memory; }
  void clear();

 private:
  void* memory = nullptr;
  size_t size = 0;
};

// A plain record of type T in shared memory.
template <class T>
class Shared {
 public:
  Shared() : block(sizeof(T)) {}
  T& operator*() const { return *static_cast<T*>(block.data()); }
  T* operator->() const { return static_cast<T*>(block.data()); }
  void clear() { block.clear(); }

 private:
  SharedBlock block;
};

}  // namespace modhost::validation

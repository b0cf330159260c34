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
  // Starts the child process; fork() unless a test puts another in its place.
  std::function<pid_t()> startProcess;
};

// Runs `work` as `isolation` says. Returns how it ended abnormally ("crashed (signal 11,
// Segmentation fault)", "did not finish within 600 s and was killed", "stopped on an error (...)"
// for an exception the work threw, "could not be started in a process of its own (...)"), or an
// empty string when it ended normally. Never waits longer than the
// timeout and a few seconds to reap a killed process.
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

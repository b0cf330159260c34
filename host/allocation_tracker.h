// Counts heap operations on the calling thread, for proving that processing calls allocate
// nothing. Linking this library into a program replaces the C allocator's entry points with
// counting wrappers (under the sanitizers, the sanitizer's allocator hooks are used instead), so
// allocations made inside a loaded module library are seen too.
#pragma once

#include <cstdint>

namespace host {

// Counts heap allocations and releases made by this thread while the scope is alive.
class AllocationScope {
 public:
  AllocationScope();
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

  int64_t allocations() const;
  int64_t releases() const;
};

// Whether this program's allocator calls are actually counted (false when the counting
// wrappers could not be installed, e.g. under a foreign allocator such as valgrind's).
bool allocationTrackingActive();

}  // namespace host

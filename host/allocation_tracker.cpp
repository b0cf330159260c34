#include "host/allocation_tracker.h"

#include <cstddef>

namespace {
// Plain thread-local integers: no constructor, so they are safe to touch inside malloc.
__attribute__((tls_model("initial-exec"))) thread_local int scopeDepth = 0;
__attribute__((tls_model("initial-exec"))) thread_local int64_t allocationCount = 0;
__attribute__((tls_model("initial-exec"))) thread_local int64_t releaseCount = 0;
// Set once the counting entry points have seen any call at all.
bool sawAllocatorCall = false;

inline void countAllocation() {
  sawAllocatorCall = true;
  if (scopeDepth > 0) ++allocationCount;
}
inline void countRelease(void* pointer) {
  sawAllocatorCall = true;
  if (scopeDepth > 0 && pointer != nullptr) ++releaseCount;
}
}  // namespace

namespace host {

AllocationScope::AllocationScope() {
  if (scopeDepth++ == 0) {
    allocationCount = 0;
    releaseCount = 0;
  }
}
AllocationScope::~AllocationScope() { --scopeDepth; }
int64_t AllocationScope::allocations() const { return allocationCount; }
int64_t AllocationScope::releases() const { return releaseCount; }

}  // namespace host

// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang only through __has_feature;
// replacing malloc under either would collide with the sanitizer's own allocator.
#if defined(__SANITIZE_ADDRESS__)
#define ALLOCATION_TRACKER_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOCATION_TRACKER_SANITIZER_HOOKS 1
#endif
#endif

#if defined(ALLOCATION_TRACKER_SANITIZER_HOOKS)
// The sanitizer runtime's allocator hooks (declared here: GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*,
                                                                          size_t),
                                                         void (*onFree)(const volatile void*));

namespace {
void onSanitizerMalloc(const volatile void*, size_t) { countAllocation(); }
void onSanitizerFree(const volatile void* pointer) { countRelease(const_cast<void*>(pointer)); }
__attribute__((constructor)) void installSanitizerHooks() {
  __sanitizer_install_malloc_and_free_hooks(onSanitizerMalloc, onSanitizerFree);
}
}  // namespace

#else

// glibc's own implementations, which the wrappers forward to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

__attribute__((visibility("default"))) void* malloc(size_t size) {
  countAllocation();
  return __libc_malloc(size);
}
__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  countAllocation();
  return __libc_calloc(count, size);
}
__attribute__((visibility("default"))) void* realloc(void* pointer, size_t size) {
  countAllocation();
  return __libc_realloc(pointer, size);
}
__attribute__((visibility("default"))) void free(void* pointer) {
  countRelease(pointer);
  __libc_free(pointer);
}
__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  countAllocation();
  return __libc_memalign(alignment, size);
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  countAllocation();
  return __libc_memalign(alignment, size);
}
__attribute__((visibility("default"))) int posix_memalign(void** result, size_t alignment,
                                                          size_t size) {
  countAllocation();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return 12;  // ENOMEM
  *result = pointer;
  return 0;
}
}
#endif

namespace host {
bool allocationTrackingActive() {
  AllocationScope scope;
  void* volatile probe = ::operator new(16);
  ::operator delete(probe);
  return scope.allocations() > 0 && sawAllocatorCall;
}
}  // namespace host

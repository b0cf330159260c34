#include "processor/processor_features.h"

// These may run from a load-time initialiser, before libgcc's own detection has, hence
// __builtin_cpu_init.

bool processorHasSse2() noexcept { return true; }

bool processorHasAvx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

bool processorHasAvx512f() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}

bool processorIsAmd() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_is("amd") != 0;
}

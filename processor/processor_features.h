// What the processor offers a module's kernels, asked once per question. Each answer is true only
// when the operating system also saves the registers the instructions use.
#pragma once

// They may run from a load-time initialiser, before libgcc's own detection has, hence
// __builtin_cpu_init.
inline bool processorHasAvx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

inline bool processorHasAvx512f() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}

// AMD's cores run 512-bit arithmetic as two 256-bit halves at full clock, so a 512-bit kernel
// costs the code after it nothing there.
inline bool processorIsAmd() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_is("amd") != 0;
}

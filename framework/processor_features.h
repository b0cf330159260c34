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

// Whether the processor comes from the vendor whose cores run 512-bit arithmetic at full clock
// (two 256-bit halves), so that code following a 512-bit kernel does not pay for it.
inline bool processorKeepsClockUnder512BitArithmetic() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_is("amd") != 0;
}

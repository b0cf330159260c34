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

// Whether code that runs right after a 512-bit kernel keeps its speed on this processor, as
// measured (bench/cascade_bench, "the host's code after the call"): AMD's cores, which run
// 512-bit arithmetic as two 256-bit halves at full clock, and Intel's Rocket Lake cores, where
// the host's loop after the 512-bit kernel measured within the noise of the loop after the SSE2
// one. Other Intel cores with AVX-512 lower their clock for it and keep it lowered for a while, or
// have not been measured: they get the answer that costs nothing when wrong.
inline bool processorKeepsClockUnder512BitArithmetic() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_is("amd") != 0 || __builtin_cpu_is("rocketlake") != 0;
}

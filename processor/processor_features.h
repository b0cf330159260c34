// What the processor offers a module's kernels, asked once per question. Each answer is true only
// when the operating system also saves the registers the instructions use.
//
// Defined out of line (processor_features.cpp, built with the baseline flags): a kernel file built
// for a wider instruction set takes the address of its availability test, and an in-line
// definition would give that file a copy of the test compiled with the wider instructions, which
// the linker may keep and every processor would then run.
#pragma once

// SSE2 is the platform's baseline (every build here requires it): true on every processor, for
// the kernels that need nothing more.
bool processorHasSse2() noexcept;
bool processorHasAvx2() noexcept;
bool processorHasAvx512f() noexcept;

// AMD's cores run 512-bit arithmetic as two 256-bit halves at full clock, so a 512-bit kernel
// costs the code after it nothing there.
bool processorIsAmd() noexcept;

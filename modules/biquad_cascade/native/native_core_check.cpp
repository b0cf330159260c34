// Runs the natively built core: every kernel this processor runs must give the plain scalar
// kernel's bits, with fixed and with modulated controls, at every stage count, and the silent
// path must stop at a subnormal under denormals-are-zero. Exits 1 and says what differs.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "modules/biquad_cascade/cascade_core.h"
#include "processor/mxcsr.h"

namespace {

using cascade::CascadeCore;
using cascade::KernelId;

// 1027 = 4 × 256 + 3, so each kernel gets full groups of four and then a tail of three.
constexpr int32_t kSamples = 1027;  // groups of four and three single samples

struct Run {
  std::vector<float> output;
  cascade::CascadeState state;
};

// Each call rebuilds the same input and controls from a fixed seed on a fresh core, so two runs
// differ only by kernel; the returned state is read after the single filter call.
Run filterWith(KernelId kernel, int16_t filterStages, bool modulated) {
  std::vector<float> input(kSamples), cutoff(kSamples), q(kSamples, 0.2f);
  uint32_t noise = 12345;
  for (int32_t i = 0; i < kSamples; ++i) {
    noise = noise * 1664525u + 1013904223u;
    // The generator's top 24 bits over 2^24 give a value in [0, 1); subtracting 0.5 puts the input
    // in [-0.5, 0.5).
    input[i] = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
    // Modulated cutoff repeats a ramp from 50 to 349 Hz every 300 samples (sample 301 gets 51 Hz);
    // fixed controls hold 120 Hz, and Q stays 0.2 either way.
    cutoff[i] = modulated ? 50.0f + static_cast<float>(i % 300) : 120.0f;
  }
  CascadeCore core;
  core.prepare(48000.0f, 256);
  core.selectKernel(kernel);
  core.setStages(filterStages);
  Run run{std::vector<float>(kSamples), {}};
  const cascade::DesignPins pins{cascade::FilterSettingCodes::LowPass, 1,
                                 cascade::FilterSettingCodes::HzQ};
  core.filter(input.data(), cutoff.data(), q.data(), run.output.data(), kSamples, pins);
  run.state = core.state();
  return run;
}

// 1e-45f rounds to the smallest positive subnormal; with denormals-are-zero set, a float
// comparison reads it as zero and the count runs on to 263, so only exactly 260 passes.
bool silentPathWakesUnderDenormalsAreZero(KernelId kernel) {
  std::vector<float> input(263, 0.0f), output(263, 1.0f);
  input[260] = 1e-45f;
  CascadeCore core;
  core.selectKernel(kernel);
  uint32_t mxcsr = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  const uint32_t withDenormalsAreZero = mxcsr | kMxcsrFlushToZero | kMxcsrDenormalsAreZero;
  __asm__ volatile("ldmxcsr %0" : : "m"(withDenormalsAreZero));
  const int32_t zeros = core.passSilence(input.data(), output.data(), 263);
  // The saved control word is restored before returning, so the flags do not carry into the next
  // kernel's comparison.
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  return zeros == 260;
}

}  // namespace

int main() {
  int failures = 0;
  const KernelId widest = cascade::widestKernel();
  for (const cascade::KernelSet* kernel : cascade::kKernelTable) {
    const KernelId id = cascade::kernelId(*kernel);
    // Kernels with an id above widestKernel()'s are skipped, along with their silent-path check.
    if (id > widest) continue;
    for (int16_t filterStages = 0; filterStages < cascade::kMaxStages; ++filterStages) {
      for (bool modulated : {false, true}) {
        const Run expected =
            filterWith(cascade::kernelId(cascade::kScalarKernel), filterStages, modulated);
        const Run run = filterWith(id, filterStages, modulated);
        // memcmp compares bits, so 0.0 against -0.0, or two different NaNs, counts as a
        // difference.
        const bool same =
            std::memcmp(run.output.data(), expected.output.data(), sizeof(float) * kSamples) == 0 &&
            std::memcmp(&run.state.stageState, &expected.state.stageState,
                        sizeof run.state.stageState) == 0 &&
            run.state.silentCount == expected.state.silentCount;
        if (!same) {
          std::printf("%s, %d stages, %s controls: differs from the scalar kernel\n", kernel->name,
                      filterStages + 1, modulated ? "modulated" : "fixed");
          ++failures;
        }
      }
    }
    if (!silentPathWakesUnderDenormalsAreZero(id)) {
      std::printf("%s: the silent path took a subnormal for zero\n", kernel->name);
      ++failures;
    }
  }
  std::printf("native core, %zu-bit: %s (kernels up to %s)\n", sizeof(void*) * 8,
              failures == 0 ? "all kernels agree" : "FAILED", cascade::kernelSet(widest).name);
  return failures == 0 ? 0 : 1;
}

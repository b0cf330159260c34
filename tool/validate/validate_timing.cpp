/*
 * Measures a module's processing cost for the timing report. Each variant builds its own instance
 * at 44100 Hz, with 1024-sample blocks and buffers. It fills the audio inputs once, marks them
 * Streaming, warms up with 20 blocks, then times repeated process calls. measureTiming stores each
 * variant's result in its row, or a negative marker when it was not measured or does not apply.
 */
#include "tool/validate/validate_timing.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "host/host_instance.h"
#include "tool/validate/validate_driver.h"
#include "tool/validate/validate_setups.h"

namespace modhost::validation {
namespace {

using Clock = std::chrono::steady_clock;

double timeConfiguration(host::ModuleLibrary& library, int variant, bool* applicable) {
  constexpr int32_t kBlock = 1024;
  std::string error;
  host::InstanceOptions options = instanceOptions(-1, kBlock);
  auto instance = host::HostInstance::create(library, options, &error);
  if (!instance) return kNotMeasured;
  instance->setSampleRate(44100.0f);
  instance->setBlockSize(kBlock);
  instance->open();
  Rng rng(99);
  *applicable = true;
  bool anyControl = false;
  for (int32_t n = 0; n < instance->pinCount(); ++n) {
    const host::PinDescription* description = instance->pinDescription(n);
    if (description == nullptr) continue;
    if (description->datatype == PinDatatype::List && description->variable != nullptr &&
        variant == 1) {
      instance->setListValue(n, static_cast<int16_t>(description->listItems().size() - 1));
      instance->sendPinStatus(n, PinStatus::SingleChange);
    }
    if (description->datatype != PinDatatype::Audio || description->direction == PinDirection::Out)
      continue;
    const ValueRange range = pinRange(*description);
    float* samples = instance->buffer(n);
    // Inputs without a described range always get noise. Described ones get noise only in variant
    // 2, which is marked not applicable when there are none.
    if (!range.described) {
      SignalSource(SignalKind::Noise, range, rng.next()).generate(samples, kBlock);
    } else if (variant == 2) {
      anyControl = true;
      SignalSource(SignalKind::Noise, range, rng.next()).generate(samples, kBlock);
    }
    instance->sendPinStatus(n, PinStatus::Streaming);
  }
  if (variant == 2 && !anyControl) {
    *applicable = false;
    return kNotMeasured;
  }
  for (int k = 0; k < 20; ++k) instance->process(0, kBlock);
  int64_t blocks = 0;
  const Clock::time_point start = Clock::now();
  Clock::duration elapsed{};
  // Runs at least 100 blocks and at least 150 ms, in batches of ten. Each block is preceded by
  // wake, so a module that asked for sleep is still processed. For example, 1000 blocks in 150 ms
  // gives 150e6 / 1,024,000 ≈ 146 ns per sample.
  while (blocks < 100 || elapsed < std::chrono::milliseconds(150)) {
    for (int k = 0; k < 10; ++k) {
      instance->wake();
      instance->process(0, kBlock);
    }
    blocks += 10;
    elapsed = Clock::now() - start;
  }
  return std::chrono::duration<double, std::nano>(elapsed).count() /
         static_cast<double>(blocks * kBlock);
}

}  // namespace

void measureTiming(host::ModuleLibrary& library, TimingRow (&rows)[kTimingRows]) {
  const char* labels[kTimingRows] = {"defaults", "last list items", "controls every sample"};
  for (int variant = 0; variant < kTimingRows; ++variant) {
    bool applicable = true;
    std::snprintf(rows[variant].label, sizeof rows[variant].label, "%s", labels[variant]);
    rows[variant].nsPerSample = timeConfiguration(library, variant, &applicable);
    if (!applicable) rows[variant].nsPerSample = kNotApplicable;
  }
}

}  // namespace modhost::validation

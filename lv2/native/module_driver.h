// Drives a module adapter (cascade_adapter.h, quantizer_adapter.h) block by block from the pin
// values bridge::PortFeeds makes of a plug-in's ports, the way the bridge server drives the i386
// module through the stand-in host (bridge/server/bridge_server.cpp, Server::process): the first
// block sets every value, then sends one status per pin in pin order; later blocks send a changed
// value and its status; a module asleep is not called and its output holds the last value it
// wrote. So the native plug-in and the bridged one give the same samples for the same ports.
//
// Format-neutral: the LV2 glue (native_plugin.h) owns one per instance.
// [audio thread] process() and the accessors are noexcept and allocate nothing.
#pragma once

#include <cstdint>
#include <cstring>

#include "bridge/port_feeds.h"
#include "bridge/region.h"
#include "framework/pin_status.h"
#include "host/volts.h"

namespace native {

template <class Adapter>
class ModuleDriver {
 public:
  static constexpr int32_t kPins = Adapter::PinCount;
  static_assert(Adapter::kCapacity == static_cast<int32_t>(bridge::kCapacity),
                "the ports are fed in blocks of the bridge's capacity");

  // A fresh module, as the server opens one: every state as after construction and open.
  void open(float sampleRate, uint32_t blockLength) noexcept {
    adapter = Adapter();
    adapter.open(sampleRate, static_cast<int32_t>(blockLength));
    firstBlockDone = false;
    asleep = false;
    for (int32_t n = 0; n < kPins; ++n) {
      mode[n] = bridge::kPinUnused;
      value[n] = 0.0f;
      appliedMode[n] = bridge::kPinUnused;
      appliedValue[n] = 0.0f;
      held[n] = 0.0f;
      samples[n] = adapter.buffer(n);
    }
  }

  // Where PortFeeds writes a block's pin values: streamed samples straight into the module's
  // buffers, values and modes here for apply() to compare.
  bridge::PinInputs inputs() noexcept { return {mode, value, adapter.buffers()}; }

  // Whether a block has run since open(): until then every pin is still to be applied.
  bool started() const noexcept { return firstBlockDone; }

  // One block of `frames` samples (1 to kCapacity) whose pins hold the modes and values of the
  // last block, only the streamed samples new (bridge::PortFeeds::feedStreams): nothing to
  // apply, no status to send. Only after a first process().
  void processUnchangedPins(uint32_t frames) noexcept { runModule(frames); }

  // One block of `frames` (1 to kCapacity) samples with the pin values inputs() received.
  void process(uint32_t frames) noexcept {
    if (!firstBlockDone) {
      for (int32_t n = 0; n < kPins; ++n) apply(n, false);
      for (int32_t n = 0; n < kPins; ++n) {
        if (appliedMode[n] != bridge::kPinUnused) statusChanged(n, statusOf(appliedMode[n]));
      }
      firstBlockDone = true;
    } else if (pinsMoved()) {
      for (int32_t n = 0; n < kPins; ++n) apply(n, true);
    }
    runModule(frames);
  }

  // Pin n's samples of the last block (an output's, or what an input received).
  const float* output(int32_t n) const noexcept { return samples[n]; }

 private:
  // The module's call for the block; asleep, its outputs hold the last value it wrote before it
  // asked for sleep.
  void runModule(uint32_t frames) noexcept {
    if (!asleep) {
      if (!adapter.process(static_cast<int32_t>(frames))) return;
      asleep = true;
      for (int32_t n = 0; n < kPins; ++n) {
        if (Adapter::kPinKinds[n] == Adapter::PinKind::AudioOut) held[n] = samples[n][frames - 1];
      }
      return;
    }
    for (int32_t n = 0; n < kPins; ++n) {
      if (Adapter::kPinKinds[n] != Adapter::PinKind::AudioOut) continue;
      for (uint32_t k = 0; k < frames; ++k) samples[n][k] = held[n];
    }
  }

  static int32_t statusOf(uint32_t pinMode) noexcept {
    return pinMode == bridge::kPinStream ? PinStatus::Streaming : PinStatus::Static;
  }

  // A status event wakes a sleeping module, as the stand-in host's does.
  void statusChanged(int32_t n, int32_t status) noexcept {
    asleep = false;
    adapter.statusChanged(n, status);
  }

  // Whether any pin's mode or value differs from what was applied, by the bits: knobs seldom
  // move, so most blocks need no comparison pin by pin.
  bool pinsMoved() const noexcept {
    return std::memcmp(mode, appliedMode, sizeof appliedMode) != 0 ||
           std::memcmp(value, appliedValue, sizeof appliedValue) != 0;
  }

  void apply(int32_t n, bool announce) noexcept {
    if (Adapter::kPinKinds[n] == Adapter::PinKind::AudioOut) return;
    const uint32_t pinMode = mode[n];
    const float pinValue = value[n];
    if (pinMode == bridge::kPinUnused) return;
    const bool changed = pinMode != appliedMode[n] ||
                         (pinMode != bridge::kPinStream &&
                          std::memcmp(&pinValue, &appliedValue[n], sizeof pinValue) != 0);
    if (!changed && announce) return;
    if (pinMode == bridge::kPinItem && Adapter::kPinKinds[n] == Adapter::PinKind::List) {
      adapter.setList(n, static_cast<int16_t>(pinValue));
    } else if (pinMode == bridge::kPinConstant &&
               Adapter::kPinKinds[n] == Adapter::PinKind::AudioIn) {
      const float sample = host::sampleFromVolts(pinValue);
      for (int32_t k = 0; k < Adapter::kCapacity; ++k) samples[n][k] = sample;
    }
    appliedMode[n] = pinMode;
    appliedValue[n] = pinValue;
    if (announce) statusChanged(n, statusOf(pinMode));
  }

  Adapter adapter;
  bool firstBlockDone = false;
  bool asleep = false;
  uint32_t mode[bridge::kMaxPins];
  float value[bridge::kMaxPins];
  uint32_t appliedMode[kPins];
  float appliedValue[kPins];
  float held[kPins];
  float* samples[kPins];
};

}  // namespace native

// The LV2 face of a module adapter running in the host's own process: descriptor functions over
// bridge::PortFeeds (the ports' rule, shared with the bridged form) and native::ModuleDriver
// (the bridge server's way of driving a module). Each bundle's binary instantiates this for its
// one module (cascadix2_lv2.cpp, quantizer_lv2.cpp).
//
// What each port drives is read at instantiate from the bundle's ports.map, written by the one
// metadata writer (`modhost lv2 --native`) beside plugin.ttl, so ports and Turtle cannot drift
// apart. Everything that allocates or reads a file happens in instantiate; run, activate and
// connect_port do neither, and no exception leaves a descriptor function.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bridge/bundle_map.h"
#include "bridge/port_feeds.h"
#include "lv2/core/lv2.h"
#include "lv2/plugin/block_length_option.h"
#include "module_driver.h"

namespace native {

// The project's own URIs: stable across versions, so that saved sessions reopen after an upgrade.
// `modhost lv2 --native` writes the same ones into the Turtle (tool/lv2/lv2_metadata.cpp).
// A literal, so that lv2_descriptor builds nothing that could throw.
#define NATIVE_LV2_URI(identifier) "urn:modular-modules:lv2:" identifier

template <class Adapter>
class NativePlugin {
 public:
  // The form without CV ports, then the one with them.
  static const LV2_Descriptor* descriptor(uint32_t index, const char* uri, const char* cvUri) {
    static const LV2_Descriptor descriptors[2] = {
        {uri, instantiate, connectPort, activate, run, nullptr, cleanup, nullptr},
        {cvUri, instantiate, connectPort, activate, run, nullptr, cleanup, nullptr}};
    return index < 2 ? &descriptors[index] : nullptr;
  }

 private:
  NativePlugin(const std::vector<bridge::PortMap>& ports, float rate, uint32_t blockLength)
      : feeds(ports), sampleRate(rate), blockLength(blockLength) {
    driver.open(sampleRate, blockLength);
  }

  static LV2_Handle instantiateOrThrow(const char* uri, double rate, const char* bundlePath,
                                       const LV2_Feature* const* features) {
    bridge::BundleMap map;
    std::string error;
    const bridge::PluginMap* ports =
        bridge::readPortMap(bundlePath, &map, &error) ? map.plugin(uri) : nullptr;
    if (ports == nullptr) {
      // Without a log of its own the host's standard error is the only place to say why.
      std::fprintf(stderr, "%s: %s\n", uri,
                   error.empty() ? "not in the bundle's ports.map" : error.c_str());
      return nullptr;
    }
    const uint32_t blockLength = lv2glue::hostBlockLength(
        lv2glue::uridMap(features), lv2glue::optionsFeature(features), bridge::kCapacity);
    return new (std::nothrow) NativePlugin(ports->ports, static_cast<float>(rate), blockLength);
  }

  static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate,
                                const char* bundlePath, const LV2_Feature* const* features) {
    try {
      return instantiateOrThrow(descriptor->URI, rate, bundlePath, features);
    } catch (...) {
      std::fprintf(stderr, "%s: out of memory while instantiating\n", descriptor->URI);
      return nullptr;
    }
  }

  static void connectPort(LV2_Handle instance, uint32_t port, void* data) {
    static_cast<NativePlugin*>(instance)->feeds.connect(port, static_cast<float*>(data));
  }

  // LV2 asks for a fresh start after deactivate; the module is opened anew, as the bridge does.
  static void activate(LV2_Handle instance) {
    NativePlugin& plugin = *static_cast<NativePlugin*>(instance);
    plugin.driver.open(plugin.sampleRate, plugin.blockLength);
    plugin.resetFirst = false;
  }

  static void run(LV2_Handle instance, uint32_t frames) {
    static_cast<NativePlugin*>(instance)->process(frames);
  }

  static void cleanup(LV2_Handle instance) { delete static_cast<NativePlugin*>(instance); }

  void process(uint32_t frames) noexcept {
    // Most blocks move no knob, list or CV: the module then needs only the new audio.
    if (frames <= blockLength && !resetFirst && driver.started() &&
        feeds.sameAsLastBlock(0, frames)) {
      feeds.feedStreams(0, frames, driver.inputs());
      driver.processUnchangedPins(frames);
      writeOutputs(0, frames);
      return;
    }
    for (uint32_t offset = 0; offset < frames;) {
      const uint32_t chunk = frames - offset < blockLength ? frames - offset : blockLength;
      if (resetFirst) driver.open(sampleRate, blockLength);
      resetFirst = false;
      feeds.feed(offset, chunk, driver.inputs());
      driver.process(chunk);
      writeOutputs(offset, chunk);
      offset += chunk;
    }
  }

  // As in the bridged form: a non-finite sample leaves as silence, and a module whose state holds
  // one starts afresh with the next block, so it sounds again once its input is finite.
  void writeOutputs(uint32_t offset, uint32_t frames) noexcept {
    for (const bridge::PortFeeds::Output& output : feeds.outputs()) {
      float* out = feeds.connection(output.port);
      if (out == nullptr) continue;
      const float* in = driver.output(static_cast<int32_t>(output.pin));
      if (bridge::copyFiniteSamples(in, out + offset, frames) != 0) resetFirst = true;
    }
  }

  bridge::PortFeeds feeds;
  ModuleDriver<Adapter> driver;
  float sampleRate;
  uint32_t blockLength;
  bool resetFirst = false;
};

}  // namespace native

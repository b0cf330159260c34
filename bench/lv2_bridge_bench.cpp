// The LV2 bridge's round trip: run() of a bundle's plug-in, timed from the host's side, less the
// time the module's own processing took in the server (which the plug-in reports through a
// private extension). What is left is the bridge's cost: copying into and out of the region,
// waking the server and waiting for its reply.
//
//   lv2_bridge_bench BUNDLE_DIR [--quick]
//
// Two ways of calling are measured side by side for 1, 64, 256 and 1024 frames:
//   back-to-back: run() called again at once, as a host rendering offline does;
//   paced:        one call per block duration at 48 kHz, as a live host does, so the server has
//                 gone to sleep on its futex before each request.
// Beside each row, the same calls of the bare handshake between two processes (handshake_floor.h):
// what the machine charges for the wakes alone, in the same run.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/handshake_floor.h"
#include "bridge/bundle_map.h"
#include "lv2/core/lv2.h"
#include "lv2/host/plugin_binary.h"
#include "lv2/plugin/bridge_stats.h"

namespace {

int64_t nanosNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUNDLE_DIR [--quick]\n", argv[0]);
    return 2;
  }
  const std::string bundle = argv[1];
  const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
  std::string error;
  const lv2host::PluginBinary opened =
      lv2host::openPluginBinary(bundle + "/modhost_lv2_bridge.so", "", &error);
  if (opened.descriptor == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  void* binary = opened.library;
  const LV2_Descriptor* descriptor = opened.descriptor;
  const double rate = 48000.0;
  const LV2_Feature* features[] = {nullptr};
  LV2_Handle instance = descriptor->instantiate(descriptor, rate, bundle.c_str(), features);
  if (instance == nullptr) return 1;
  const auto* stats = static_cast<const lv2bridge::StatsInterface*>(
      descriptor->extension_data(lv2bridge::kStatsUri));

  constexpr uint32_t kMaxFrames = 1024;
  bridge::BundleMap map;
  if (!bridge::readBundleMap(bundle, &map, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const bridge::PluginMap* plugin = map.plugin(descriptor->URI);
  if (plugin == nullptr) {
    std::fprintf(stderr, "%s is not in the bundle's map\n", descriptor->URI);
    return 1;
  }
  const std::vector<bridge::PortMap>& ports = plugin->ports;
  std::vector<std::vector<float>> buffers(ports.size(), std::vector<float>(kMaxFrames, 0.0f));
  std::vector<float> controls(ports.size(), 0.0f);
  for (size_t p = 0; p < ports.size(); ++p) {
    const bridge::PortKind kind = ports[p].kind;
    if (kind == bridge::PortKind::Control || kind == bridge::PortKind::List) {
      controls[p] = ports[p].defaultValue;
      descriptor->connect_port(instance, static_cast<uint32_t>(p), &controls[p]);
    } else if (kind == bridge::PortKind::AudioIn || kind == bridge::PortKind::AudioOut) {
      descriptor->connect_port(instance, static_cast<uint32_t>(p), buffers[p].data());
    }
    // CV ports stay unconnected: their controls drive the pins as constants.
    if (kind == bridge::PortKind::AudioIn) {
      uint32_t state = 12345;
      for (float& sample : buffers[p]) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
      }
    }
  }
  descriptor->activate(instance);

  std::printf("LV2 bridge round trip, %s, 48 kHz: bridge cost = run() time less the module's own\n",
              bundle.c_str());
  {
    // Other work on the machine shows in every figure; the load is printed with them.
    std::ifstream load("/proc/loadavg");
    std::string one, five;
    load >> one >> five;
    std::printf("load average %s (1 min) %s (5 min)\n", one.c_str(), five.c_str());
  }
  std::printf("%-13s %6s %8s %12s %12s %12s %14s %12s %12s\n", "calls", "frames", "runs",
              "median us", "p99.9 us", "max us", "module med us", "floor med us", "floor p99.9");
  for (const bool paced : {false, true}) {
    for (const uint32_t frames : {1u, 64u, 256u, 1024u}) {
      uint32_t runs = paced ? (frames <= 64 ? 4000 : 2000) : (frames <= 64 ? 40000 : 10000);
      if (paced && frames == 1) runs = 4000;
      if (quick) runs /= 10;
      const int64_t periodNanos = static_cast<int64_t>(1e9 * std::max(frames, 64u) / rate);
      std::vector<double> cost, module;
      cost.reserve(runs);
      module.reserve(runs);
      for (uint32_t k = 0; k < 200; ++k) descriptor->run(instance, frames);
      int64_t next = nanosNow();
      for (uint32_t k = 0; k < runs; ++k) {
        if (paced) {
          next += periodNanos;
          const timespec until{static_cast<time_t>(next / 1000000000),
                               static_cast<long>(next % 1000000000)};
          clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        }
        const int64_t start = nanosNow();
        descriptor->run(instance, frames);
        const int64_t took = nanosNow() - start;
        const double own = stats != nullptr ? stats->lastProcessNanos(instance) : 0.0;
        cost.push_back((static_cast<double>(took) - own) / 1000.0);
        module.push_back(own / 1000.0);
      }
      const std::vector<double> floor = bench::handshakeRoundTrips(paced ? periodNanos : 0, runs);
      std::printf("%-13s %6u %8u %12.2f %12.2f %12.2f %14.2f %12.2f %12.2f\n",
                  paced ? "paced" : "back-to-back", frames, runs, percentile(cost, 0.5),
                  percentile(cost, 0.999), percentile(cost, 1.0), percentile(module, 0.5),
                  floor.empty() ? -1.0 : percentile(floor, 0.5),
                  floor.empty() ? -1.0 : percentile(floor, 0.999));
    }
  }
  descriptor->deactivate(instance);
  descriptor->cleanup(instance);
  dlclose(binary);
  return 0;
}

// The LV2 face of the bridge: descriptor, ports, features and log over bridge::Client, which
// runs the 32-bit module in a server process of its own, one per instance.
//
// Everything that can block or allocate happens outside run: instantiate, activate, cleanup,
// and the host's worker thread, where the client's reports are written to the host's log as
// they happen. Without a worker they are written at the next activate, deactivate or cleanup;
// without a log, to standard error at those points.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "block_length_option.h"
#include "bridge/bundle_map.h"
#include "bridge/client.h"
#include "bridge_stats.h"
#include "lv2/core/lv2.h"
#include "lv2/log/log.h"
#include "lv2/options/options.h"
#include "lv2/urid/urid.h"
#include "lv2/worker/worker.h"

namespace {

struct Plugin {
  std::unique_ptr<bridge::Client> client;
  std::string uri;
  LV2_Log_Log* log = nullptr;
  LV2_URID errorType = 0;
  LV2_URID noteType = 0;
  LV2_Worker_Schedule* worker = nullptr;
  uint32_t blockLength = bridge::kCapacity;
  uint32_t reportsScheduled = 0;
  bool showStats = false;
};

void report(const Plugin& plugin, bool error, const std::string& text) {
  if (plugin.log != nullptr) {
    plugin.log->printf(plugin.log->handle, error ? plugin.errorType : plugin.noteType,
                       "modhost-lv2: %s\n", text.c_str());
  } else {
    std::fprintf(stderr, "modhost-lv2: %s\n", text.c_str());
  }
}

// Writes every pending report of the client. Not for the audio thread.
void reportPending(Plugin& plugin) {
  std::string line;
  while (plugin.client && plugin.client->takeReport(&line)) report(plugin, true, line);
}

void readFeatures(Plugin& plugin, const LV2_Feature* const* features) {
  LV2_URID_Map* map = nullptr;
  const LV2_Options_Option* options = nullptr;
  for (int k = 0; features != nullptr && features[k] != nullptr; ++k) {
    if (std::strcmp(features[k]->URI, LV2_URID__map) == 0) {
      map = static_cast<LV2_URID_Map*>(features[k]->data);
    } else if (std::strcmp(features[k]->URI, LV2_LOG__log) == 0) {
      plugin.log = static_cast<LV2_Log_Log*>(features[k]->data);
    } else if (std::strcmp(features[k]->URI, LV2_OPTIONS__options) == 0) {
      options = static_cast<const LV2_Options_Option*>(features[k]->data);
    } else if (std::strcmp(features[k]->URI, LV2_WORKER__schedule) == 0) {
      plugin.worker = static_cast<LV2_Worker_Schedule*>(features[k]->data);
    }
  }
  if (map == nullptr) {
    // Without URIDs the log's message types cannot be named.
    plugin.log = nullptr;
    return;
  }
  plugin.errorType = map->map(map->handle, LV2_LOG__Error);
  plugin.noteType = map->map(map->handle, LV2_LOG__Note);
  plugin.blockLength = lv2glue::hostBlockLength(map, options, bridge::kCapacity);
}

LV2_Handle instantiateOrThrow(const char* uri, double rate, const char* bundlePath,
                              const LV2_Feature* const* features) {
  std::unique_ptr<Plugin> plugin(new (std::nothrow) Plugin);
  if (!plugin) return nullptr;
  readFeatures(*plugin, features);
  plugin->showStats = std::getenv("MODHOST_LV2_STATS") != nullptr;
  bridge::BundleMap map;
  std::string error;
  if (!bridge::readBundleMap(bundlePath, &map, &error)) {
    report(*plugin, true, error);
    return nullptr;
  }
  const bridge::PluginMap* ports = map.plugin(uri);
  if (ports == nullptr) {
    report(*plugin, true, std::string(uri) + ": not in " + bundlePath + "/bridge.map");
    return nullptr;
  }
  plugin->uri = uri;
  plugin->client =
      bridge::Client::start(bundlePath, map, *ports, rate, plugin->blockLength, &error);
  if (!plugin->client) {
    report(*plugin, true, plugin->uri + ": " + error);
    return nullptr;
  }
  return plugin.release();
}

// No exception may reach the host: one that escapes (memory running out) fails the call.
LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundlePath,
                       const LV2_Feature* const* features) {
  try {
    return instantiateOrThrow(descriptor->URI, rate, bundlePath, features);
  } catch (...) {
    std::fprintf(stderr, "modhost-lv2: %s: out of memory while instantiating\n", bundlePath);
    return nullptr;
  }
}

void connectPort(LV2_Handle instance, uint32_t port, void* data) {
  static_cast<Plugin*>(instance)->client->connect(port, static_cast<float*>(data));
}

void activate(LV2_Handle instance) {
  Plugin& plugin = *static_cast<Plugin*>(instance);
  try {
    if (plugin.worker == nullptr) reportPending(plugin);
    std::string error;
    if (!plugin.client->activate(&error)) report(plugin, true, plugin.uri + ": " + error);
  } catch (...) {
    // Out of memory: the client stays as it was, silent if it had failed.
  }
}

void run(LV2_Handle instance, uint32_t sampleCount) {
  Plugin& plugin = *static_cast<Plugin*>(instance);
  plugin.client->run(sampleCount);
  const uint32_t noted = plugin.client->reportsNoted();
  if (plugin.worker != nullptr && noted != plugin.reportsScheduled) {
    plugin.reportsScheduled = noted;
    const uint8_t wake = 0;
    plugin.worker->schedule_work(plugin.worker->handle, sizeof wake, &wake);
  }
}

void deactivate(LV2_Handle instance) {
  Plugin& plugin = *static_cast<Plugin*>(instance);
  try {
    if (plugin.worker == nullptr) reportPending(plugin);
  } catch (...) {
  }
}

void cleanup(LV2_Handle instance) {
  std::unique_ptr<Plugin> plugin(static_cast<Plugin*>(instance));
  try {
    reportPending(*plugin);
    const bridge::ClientStats stats = plugin->client->stats();
    if (stats.missedWaits != 0 || stats.nonFiniteSamples != 0 || plugin->showStats) {
      char text[320];
      std::snprintf(text, sizeof text,
                    "%s: %u missed waits, %u blocks processed, %u slept, %u slow round trips, "
                    "%llu samples not finite, %u restarts",
                    plugin->uri.c_str(), stats.missedWaits, stats.processedCalls, stats.sleptCalls,
                    stats.slowRoundTrips, static_cast<unsigned long long>(stats.nonFiniteSamples),
                    stats.restarts);
      report(*plugin, stats.missedWaits != 0, text);
    }
  } catch (...) {
    // Out of memory while reporting: the instance is freed all the same.
  }
}

// The worker thread: the client's reports reach the log while the host runs.
LV2_Worker_Status work(LV2_Handle instance, LV2_Worker_Respond_Function, LV2_Worker_Respond_Handle,
                       uint32_t, const void*) {
  try {
    reportPending(*static_cast<Plugin*>(instance));
  } catch (...) {
    return LV2_WORKER_ERR_NO_SPACE;
  }
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status workResponse(LV2_Handle, uint32_t, const void*) { return LV2_WORKER_SUCCESS; }

uint32_t lastProcessNanos(void* instance) {
  return static_cast<const Plugin*>(instance)->client->lastProcessNanos();
}

const lv2bridge::StatsInterface kStats = {lastProcessNanos};
const LV2_Worker_Interface kWorker = {work, workResponse, nullptr};

const void* extensionData(const char* uri) {
  if (std::strcmp(uri, lv2bridge::kStatsUri) == 0) return &kStats;
  if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &kWorker;
  return nullptr;
}

// Every bundle carries its own copy of this binary, so each copy reads its plug-ins' URIs from
// the bridge.map beside it, found through the binary's own path: one descriptor per plug-in (a
// bundle may offer a module with and without CV ports, for hosts that refuse CV).
constexpr size_t kMaxPlugins = 4;
LV2_Descriptor descriptors[kMaxPlugins];
std::string descriptorUris[kMaxPlugins];
size_t descriptorCount = 0;

void readOwnUris() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&readOwnUris), &info) == 0 || info.dli_fname == nullptr) {
    std::fprintf(stderr, "modhost-lv2: cannot find this plug-in's own bundle\n");
    return;
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  const std::string bundle = slash == std::string::npos ? "." : path.substr(0, slash);
  bridge::BundleMap map;
  std::string error;
  if (!bridge::readBundleMap(bundle, &map, &error)) {
    // Without a descriptor the host can only say the plug-in is missing: say why here.
    std::fprintf(stderr, "modhost-lv2: %s: %s\n", bundle.c_str(), error.c_str());
    return;
  }
  for (const bridge::PluginMap& plugin : map.plugins) {
    if (descriptorCount == kMaxPlugins) break;
    descriptorUris[descriptorCount] = plugin.uri;
    descriptors[descriptorCount] = {descriptorUris[descriptorCount].c_str(),
                                    instantiate,
                                    connectPort,
                                    activate,
                                    run,
                                    deactivate,
                                    cleanup,
                                    extensionData};
    ++descriptorCount;
  }
}

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  static const bool once = (readOwnUris(), true);
  (void)once;
  return index < descriptorCount ? &descriptors[index] : nullptr;
}

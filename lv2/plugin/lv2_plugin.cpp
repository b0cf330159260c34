// The LV2 side of the bridge: a 64-bit plug-in that runs a 32-bit module library in a server
// process of its own (lv2/bridge_server), one per instance, through a shared memory region.
//
// Everything that can block or allocate happens in instantiate and cleanup. run only copies into
// and out of the region, wakes the server and waits for its reply with a bound; a server that
// crashes or hangs costs the host one bound, after which run writes silence without waiting.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_futex.h"
#include "bridge_region.h"
#include "bridge_stats.h"
#include "lv2/buf-size/buf-size.h"
#include "lv2/core/lv2.h"
#include "lv2/log/log.h"
#include "lv2/options/options.h"
#include "lv2/urid/urid.h"
#include "volts.h"

extern char** environ;

namespace {

using lv2bridge::Region;

// The bound on the wait for one reply: four blocks, and never less than 100 ms. It only decides
// how soon a dead server is given up on (a late reply costs the block either way), and a server
// that is not scheduled for tens of milliseconds on a busy machine must not count as dead.
constexpr int64_t kMinimumBoundNanos = 100 * 1000 * 1000;
// 50 us of polling before a futex sleep: most replies come sooner, even from a server that has
// to be woken first, and catching them awake saves the second wake-up of the round trip.
constexpr int64_t kPluginSpinNanos = 50 * 1000;
// How long instantiate waits for the server to load the library and open the module.
constexpr int64_t kStartBoundNanos = 10LL * 1000 * 1000 * 1000;
// How long cleanup lets the server close the module before killing it.
constexpr int64_t kQuitBoundNanos = 1000LL * 1000 * 1000;

enum class PortKind { None, AudioIn, AudioOut, Cv, Control, List };

struct PortMap {
  PortKind kind = PortKind::None;
  uint32_t pin = 0;
  uint32_t items = 0;         // List: number of items
  float defaultValue = 0.0f;  // Control and List: the value while no port is connected
};

struct BridgeConfig {
  std::string uri;
  std::string library;
  std::string server;
  std::vector<PortMap> ports;
};

std::string joinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// bridge.map, written beside the plug-in by `modhost lv2`: the files and what each port drives.
bool readConfig(const std::string& bundle, BridgeConfig* config, std::string* error) {
  std::ifstream file(joinPath(bundle, "bridge.map"));
  if (!file) {
    *error = "cannot read " + joinPath(bundle, "bridge.map");
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key) || key[0] == '#') continue;
    if (key == "uri") {
      words >> config->uri;
    } else if (key == "library") {
      words >> config->library;
      config->library = joinPath(bundle, config->library);
    } else if (key == "server") {
      words >> config->server;
      config->server = joinPath(bundle, config->server);
    } else if (key == "port") {
      uint32_t index = 0;
      std::string kind;
      PortMap port;
      if (!(words >> index >> kind >> port.pin) || index > 4 * lv2bridge::kMaxPins ||
          port.pin >= lv2bridge::kMaxPins) {
        *error = "bad line in bridge.map: " + line;
        return false;
      }
      if (kind == "audio_in") port.kind = PortKind::AudioIn;
      if (kind == "audio_out") port.kind = PortKind::AudioOut;
      if (kind == "cv") port.kind = PortKind::Cv;
      if (kind == "control") port.kind = PortKind::Control;
      if (kind == "list") {
        port.kind = PortKind::List;
        words >> port.items;
      }
      words >> port.defaultValue;
      if (config->ports.size() <= index) config->ports.resize(index + 1);
      config->ports[index] = port;
    }
  }
  if (config->library.empty() || config->server.empty()) {
    *error = "bridge.map names no library or no server";
    return false;
  }
  return true;
}

// What one module pin takes from the ports in each request.
struct PinFeed {
  uint32_t pin;
  PortKind kind;   // AudioIn, Control (with an optional CV port) or List
  uint32_t port;   // the audio, control or list port
  int32_t cvPort;  // -1: none
  uint32_t items;
  float defaultValue;
  // Whether the CV port has carried a signal since activate (see writeInputs).
  bool cvLive;
};

struct OutputFeed {
  uint32_t pin;
  uint32_t port;
};

enum class Health : uint32_t { Healthy, Late, Dead };

struct Bridge {
  BridgeConfig config;
  std::vector<float*> connections;
  std::vector<PinFeed> feeds;
  std::vector<OutputFeed> outputs;
  Region* region = nullptr;
  pid_t server = -1;
  int hostFd = -1;  // write end of the pipe whose end of file tells the server we are gone
  LV2_Log_Log* log = nullptr;
  LV2_URID errorType = 0;
  LV2_URID noteType = 0;
  double sampleRate = 48000.0;
  uint32_t blockLength = lv2bridge::kCapacity;
  int64_t boundNanos = kMinimumBoundNanos;
  uint32_t sequence = 0;
  Health health = Health::Healthy;
  uint64_t lateFrames = 0;
  // Set in run when a fault is first seen; the report is written from a point outside run when
  // the host offers a log, else with one write() to stderr at once.
  bool faultSeen = false;
  bool faultReported = false;
  bool showStats = false;
  char faultText[320] = {};
  size_t faultLength = 0;
};

void report(Bridge& bridge, bool error, const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (bridge.log != nullptr) {
    bridge.log->printf(bridge.log->handle, error ? bridge.errorType : bridge.noteType, "%s\n",
                       text);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
}

void reportPendingFault(Bridge& bridge) {
  if (!bridge.faultSeen || bridge.faultReported) return;
  bridge.faultReported = true;
  report(bridge, true, "%.*s", static_cast<int>(bridge.faultLength - 1), bridge.faultText);
}

// Called from run: remembers the fault, and writes it at once when no log was offered.
void noteFault(Bridge& bridge) {
  if (bridge.faultSeen) return;
  bridge.faultSeen = true;
  if (bridge.log == nullptr) {
    bridge.faultReported = true;
    ssize_t written = write(STDERR_FILENO, bridge.faultText, bridge.faultLength);
    (void)written;
  }
}

void stopServer(Bridge& bridge, bool ask) {
  if (bridge.server <= 0) return;
  int status = 0;
  pid_t done = waitpid(bridge.server, &status, WNOHANG);
  if (done == 0 && ask && bridge.region != nullptr) {
    lv2bridge::store(bridge.region->command, lv2bridge::kCommandQuit);
    lv2bridge::publish(bridge.region->request, ++bridge.sequence, bridge.region->serverWaiting);
    const int64_t until = lv2bridge::monotonicNanos() + kQuitBoundNanos;
    while (done == 0 && lv2bridge::monotonicNanos() < until) {
      const timespec pause{0, 1000 * 1000};
      nanosleep(&pause, nullptr);
      done = waitpid(bridge.server, &status, WNOHANG);
    }
  }
  if (done == 0) {
    kill(bridge.server, SIGKILL);
    while (waitpid(bridge.server, &status, 0) < 0 && errno == EINTR) {
    }
  }
  bridge.server = -1;
}

void destroy(Bridge* bridge) {
  // A server that left a request unanswered would not see the request to quit either.
  stopServer(*bridge, bridge->health == Health::Healthy);
  if (bridge->hostFd >= 0) close(bridge->hostFd);
  if (bridge->region != nullptr) munmap(bridge->region, sizeof(Region));
  delete bridge;
}

// Starts the server with the region as fd 3 and the host pipe as fd 4 and nothing else of ours;
// in a process group of its own, so a terminal's Ctrl-C reaches the host, which then frees us.
bool spawnServer(Bridge& bridge, int regionFd, std::string* error) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Above the target numbers, so dup2 always makes a fresh descriptor without close-on-exec.
  const int regionHigh = fcntl(regionFd, F_DUPFD_CLOEXEC, 10);
  const int pipeHigh = fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 10);
  close(pipeFds[0]);
  bridge.hostFd = pipeFds[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, regionHigh, 3);
  posix_spawn_file_actions_adddup2(&actions, pipeHigh, 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string three = "3", four = "4";
  char* argv[] = {bridge.config.server.data(), bridge.config.library.data(), three.data(),
                  four.data(), nullptr};
  const int failed = posix_spawn(&bridge.server, bridge.config.server.c_str(), &actions,
                                 &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(regionHigh);
  close(pipeHigh);
  if (failed != 0) {
    bridge.server = -1;
    *error = "cannot start " + bridge.config.server + ": " + std::strerror(failed);
    return false;
  }
  return true;
}

// Waits for the server to open the module; false with the reason when it cannot.
bool awaitServer(Bridge& bridge, std::string* error) {
  Region& region = *bridge.region;
  const int64_t until = lv2bridge::monotonicNanos() + kStartBoundNanos;
  while (true) {
    const uint32_t state = lv2bridge::loadFull(region.serverState);
    if (state == lv2bridge::kReady) return true;
    if (state == lv2bridge::kFailed) {
      region.message[lv2bridge::kMessageSize - 1] = '\0';
      *error = region.message;
      return false;
    }
    int status = 0;
    if (waitpid(bridge.server, &status, WNOHANG) == bridge.server) {
      bridge.server = -1;
      *error = WIFSIGNALED(status)
                   ? "the bridge server was killed by signal " + std::to_string(WTERMSIG(status))
                   : "the bridge server exited with status " + std::to_string(WEXITSTATUS(status)) +
                         " (a mismatched or unrunnable server?)";
      return false;
    }
    if (lv2bridge::monotonicNanos() > until) {
      *error = "the bridge server did not start within 10 s";
      return false;
    }
    lv2bridge::futexWait(&region.serverState, lv2bridge::kStarting, 10 * 1000 * 1000);
  }
}

void readFeatures(Bridge& bridge, const LV2_Feature* const* features) {
  LV2_URID_Map* map = nullptr;
  const LV2_Options_Option* options = nullptr;
  for (int k = 0; features != nullptr && features[k] != nullptr; ++k) {
    if (std::strcmp(features[k]->URI, LV2_URID__map) == 0) {
      map = static_cast<LV2_URID_Map*>(features[k]->data);
    } else if (std::strcmp(features[k]->URI, LV2_LOG__log) == 0) {
      bridge.log = static_cast<LV2_Log_Log*>(features[k]->data);
    } else if (std::strcmp(features[k]->URI, LV2_OPTIONS__options) == 0) {
      options = static_cast<const LV2_Options_Option*>(features[k]->data);
    }
  }
  if (map == nullptr) {
    // Without URIDs the log's message types cannot be named.
    bridge.log = nullptr;
    return;
  }
  bridge.errorType = map->map(map->handle, LV2_LOG__Error);
  bridge.noteType = map->map(map->handle, LV2_LOG__Note);
  if (options == nullptr) return;
  const LV2_URID maxBlock = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
  const LV2_URID nominalBlock = map->map(map->handle, LV2_BUF_SIZE__nominalBlockLength);
  const LV2_URID intType = map->map(map->handle, "http://lv2plug.in/ns/ext/atom#Int");
  uint32_t nominal = 0, maximum = 0;
  for (const LV2_Options_Option* option = options; option->key != 0; ++option) {
    if (option->type != intType || option->size != sizeof(int32_t)) continue;
    const int32_t value = *static_cast<const int32_t*>(option->value);
    if (value <= 0) continue;
    if (option->key == maxBlock) maximum = static_cast<uint32_t>(value);
    if (option->key == nominalBlock) nominal = static_cast<uint32_t>(value);
  }
  const uint32_t length = nominal != 0 ? nominal : maximum;
  if (length != 0) bridge.blockLength = std::min(length, lv2bridge::kCapacity);
}

void planFeeds(Bridge& bridge) {
  const std::vector<PortMap>& ports = bridge.config.ports;
  for (uint32_t index = 0; index < ports.size(); ++index) {
    const PortMap& port = ports[index];
    switch (port.kind) {
      case PortKind::AudioIn:
      case PortKind::Control:
      case PortKind::List: {
        PinFeed feed{port.pin, port.kind, index, -1, port.items, port.defaultValue, false};
        for (uint32_t other = 0; other < ports.size(); ++other) {
          if (ports[other].kind == PortKind::Cv && ports[other].pin == port.pin) {
            feed.cvPort = static_cast<int32_t>(other);
          }
        }
        bridge.feeds.push_back(feed);
        break;
      }
      case PortKind::AudioOut:
        bridge.outputs.push_back({port.pin, index});
        break;
      default:
        break;
    }
  }
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundlePath,
                       const LV2_Feature* const* features) {
  Bridge* bridge = new (std::nothrow) Bridge;
  if (bridge == nullptr) return nullptr;
  readFeatures(*bridge, features);
  bridge->sampleRate = rate;
  bridge->showStats = std::getenv("MODHOST_LV2_STATS") != nullptr;
  std::string error;
  if (!readConfig(bundlePath, &bridge->config, &error)) {
    report(*bridge, true, "modhost-lv2: %s", error.c_str());
    destroy(bridge);
    return nullptr;
  }
  bridge->connections.assign(bridge->config.ports.size(), nullptr);
  planFeeds(*bridge);
  const double blockNanos = 1e9 * bridge->blockLength / rate;
  bridge->boundNanos = std::max<int64_t>(kMinimumBoundNanos, std::llround(4.0 * blockNanos));
  // Written out now, so that run can report a fault with a single write().
  const int length = std::snprintf(
      bridge->faultText, sizeof bridge->faultText,
      "modhost-lv2: %s: the bridge server stopped answering within %d ms (crashed or hung); the "
      "output is silent from here on unless it answers again within a second\n",
      bridge->config.uri.c_str(), static_cast<int>(bridge->boundNanos / 1000000));
  bridge->faultLength =
      std::min<size_t>(static_cast<size_t>(std::max(length, 1)), sizeof bridge->faultText - 1);
  bridge->faultText[bridge->faultLength - 1] = '\n';

  const int regionFd = memfd_create("modhost-lv2-bridge", MFD_CLOEXEC);
  if (regionFd < 0 || ftruncate(regionFd, sizeof(Region)) != 0) {
    report(*bridge, true, "modhost-lv2: shared memory: %s", std::strerror(errno));
    if (regionFd >= 0) close(regionFd);
    destroy(bridge);
    return nullptr;
  }
  void* mapping = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, regionFd, 0);
  if (mapping == MAP_FAILED) {
    report(*bridge, true, "modhost-lv2: shared memory: %s", std::strerror(errno));
    close(regionFd);
    destroy(bridge);
    return nullptr;
  }
  bridge->region = static_cast<Region*>(mapping);
  Region& region = *bridge->region;
  region.magic = lv2bridge::kRegionMagic;
  region.layoutSize = sizeof(Region);
  region.sampleRate = static_cast<float>(rate);
  region.blockLength = bridge->blockLength;
  const bool spawned = spawnServer(*bridge, regionFd, &error);
  close(regionFd);
  if (!spawned || !awaitServer(*bridge, &error)) {
    report(*bridge, true, "modhost-lv2: %s: %s", bridge->config.uri.c_str(), error.c_str());
    destroy(bridge);
    return nullptr;
  }
  return bridge;
}

void connectPort(LV2_Handle instance, uint32_t port, void* data) {
  Bridge& bridge = *static_cast<Bridge*>(instance);
  if (port < bridge.connections.size()) bridge.connections[port] = static_cast<float*>(data);
}

void activate(LV2_Handle instance) {
  Bridge& bridge = *static_cast<Bridge*>(instance);
  for (PinFeed& feed : bridge.feeds) feed.cvLive = false;
  reportPendingFault(bridge);
}

// Zeroes the connected outputs from frame `from` up to, not including, frame `end`.
void silence(Bridge& bridge, uint32_t from, uint32_t end) {
  for (const OutputFeed& output : bridge.outputs) {
    if (float* out = bridge.connections[output.port]) {
      std::fill(out + from, out + end, 0.0f);
    }
  }
}

// Writes one request's inputs into the region.
void writeInputs(Bridge& bridge, uint32_t offset, uint32_t frames) {
  Region& region = *bridge.region;
  for (PinFeed& feed : bridge.feeds) {
    float* target = region.audio[feed.pin];
    const float* port = bridge.connections[feed.port];
    if (feed.kind == PortKind::AudioIn) {
      region.pinMode[feed.pin] = lv2bridge::kPinStream;
      if (port != nullptr) {
        std::memcpy(target, port + offset, frames * sizeof(float));
      } else {
        std::fill(target, target + frames, 0.0f);
      }
    } else if (feed.kind == PortKind::Control) {
      // Hosts connect optional CV ports all the same (lv2apply to a control value, jalv to a
      // JACK port that reads zeros while nothing is patched into it), so a CV port counts as
      // connected from the first non-zero sample it carries after activate, as a cable plugged
      // into a modular input would: until then the control drives the pin as a constant.
      const float* cv = feed.cvPort >= 0 ? bridge.connections[feed.cvPort] : nullptr;
      if (cv != nullptr && !feed.cvLive) {
        for (uint32_t k = 0; k < frames && !feed.cvLive; ++k) feed.cvLive = cv[offset + k] != 0.0f;
      }
      if (cv != nullptr && feed.cvLive) {
        region.pinMode[feed.pin] = lv2bridge::kPinStream;
        for (uint32_t k = 0; k < frames; ++k) {
          target[k] = host::sampleFromVolts(cv[offset + k]);
        }
      } else {
        region.pinMode[feed.pin] = lv2bridge::kPinConstant;
        region.value[feed.pin] = port != nullptr ? *port : feed.defaultValue;
      }
    } else {
      const float chosen = port != nullptr ? *port : feed.defaultValue;
      float item = std::isfinite(chosen) ? std::nearbyint(chosen) : 0.0f;
      item =
          std::min(std::max(item, 0.0f), static_cast<float>(feed.items > 0 ? feed.items - 1 : 0));
      region.pinMode[feed.pin] = lv2bridge::kPinItem;
      region.value[feed.pin] = item;
    }
  }
}

// Waits for the reply to request `sequence` within the bound; false when it did not come.
bool awaitReply(Bridge& bridge, uint32_t sequence) {
  Region& region = *bridge.region;
  const uint32_t cpu = lv2bridge::load(region.pluginCpu);
  if (cpu != lv2bridge::load(region.serverCpu) &&
      lv2bridge::spinWhileEqual(region.reply, sequence - 1, kPluginSpinNanos) &&
      lv2bridge::load(region.reply) == sequence) {
    return true;
  }
  const int64_t until = lv2bridge::monotonicNanos() + bridge.boundNanos;
  lv2bridge::storeFull(region.pluginWaiting, 1);
  uint32_t seen;
  while ((seen = lv2bridge::loadFull(region.reply)) != sequence) {
    const int64_t left = until - lv2bridge::monotonicNanos();
    if (left <= 0) break;
    lv2bridge::futexWait(&region.reply, seen, left);
  }
  lv2bridge::storeFull(region.pluginWaiting, 0);
  return lv2bridge::load(region.reply) == sequence;
}

void run(LV2_Handle instance, uint32_t sampleCount) {
  Bridge& bridge = *static_cast<Bridge*>(instance);
  Region& region = *bridge.region;
  uint32_t offset = 0;
  while (offset < sampleCount) {
    const uint32_t frames = std::min(sampleCount - offset, bridge.blockLength);
    if (bridge.health == Health::Late) {
      // The last request's reply may still come; until it does the region is the server's.
      if (lv2bridge::load(region.reply) == bridge.sequence) {
        bridge.health = Health::Healthy;
        bridge.lateFrames = 0;
      } else {
        bridge.lateFrames += sampleCount - offset;
        if (bridge.lateFrames > static_cast<uint64_t>(bridge.sampleRate)) {
          bridge.health = Health::Dead;
        }
      }
    }
    if (bridge.health != Health::Healthy) {
      silence(bridge, offset, sampleCount);
      return;
    }
    writeInputs(bridge, offset, frames);
    lv2bridge::store(region.frames, frames);
    lv2bridge::store(region.command, lv2bridge::kCommandProcess);
    lv2bridge::store(region.pluginCpu, lv2bridge::currentCpu());
    const uint32_t sequence = ++bridge.sequence;
    lv2bridge::publish(region.request, sequence, region.serverWaiting);
    if (!awaitReply(bridge, sequence)) {
      ++region.missedWaits;
      bridge.health = Health::Late;
      noteFault(bridge);
      silence(bridge, offset, sampleCount);
      return;
    }
    for (const OutputFeed& output : bridge.outputs) {
      if (float* out = bridge.connections[output.port]) {
        std::memcpy(out + offset, region.audio[output.pin], frames * sizeof(float));
      }
    }
    offset += frames;
  }
}

void deactivate(LV2_Handle instance) { reportPendingFault(*static_cast<Bridge*>(instance)); }

void cleanup(LV2_Handle instance) {
  Bridge& bridge = *static_cast<Bridge*>(instance);
  reportPendingFault(bridge);
  const uint32_t missed = bridge.region->missedWaits;
  if (missed != 0 || bridge.showStats) {
    report(bridge, missed != 0, "modhost-lv2: %s: %u missed waits, %u blocks processed, %u slept",
           bridge.config.uri.c_str(), missed, bridge.region->processedCalls,
           bridge.region->sleptCalls);
  }
  destroy(&bridge);
}

uint32_t lastProcessNanos(LV2_Handle instance) {
  const Bridge& bridge = *static_cast<const Bridge*>(instance);
  return lv2bridge::load(bridge.region->processNanos);
}

const lv2bridge::StatsInterface kStats = {lastProcessNanos};

const void* extensionData(const char* uri) {
  return std::strcmp(uri, lv2bridge::kStatsUri) == 0 ? &kStats : nullptr;
}

// Every bundle carries its own copy of this binary, so each copy reads its URI from the
// bridge.map beside it, found through the binary's own path.
LV2_Descriptor descriptor = {nullptr, instantiate, connectPort, activate,
                             run,     deactivate,  cleanup,     extensionData};
std::string descriptorUri;

void readOwnUri() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&readOwnUri), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  const std::string bundle = slash == std::string::npos ? "." : path.substr(0, slash);
  BridgeConfig config;
  std::string error;
  if (readConfig(bundle, &config, &error) && !config.uri.empty()) {
    descriptorUri = config.uri;
    descriptor.URI = descriptorUri.c_str();
  }
}

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  static const bool once = (readOwnUri(), true);
  (void)once;
  return index == 0 && descriptor.URI != nullptr ? &descriptor : nullptr;
}

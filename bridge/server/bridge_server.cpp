// The bridge server: one process per LV2 plug-in instance, running a 32-bit module library
// through the stand-in host exactly as `modhost render` drives it.
//
//   modhost_lv2_server LIB REGION_FD HOST_FD
//
// REGION_FD is the shared region (lv2/bridge_region.h), already sized by the plug-in; HOST_FD the
// read end of a pipe whose write end only the plug-in's process holds, so end of file means the
// host is gone. The server reports start-up in the region, then serves requests until the
// plug-in asks it to quit or the host disappears. A module that crashes takes only this process.
//
// The host's end is watched through the pipe rather than with a parent-death signal: that signal
// follows the thread that started the server, and hosts instantiate plug-ins on threads that
// end long before the plug-in does.
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bridge_futex.h"
#include "bridge_region.h"
#include "host_instance.h"
#include "module_library.h"
#include "volts.h"

namespace {

using lv2bridge::Region;

// 20 us of polling for the next request before sleeping: back-to-back requests (a host rendering
// offline, one block after another) are then taken without a futex sleep, while a live host's
// next block, a period away, costs the server only this much of each period.
constexpr int64_t kServerSpinNanos = 20 * 1000;
// How often a sleeping server looks whether its host still exists.
constexpr int64_t kHostCheckNanos = 100 * 1000 * 1000;

[[noreturn]] void failStart(Region& region, const std::string& reason) {
  std::snprintf(region.message, sizeof region.message, "%s", reason.c_str());
  lv2bridge::storeFull(region.serverState, lv2bridge::kFailed);
  lv2bridge::futexWake(&region.serverState);
  std::_Exit(3);
}

bool hostGone(int hostFd) {
  pollfd watch{hostFd, POLLIN, 0};
  if (poll(&watch, 1, 0) <= 0) return false;
  char byte;
  return (watch.revents & (POLLHUP | POLLERR)) != 0 || read(hostFd, &byte, 1) <= 0;
}

int32_t statusOf(uint32_t mode) {
  return mode == lv2bridge::kPinStream ? PinStatus::Streaming : PinStatus::Static;
}

class Server {
 public:
  Server(Region& region, host::HostInstance& instance) : region(region), instance(instance) {
    for (uint32_t n = 0; n < lv2bridge::kMaxPins; ++n) {
      appliedMode[n] = lv2bridge::kPinUnused;
      appliedValue[n] = 0.0f;
      held[n] = 0.0f;
    }
  }

  // One request: pins as `modhost render` sets them (every value, then one status per pin in pin
  // order, the first time; afterwards a changed value and its status event), then one call.
  void process(uint32_t frames) {
    const int32_t pins = instance.pinCount();
    if (!started) {
      for (int32_t n = 0; n < pins; ++n) apply(n, false);
      for (int32_t n = 0; n < pins; ++n) {
        if (appliedMode[n] != lv2bridge::kPinUnused) {
          instance.sendPinStatus(n, statusOf(appliedMode[n]));
        }
      }
      started = true;
    } else {
      for (int32_t n = 0; n < pins; ++n) apply(n, true);
    }
    for (int32_t n = 0; n < pins; ++n) {
      if (appliedMode[n] == lv2bridge::kPinStream) {
        std::memcpy(instance.buffer(n), region.audio[n], frames * sizeof(float));
      }
    }
    const int64_t start = lv2bridge::monotonicNanos();
    const bool called = instance.process(0, static_cast<int32_t>(frames));
    region.processNanos = static_cast<uint32_t>(lv2bridge::monotonicNanos() - start);
    ++(called ? region.processedCalls : region.sleptCalls);
    // The stand-in host logs every request; the counts are not needed here.
    instance.clearRequests();
    for (int32_t n = 0; n < pins; ++n) {
      const host::PinDescription* pin = instance.pinDescription(n);
      if (pin == nullptr || !pin->isAudioOutput()) continue;
      // A sleeping module's output holds the last value it wrote, as in `modhost render`.
      const float* samples = instance.buffer(n);
      if (called && frames > 0) held[n] = samples[frames - 1];
      for (uint32_t k = 0; k < frames; ++k) region.audio[n][k] = called ? samples[k] : held[n];
    }
  }

 private:
  // Takes pin n's mode and value from the region; a change is applied and, when `announce`, sent
  // as a status event. Returns nothing: the applied state is kept for the next comparison.
  void apply(int32_t n, bool announce) {
    const host::PinDescription* pin = instance.pinDescription(n);
    if (pin == nullptr || !pin->isSettable()) return;
    const uint32_t mode = lv2bridge::load(region.pinMode[n]);
    const float value = region.value[n];
    if (mode == lv2bridge::kPinUnused) return;
    const bool changed =
        mode != appliedMode[n] ||
        (mode != lv2bridge::kPinStream && std::memcmp(&value, &appliedValue[n], sizeof value) != 0);
    if (!changed && announce) return;
    if (mode == lv2bridge::kPinItem && pin->datatype == PinDatatype::List) {
      instance.setListValue(n, static_cast<int16_t>(value));
    } else if (mode == lv2bridge::kPinConstant && pin->datatype == PinDatatype::Audio) {
      instance.fill(n, host::sampleFromVolts(value));
    }
    appliedMode[n] = mode;
    appliedValue[n] = value;
    if (announce) instance.sendPinStatus(n, statusOf(mode));
  }

  Region& region;
  host::HostInstance& instance;
  bool started = false;
  uint32_t appliedMode[lv2bridge::kMaxPins];
  float appliedValue[lv2bridge::kMaxPins];
  float held[lv2bridge::kMaxPins];
};

// Waits for the plug-in's next request; false when the host has gone away meanwhile.
bool awaitRequest(Region& region, uint32_t seen, int hostFd) {
  const uint32_t cpu = lv2bridge::currentCpu();
  lv2bridge::store(region.serverCpu, cpu);
  if (cpu != lv2bridge::load(region.pluginCpu) &&
      lv2bridge::spinWhileEqual(region.request, seen, kServerSpinNanos)) {
    return true;
  }
  lv2bridge::storeFull(region.serverWaiting, 1);
  while (lv2bridge::loadFull(region.request) == seen) {
    lv2bridge::futexWait(&region.request, seen, kHostCheckNanos);
    if (lv2bridge::load(region.request) == seen && hostGone(hostFd)) return false;
  }
  lv2bridge::storeFull(region.serverWaiting, 0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LIB REGION_FD HOST_FD (started by the LV2 plug-in)\n", argv[0]);
    return 2;
  }
  const int regionFd = std::atoi(argv[2]);
  const int hostFd = std::atoi(argv[3]);
  // A crashing module should not leave core files wherever the host happens to run.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  void* mapping = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, regionFd, 0);
  if (mapping == MAP_FAILED) return 3;
  close(regionFd);
  Region& region = *static_cast<Region*>(mapping);
  if (region.magic != lv2bridge::kRegionMagic || region.layoutSize != sizeof(Region)) return 3;

  std::string error;
  std::unique_ptr<host::ModuleLibrary> library = host::ModuleLibrary::load(argv[1], &error);
  if (!library) failStart(region, error);
  const uint32_t blockLength = region.blockLength >= 1 && region.blockLength <= lv2bridge::kCapacity
                                   ? region.blockLength
                                   : lv2bridge::kCapacity;
  host::InstanceOptions options;
  options.bufferCapacity = static_cast<int32_t>(blockLength);
  options.logCapacity = 256;
  std::unique_ptr<host::HostInstance> instance =
      host::HostInstance::create(*library, options, &error);
  if (!instance) failStart(region, error);
  if (instance->pinCount() > static_cast<int32_t>(lv2bridge::kMaxPins)) {
    failStart(region, "the module has " + std::to_string(instance->pinCount()) +
                          " pins; the bridge carries at most " +
                          std::to_string(lv2bridge::kMaxPins));
  }
  instance->setSampleRate(region.sampleRate);
  instance->setBlockSize(static_cast<int32_t>(blockLength));
  instance->open();
  instance->clearRequests();
  region.pinCount = static_cast<uint32_t>(instance->pinCount());
  // Read before announcing readiness: the first request may follow at once.
  uint32_t seen = lv2bridge::load(region.request);
  lv2bridge::storeFull(region.serverState, lv2bridge::kReady);
  lv2bridge::futexWake(&region.serverState);

  Server server(region, *instance);
  while (awaitRequest(region, seen, hostFd)) {
    seen = lv2bridge::load(region.request);
    const uint32_t command = lv2bridge::load(region.command);
    if (command == lv2bridge::kCommandQuit) {
      instance->close();
      instance.reset();
      library.reset();
      lv2bridge::publish(region.reply, seen, region.pluginWaiting);
      return 0;
    }
    if (command == lv2bridge::kCommandProcess) {
      const uint32_t frames = lv2bridge::load(region.frames);
      server.process(frames <= blockLength ? frames : blockLength);
    }
    lv2bridge::publish(region.reply, seen, region.pluginWaiting);
  }
  // The host is gone: nobody reads the outputs any more.
  return 0;
}

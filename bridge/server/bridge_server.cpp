// The bridge server: one process per bridged plug-in instance, running a 32-bit module library
// through the stand-in host exactly as `modhost render` drives it.
//
//   modhost_lv2_server LIB REGION_FD HOST_FD
//
// REGION_FD is the shared region (bridge/region.h), already sized and sealed by the client;
// HOST_FD the read end of a pipe whose write end only the client's process holds, so end of file
// means the host is gone. The server reports start-up in the region, then serves requests until
// the client asks it to quit. A module that crashes takes only this process.
//
// A watchdog thread blocks on the host pipe whatever the module is doing (a module that hangs
// busy in its processing never lets the main thread look), and when the host is gone it ends
// everything in this process group: the server and whatever the module started. The host's end
// is watched through the pipe rather than with a parent-death signal: that signal follows the
// thread that started the server, and hosts instantiate plug-ins on threads that end long
// before the plug-in does. The same thread passes the module's standard error on to the host's,
// up to a cap, so a chatty module cannot flood the host's log.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bridge/channel.h"
#include "bridge/region.h"
#include "host/host_instance.h"
#include "host/module_library.h"
#include "host/volts.h"

namespace {

using bridge::Region;

// What a module may write to standard error over the server's life before the rest is dropped.
constexpr size_t kModuleOutputCap = 16 * 1024;

[[noreturn]] void failStart(Region& region, const std::string& reason) {
  std::snprintf(region.message, sizeof region.message, "%s", reason.c_str());
  bridge::storeFull(region.serverState, bridge::kFailed);
  bridge::futexWake(&region.serverState);
  std::_Exit(3);
}

// Kills every other process of this process group (what the module forked) and exits. Scans
// /proc because kill(0, ...) would take this process first, before it could finish the rest.
[[noreturn]] void endProcessGroup() {
  const pid_t self = getpid();
  const pid_t group = getpgrp();
  for (int round = 0; round < 8; ++round) {
    bool found = false;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) break;
    while (const dirent* entry = readdir(processes)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0 || pid == self) continue;
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // "pid (name) state ppid pgrp ...": the name may hold anything, so read after the last ')'.
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0, processGroup = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &parent, &processGroup) == 3 &&
          processGroup == group && state != 'Z') {
        kill(pid, SIGKILL);
        found = true;
      }
    }
    closedir(processes);
    if (!found) break;
  }
  std::_Exit(0);
}

// Set by the watchdog once the module's standard error reached end of file and all of it that
// the cap lets through has been passed on.
bool moduleOutputDrained = false;

// The watchdog: ends everything when the host pipe reaches end of file, and forwards what the
// module writes to standard error (read from `moduleOutput`) to `hostError`, up to the cap.
void watch(int hostFd, int moduleOutput, int hostError) {
  pollfd watched[2] = {{hostFd, POLLIN, 0}, {moduleOutput, POLLIN, 0}};
  size_t forwarded = 0;
  char chunk[4096];
  while (true) {
    if (poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents != 0 && read(hostFd, chunk, 1) <= 0) endProcessGroup();
    if (watched[1].revents == 0) continue;
    const ssize_t got = read(moduleOutput, chunk, sizeof chunk);
    if (got <= 0) {
      watched[1].fd = -1;
      __atomic_store_n(&moduleOutputDrained, true, __ATOMIC_RELEASE);
      continue;
    }
    if (forwarded >= kModuleOutputCap) continue;
    const size_t room = kModuleOutputCap - forwarded;
    const size_t passed = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
    forwarded += passed;
    if (write(hostError, chunk, passed) < 0) continue;
    if (forwarded == kModuleOutputCap) {
      static const char kDropped[] =
          "\nmodhost-lv2 server: the module's further output on stderr is dropped\n";
      if (write(hostError, kDropped, sizeof kDropped - 1) < 0) continue;
    }
  }
}

// A library that needs a part of the i386 runtime this machine lacks fails to load with the
// loader's words for a missing file; say what is missing and how to get it.
std::string withRuntimeHint(const std::string& error) {
  for (const char* runtime : {"libstdc++.so.6", "libgcc_s.so.1", "libm.so.6"}) {
    if (error.find(std::string(runtime) + ": cannot open shared object file") !=
        std::string::npos) {
      return "the i386 runtime is not installed: " + error +
             " (install libc6:i386 and libstdc++6:i386)";
    }
  }
  return error;
}

int32_t statusOf(uint32_t mode) {
  return mode == bridge::kPinStream ? PinStatus::Streaming : PinStatus::Static;
}

// One module instance, opened and wired as the region asks, and its pins' applied state.
class Server {
 public:
  Server(Region& region, std::unique_ptr<host::HostInstance> instance)
      : region(region), instance(std::move(instance)) {
    for (uint32_t n = 0; n < bridge::kMaxPins; ++n) {
      appliedMode[n] = bridge::kPinUnused;
      appliedValue[n] = 0.0f;
      held[n] = 0.0f;
    }
  }
  ~Server() { instance->close(); }

  // One request: pins as `modhost render` sets them (every value, then one status per pin in pin
  // order, the first time; afterwards a changed value and its status event), then one call.
  void process(uint32_t frames) {
    const int32_t pins = instance->pinCount();
    if (!started) {
      for (int32_t n = 0; n < pins; ++n) apply(n, false);
      for (int32_t n = 0; n < pins; ++n) {
        if (appliedMode[n] != bridge::kPinUnused) {
          instance->sendPinStatus(n, statusOf(appliedMode[n]));
        }
      }
      started = true;
    } else {
      for (int32_t n = 0; n < pins; ++n) apply(n, true);
    }
    for (int32_t n = 0; n < pins; ++n) {
      if (appliedMode[n] == bridge::kPinStream) {
        std::memcpy(instance->buffer(n), region.audio[n], frames * sizeof(float));
      }
    }
    const int64_t start = bridge::monotonicNanos();
    const bool called = instance->process(0, static_cast<int32_t>(frames));
    region.processNanos = static_cast<uint32_t>(bridge::monotonicNanos() - start);
    ++(called ? region.processedCalls : region.sleptCalls);
    // The stand-in host logs every request; the counts are not needed here.
    instance->clearRequests();
    for (int32_t n = 0; n < pins; ++n) {
      const host::PinDescription* pin = instance->pinDescription(n);
      if (pin == nullptr || !pin->isAudioOutput()) continue;
      // A sleeping module's output holds the last value it wrote, as in `modhost render`.
      const float* samples = instance->buffer(n);
      if (called && frames > 0) held[n] = samples[frames - 1];
      for (uint32_t k = 0; k < frames; ++k) region.audio[n][k] = called ? samples[k] : held[n];
    }
  }

 private:
  // Takes pin n's mode and value from the region; a change is applied and, when `announce`, sent
  // as a status event. The applied state is kept for the next comparison.
  void apply(int32_t n, bool announce) {
    const host::PinDescription* pin = instance->pinDescription(n);
    if (pin == nullptr || !pin->isSettable()) return;
    const uint32_t mode = region.pinMode[n];
    const float value = region.value[n];
    if (mode == bridge::kPinUnused) return;
    const bool changed =
        mode != appliedMode[n] ||
        (mode != bridge::kPinStream && std::memcmp(&value, &appliedValue[n], sizeof value) != 0);
    if (!changed && announce) return;
    if (mode == bridge::kPinItem && pin->datatype == PinDatatype::List) {
      instance->setListValue(n, static_cast<int16_t>(value));
    } else if (mode == bridge::kPinConstant && pin->datatype == PinDatatype::Audio) {
      instance->fill(n, host::sampleFromVolts(value));
    }
    appliedMode[n] = mode;
    appliedValue[n] = value;
    if (announce) instance->sendPinStatus(n, statusOf(mode));
  }

  Region& region;
  std::unique_ptr<host::HostInstance> instance;
  bool started = false;
  uint32_t appliedMode[bridge::kMaxPins];
  float appliedValue[bridge::kMaxPins];
  float held[bridge::kMaxPins];
};

// A fresh instance of the library's module, opened with the region's rate and block length.
std::unique_ptr<Server> openModule(Region& region, host::ModuleLibrary& library,
                                   uint32_t blockLength, std::string* error) {
  host::InstanceOptions options;
  options.bufferCapacity = static_cast<int32_t>(blockLength);
  options.logCapacity = 256;
  std::unique_ptr<host::HostInstance> instance =
      host::HostInstance::create(library, options, error);
  if (!instance) return nullptr;
  if (instance->pinCount() > static_cast<int32_t>(bridge::kMaxPins)) {
    *error = "the module has " + std::to_string(instance->pinCount()) +
             " pins; the bridge carries at most " + std::to_string(bridge::kMaxPins);
    return nullptr;
  }
  instance->setSampleRate(region.sampleRate);
  instance->setBlockSize(static_cast<int32_t>(blockLength));
  instance->open();
  instance->clearRequests();
  region.pinCount = static_cast<uint32_t>(instance->pinCount());
  return std::unique_ptr<Server>(new Server(region, std::move(instance)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LIB REGION_FD HOST_FD (started by the LV2 plug-in)\n", argv[0]);
    return 2;
  }
  const int regionFd = std::atoi(argv[2]);
  const int hostFd = std::atoi(argv[3]);
  // Whatever the module runs gains no privileges (no set-user-ID programs), and a crashing module
  // leaves no core files wherever the host happens to run.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  // A host whose standard error is a pipe it has closed must not take the server with it.
  signal(SIGPIPE, SIG_IGN);

  void* mapping = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, regionFd, 0);
  if (mapping == MAP_FAILED) return 3;
  close(regionFd);
  Region& region = *static_cast<Region*>(mapping);
  if (region.magic != bridge::kRegionMagic || region.layoutSize != sizeof(Region)) return 3;

  // The module's standard error goes through the watchdog's cap.
  int moduleOutput[2];
  const int hostError = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  if (hostError < 0 || pipe2(moduleOutput, O_CLOEXEC) != 0 ||
      dup2(moduleOutput[1], STDERR_FILENO) < 0) {
    failStart(region, "cannot set up the module's standard error");
  }
  close(moduleOutput[1]);
  std::thread(watch, hostFd, moduleOutput[0], hostError).detach();

  std::string error;
  std::unique_ptr<host::ModuleLibrary> library = host::ModuleLibrary::load(argv[1], &error);
  if (!library) failStart(region, withRuntimeHint(error));
  const uint32_t blockLength = region.blockLength >= 1 && region.blockLength <= bridge::kCapacity
                                   ? region.blockLength
                                   : bridge::kCapacity;
  std::unique_ptr<Server> server = openModule(region, *library, blockLength, &error);
  if (!server) failStart(region, error);
  bridge::Channel channel(region, bridge::Channel::End::Server);
  // Read before announcing readiness: the first request may follow at once.
  uint32_t seen = channel.lastArrived();
  bridge::storeFull(region.serverState, bridge::kReady);
  bridge::futexWake(&region.serverState);

  const bridge::AwaitBounds idle{bridge::kServerSpinNanos, -1, 1000LL * 1000 * 1000};
  while (true) {
    const uint32_t request = seen + 1;
    channel.await(request, idle, [] { return true; });
    seen = request;
    const uint32_t command = region.command;
    if (command == bridge::kCommandQuit) {
      server.reset();
      library.reset();
      // What the module wrote to standard error reaches the host before the server goes: the
      // watchdog passes it on until end of file (bounded: something the module started may keep
      // the pipe open).
      close(STDERR_FILENO);
      for (int k = 0; k < 100 && !__atomic_load_n(&moduleOutputDrained, __ATOMIC_ACQUIRE); ++k) {
        usleep(1000);
      }
      channel.post(request);
      return 0;
    }
    if (command == bridge::kCommandReset) {
      server.reset();
      server = openModule(region, *library, blockLength, &error);
      if (!server) std::_Exit(4);
    }
    const uint32_t frames = region.frames;
    if ((command == bridge::kCommandProcess || command == bridge::kCommandReset) && frames > 0) {
      server->process(frames <= blockLength ? frames : blockLength);
    }
    channel.post(request);
  }
}

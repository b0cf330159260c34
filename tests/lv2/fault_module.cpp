// "test:Fault": a pass-through module that misbehaves, built once per fault for the bridge's
// tests. LV2_FAULT names the fault; processing faults start once kFaultFrame samples have
// passed, the others where their name says.
//   crash      dies of an illegal instruction
//   hang       sleeps for ever
//   busy       spins for ever
//   slow       takes 150 ms per call, passing its input on
//   late_once  takes 150 ms once, then passes its input on in time again
//   exit       calls exit(0)
//   fork       starts a child that sleeps for ever (once), passing its input on
//   allocate   allocates and touches memory without end
//   print      writes to stdout and stderr at every call, and says whether it sees
//              MODHOST_TEST_SECRET in its environment
//   truncate   tries to shrink the memory it shares with its host to nothing (once)
//   open_hang  never returns from open
//   make_crash dies in makeModule
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/module_base.h"

#define FAULT_IS(name) (std::strcmp(LV2_FAULT, name) == 0)

namespace {

constexpr int64_t kFaultFrame = 4800;

// Finds the shared region among this process's mappings and tries to truncate it through
// /proc/self/map_files, the way a hostile module would reach a descriptor the server closed.
void truncateSharedRegion() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::strstr(line, "memfd:modhost") == nullptr) continue;
    char range[64] = {};
    std::sscanf(line, "%63s", range);
    const std::string path = std::string("/proc/self/map_files/") + range;
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) {
      std::fprintf(stderr, "truncate: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
      continue;
    }
    if (ftruncate(fd, 0) == 0) {
      std::fprintf(stderr, "truncate: done\n");
    } else {
      std::fprintf(stderr, "truncate: refused: %s\n", std::strerror(errno));
    }
    close(fd);
  }
  std::fclose(maps);
}

class FaultModule final : public ModuleBase {
 public:
  using ModuleBase::ModuleBase;

  void open() noexcept override {
    ModuleBase::open();
    if (FAULT_IS("open_hang")) {
      for (;;) pause();
    }
    setProcessFunction(process);
  }

  bool getPinProperties(int32_t index, PinProperties* properties) noexcept override;

  static void process(void* object, int32_t startOffset, int32_t sampleCount) noexcept {
    auto& m = *static_cast<FaultModule*>(object);
    if (m.input == nullptr || m.output == nullptr || sampleCount <= 0) return;
    if (m.frames + sampleCount > kFaultFrame) m.fail();
    for (int32_t k = 0; k < sampleCount; ++k) m.output[startOffset + k] = m.input[startOffset + k];
    m.frames += sampleCount;
  }

  void fail() noexcept {
    if (FAULT_IS("crash")) __builtin_trap();
    if (FAULT_IS("hang")) {
      for (;;) sleep(1);
    }
    if (FAULT_IS("busy")) {
      for (volatile uint32_t spin = 0;; spin = spin + 1) {
      }
    }
    if (FAULT_IS("slow") || (FAULT_IS("late_once") && !faulted)) usleep(150 * 1000);
    if (FAULT_IS("exit")) std::exit(0);
    if (FAULT_IS("fork") && !faulted) {
      if (fork() == 0) {
        for (;;) pause();
      }
    }
    if (FAULT_IS("allocate")) {
      for (;;) {
        void* block = std::malloc(1 << 20);
        if (block != nullptr) std::memset(block, 1, 1 << 20);
      }
    }
    if (FAULT_IS("print")) {
      const char* secret = std::getenv("MODHOST_TEST_SECRET");
      std::printf("fault module on stdout\n");
      std::fflush(stdout);
      std::fprintf(stderr, "fault module on stderr, secret %s\n",
                   secret != nullptr ? secret : "unseen");
    }
    if (FAULT_IS("truncate") && !faulted) truncateSharedRegion();
    faulted = true;
  }

  float* input = nullptr;
  float* output = nullptr;
  int64_t frames = 0;
  bool faulted = false;
};

const PinSpec<FaultModule> kPins[] = {
    {"In", PinDirection::In, PinDatatype::Audio, "0", nullptr, 0,
     [](FaultModule& m) -> void* { return &m.input; }},
    {"Out", PinDirection::Out, PinDatatype::Audio, nullptr, nullptr, 0,
     [](FaultModule& m) -> void* { return &m.output; }},
};

bool FaultModule::getPinProperties(int32_t index, PinProperties* properties) noexcept {
  return describePin(kPins, *this, index, properties);
}

}  // namespace

const uint32_t library::kMagic = 0xFA017000;
bool library::describeModule(ModuleProperties* properties) noexcept {
  static const std::string identifier = std::string("test:Fault_") + LV2_FAULT;
  properties->identifier = identifier.c_str();
  properties->displayName = "Fault";
  properties->aboutText = "Fault\nA module that misbehaves, for testing hosts";
  return true;
}
ModuleBase* library::createModule(HostCallback hostCallback, int32_t hostValue) noexcept {
  if (FAULT_IS("make_crash")) __builtin_trap();
  return createModuleOf<FaultModule>(hostCallback, hostValue);
}

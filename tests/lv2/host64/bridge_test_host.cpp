// A small LV2 host for the bridge's tests: loads one bridged bundle's plug-in binary directly,
// runs it the way a live host or an offline one would, and prints what a host would see, as
// `key value` lines: how long instantiate and the longest run call took, whether its buffers
// ever held a non-finite sample, the processes and descriptors it was left with, and the log.
//
//   bridge_test_host BUNDLE_DIR [options]
//     --plugin URI        which of the bundle's plug-ins (the first)
//     --frames N          frames per run call (64)
//     --blocks N          run calls (200)
//     --paced             one call per block duration, as a live host; else back to back
//     --input KIND        sine (default), zeros, or nan-sine: 8 NaN samples, then the sine
//     --control I=V       control port I holds V
//     --cycle-at N        deactivate and activate before call N; the input is zeros from there
//     --input-after-cycle KIND  the input from the cycle on (zeros)
//     --ignore-sigchld    run with SIGCHLD ignored, as some hosts do
//     --worker            offer the worker feature (its work runs between two run calls)
//     --no-log            offer no log: reports go to standard error
//     --fifo PRIORITY     run under SCHED_FIFO at PRIORITY, as a real-time host's audio thread
//     --kill-server-at N  kill the server (SIGKILL) before call N, as an outside fault would
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bridge/bundle_map.h"
#include "lv2/core/lv2.h"
#include "lv2/host/host_features.h"
#include "lv2/host/plugin_binary.h"
#include "lv2/worker/worker.h"

namespace {

int64_t nanosNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The processes this one's threads started that still run (a zombie, ended and waiting to be
// reaped, does not count; `withZombies` counts it too).
int childProcesses(bool withZombies = false) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
    int pid;
    while (children >> pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');
      const bool zombie = close != std::string::npos && close + 2 < text.size() &&
                          (text[close + 2] == 'Z' || text[close + 2] == 'X');
      count += withZombies || !zombie ? 1 : 0;
    }
  }
  closedir(tasks);
  return count;
}

std::vector<int> childPids() {
  std::vector<int> pids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
    int pid;
    while (children >> pid) pids.push_back(pid);
  }
  closedir(tasks);
  return pids;
}

int openDescriptors() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(fds);
  return count - 1;  // the one opendir holds
}

int sharedMappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) count += line.find("modhost-bridge") != std::string::npos;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUNDLE_DIR [options]\n", argv[0]);
    return 2;
  }
  const std::string bundle = argv[1];
  uint32_t frames = 64, blocks = 200;
  int64_t cycleAt = -1, killServerAt = -1;
  int fifoPriority = 0;
  bool paced = false, worker = false, withLog = true;
  std::string input = "sine", inputAfterCycle = "zeros", pluginUri;
  std::map<uint32_t, float> controls;
  for (int k = 2; k < argc; ++k) {
    const std::string option = argv[k];
    // Options with a value take the next word.
    const bool valued = k + 1 < argc;
    const std::string value = valued ? argv[k + 1] : "";
    if (option == "--paced") {
      paced = true;
    } else if (option == "--ignore-sigchld") {
      signal(SIGCHLD, SIG_IGN);
    } else if (option == "--worker") {
      worker = true;
    } else if (option == "--no-log") {
      withLog = false;
    } else if (valued && option == "--frames") {
      frames = static_cast<uint32_t>(std::stoul(value)), ++k;
    } else if (valued && option == "--blocks") {
      blocks = static_cast<uint32_t>(std::stoul(value)), ++k;
    } else if (valued && option == "--input") {
      input = value, ++k;
    } else if (valued && option == "--input-after-cycle") {
      inputAfterCycle = value, ++k;
    } else if (valued && option == "--cycle-at") {
      cycleAt = std::stoll(value), ++k;
    } else if (valued && option == "--kill-server-at") {
      killServerAt = std::stoll(value), ++k;
    } else if (valued && option == "--plugin") {
      pluginUri = value, ++k;
    } else if (valued && option == "--fifo") {
      fifoPriority = std::stoi(value), ++k;
    } else if (valued && option == "--control" && value.find('=') != std::string::npos) {
      controls[static_cast<uint32_t>(std::stoul(value))] =
          std::stof(value.substr(value.find('=') + 1));
      ++k;
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  const double rate = 48000.0;
  const int descriptorsBefore = openDescriptors();
  if (fifoPriority > 0) {
    sched_param parameters{};
    parameters.sched_priority = fifoPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) != 0) {
      std::printf("fifo refused\n");
      return 3;
    }
  }

  std::string error;
  const lv2host::PluginBinary plugin =
      lv2host::openPluginBinary(bundle + "/modhost_lv2_bridge.so", pluginUri, &error);
  if (plugin.descriptor == nullptr) {
    std::printf("error %s\n", error.c_str());
    return 1;
  }
  void* binary = plugin.library;
  const LV2_Descriptor* descriptor = plugin.descriptor;
  bridge::BundleMap bundleMap;
  if (!bridge::readBundleMap(bundle, &bundleMap, &error)) {
    std::printf("error %s\n", error.c_str());
    return 1;
  }
  const bridge::PluginMap& map = *bundleMap.plugin(descriptor->URI);

  lv2host::UridMap urids;
  lv2host::Log log(stdout, "log ");
  lv2host::Worker workQueue;
  std::vector<const LV2_Feature*> features = {urids.mapFeature()};
  if (withLog) features.push_back(log.feature());
  if (worker) features.push_back(workQueue.feature());
  features.push_back(nullptr);

  const int64_t instantiateStart = nanosNow();
  LV2_Handle instance = descriptor->instantiate(descriptor, rate, bundle.c_str(), features.data());
  std::printf("instantiate_ms %.1f\n", (nanosNow() - instantiateStart) / 1e6);
  if (instance == nullptr) {
    std::printf("instantiate failed\n");
    std::printf("children_left %d\n", childProcesses());
    dlclose(binary);
    return 1;
  }
  workQueue.attach(instance, static_cast<const LV2_Worker_Interface*>(
                                 descriptor->extension_data(LV2_WORKER__interface)));

  std::vector<std::vector<float>> buffers(map.ports.size(), std::vector<float>(frames, 0.0f));
  std::vector<float> values(map.ports.size(), 0.0f);
  std::vector<uint32_t> outputs;
  uint32_t audioIn = 0;
  bool hasAudioIn = false;
  for (uint32_t p = 0; p < map.ports.size(); ++p) {
    const bridge::PortKind kind = map.ports[p].kind;
    if (kind == bridge::PortKind::Control || kind == bridge::PortKind::List) {
      values[p] = controls.count(p) != 0 ? controls[p] : map.ports[p].defaultValue;
      descriptor->connect_port(instance, p, &values[p]);
    } else if (kind != bridge::PortKind::None) {
      descriptor->connect_port(instance, p, buffers[p].data());
    }
    if (kind == bridge::PortKind::AudioOut) outputs.push_back(p);
    if (kind == bridge::PortKind::AudioIn) audioIn = p, hasAudioIn = true;
  }
  descriptor->activate(instance);

  const int64_t periodNanos = static_cast<int64_t>(1e9 * frames / rate);
  double longestRun = 0.0;
  uint64_t nonFinite = 0, frame = 0;
  double peakLast = 0.0, peakAfterCycle = -1.0;
  int64_t next = nanosNow();
  const int64_t runStart = next;
  for (uint32_t block = 0; block < blocks; ++block) {
    if (killServerAt >= 0 && block == static_cast<uint64_t>(killServerAt)) {
      for (const int pid : childPids()) kill(pid, SIGKILL);
    }
    if (cycleAt >= 0 && block == static_cast<uint64_t>(cycleAt)) {
      descriptor->deactivate(instance);
      descriptor->activate(instance);
      input = inputAfterCycle;
    }
    if (hasAudioIn) {
      for (uint32_t k = 0; k < frames; ++k, ++frame) {
        const float sine = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 441.0 * frame / rate));
        buffers[audioIn][k] = input == "zeros"                   ? 0.0f
                              : input == "nan-sine" && frame < 8 ? NAN
                                                                 : sine;
      }
    }
    if (paced) {
      next += periodNanos;
      const timespec until{static_cast<time_t>(next / 1000000000),
                           static_cast<long>(next % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
    const int64_t start = nanosNow();
    descriptor->run(instance, frames);
    longestRun = std::max(longestRun, (nanosNow() - start) / 1e3);
    if (workQueue.pending()) workQueue.runPending();
    double peak = 0.0;
    for (const uint32_t p : outputs) {
      for (const float sample : buffers[p]) {
        if (!std::isfinite(sample))
          ++nonFinite;
        else
          peak = std::max(peak, std::fabs(static_cast<double>(sample)));
      }
    }
    peakLast = peak;
    if (cycleAt >= 0 && block == static_cast<uint64_t>(cycleAt)) peakAfterCycle = peak;
  }
  std::printf("run_seconds %.3f\n", (nanosNow() - runStart) / 1e9);
  for (const int pid : childPids()) std::printf("server_policy %d\n", sched_getscheduler(pid));
  std::printf("longest_run_us %.1f\n", longestRun);
  std::printf("nonfinite_out %llu\n", static_cast<unsigned long long>(nonFinite));
  std::printf("peak_last_block %g\n", peakLast);
  if (cycleAt >= 0) std::printf("peak_first_block_after_cycle %g\n", peakAfterCycle);
  std::fflush(stdout);
  descriptor->deactivate(instance);
  std::printf("children_before_cleanup %d\n", childProcesses());
  std::fflush(stdout);
  descriptor->cleanup(instance);
  std::printf("children_left %d\n", childProcesses(true));
  std::printf("descriptors_left %d\n", openDescriptors() - descriptorsBefore);
  std::printf("shared_mappings_left %d\n", sharedMappings());
  dlclose(binary);
  return 0;
}

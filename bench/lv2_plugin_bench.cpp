// The processing cost of LV2 plug-ins as a host sees it: each plug-in is found through lilv (in
// LV2_PATH, else lilv's default folders), instantiated at 48 kHz with the block length announced,
// its audio inputs fed a signal that never falls silent (CV inputs hold 0 unless set), and its
// run() timed call by call with the monotonic clock (the clock's own cost, measured at the
// start, taken off every call).
//
//   lv2_plugin_bench --plugin URI[,SYMBOL=VALUE...] [--plugin ...] [--set SYMBOL=VALUE]...
//                    [--blocks 64,256,1024] [--rounds N] [--input noise|sweep] [--level PEAK]
//   lv2_plugin_bench --plugin ... --instances N [--frames 64] [--seconds 10] [--fifo PRIORITY]
//   lv2_plugin_bench --plugin ... --max-instances [--over-budget 0.001] ...
//
// A VALUE is a number or the label of one of the port's scale points ("filter_type=HP").
// `--set` applies to every plug-in named that has the port; a symbol that no plug-in it is meant
// for has is refused, as is a URI that lilv does not find.
//
// Side by side (the default): every plug-in at every block length, each its own instance (a host
// announcing 64 frames runs 64), in rounds. A round runs every case for --round-frames frames,
// starting one case further on each round, so that whatever else the machine does falls on
// every case alike. One row per plug-in and block length: ns per sample of the median call and
// of the 99th percentile, and the output's peak in the last call (0 would mean the plug-in was
// not processing a signal).
//
// Instances (--instances N): N instances of one plug-in, all run once a period in this one
// thread, each period starting on the clock (--frames at 48 kHz: 1.333 ms for 64), as a live
// host's audio thread does. Prints how long the periods' work took against the period, how many
// took longer than a period, and the processor share (of one core) of this process and the
// processes it started: a bridged plug-in's servers work in processes of their own.
// --max-instances searches for the most instances whose periods keep within the period (more
// than --over-budget of the periods over it fails a count), doubling and then halving the gap.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lilv/lilv.h"
#include "lv2/atom/atom.h"
#include "lv2/buf-size/buf-size.h"
#include "lv2/core/lv2.h"
#include "lv2/host/host_features.h"
#include "lv2/worker/worker.h"

namespace {

int64_t nanosNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepUntil(int64_t nanos) {
  const timespec until{static_cast<time_t>(nanos / 1000000000),
                       static_cast<long>(nanos % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// What a call costs the clock itself: the median gap between two readings in a row.
int64_t clockCost() {
  std::vector<int64_t> gaps(20001);
  for (int64_t& gap : gaps) {
    const int64_t first = nanosNow();
    gap = nanosNow() - first;
  }
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return gaps[gaps.size() / 2];
}

template <class T>
T percentile(std::vector<T> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[at];
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "lv2_plugin_bench: %s\n", why.c_str());
  std::exit(1);
}

// The input every audio port reads: noise (uniform, the same on every run) or an exponential sine
// sweep from 20 Hz to 20 kHz, at `level` peak, long enough (2.7 s at 48 kHz) that no block
// length meets the same stretch twice in a row.
class Signal {
 public:
  static constexpr size_t kLength = size_t{1} << 17;

  Signal(const std::string& kind, float level, double rate) : samples(kLength) {
    if (kind == "noise") {
      std::mt19937 random(20240607);
      std::uniform_real_distribution<float> uniform(-level, level);
      for (float& sample : samples) sample = uniform(random);
    } else {
      const double from = 20.0, to = 20000.0, seconds = kLength / rate;
      const double growth = std::log(to / from);
      for (size_t k = 0; k < kLength; ++k) {
        const double t = k / rate;
        const double phase =
            2.0 * M_PI * from * seconds / growth * (std::exp(t / seconds * growth) - 1.0);
        samples[k] = static_cast<float>(level * std::sin(phase));
      }
    }
  }

  // The next `frames` samples from `*position`, which moves on (back to the start at the end).
  const float* next(size_t* position, uint32_t frames) const {
    if (*position + frames > kLength) *position = 0;
    const float* at = samples.data() + *position;
    *position += frames;
    return at;
  }

 private:
  std::vector<float> samples;
};

enum class PortKind {
  ControlIn,
  ControlOut,
  AudioIn,
  AudioOut,
  CvIn,
  CvOut,
  AtomIn,
  AtomOut,
  Other
};

struct PortInfo {
  uint32_t index = 0;
  std::string symbol;
  PortKind kind = PortKind::Other;
  bool optional = false;
  float defaultValue = 0.0f;
  std::vector<std::pair<std::string, float>> scalePoints;
};

// lilv makes a file URI of every folder of LV2_PATH as written, and a relative folder gives URIs
// it cannot use (the plug-ins found there come without their ports); so every folder is made
// absolute first.
void makeLv2PathAbsolute() {
  const char* path = std::getenv("LV2_PATH");
  if (path == nullptr) return;
  std::string absolute, folders = path;
  for (size_t start = 0; start <= folders.size();) {
    const size_t colon = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, colon - start);
    if (!folder.empty()) {
      absolute += (absolute.empty() ? "" : ":") + std::filesystem::absolute(folder).string();
    }
    start = colon + 1;
  }
  setenv("LV2_PATH", absolute.c_str(), 1);
}

// lilv's world and the URIs the benchmark asks it about.
class World {
 public:
  World() : world(lilv_world_new()) {
    lilv_world_load_all(world);
    for (const char* uri :
         {LV2_CORE__InputPort, LV2_CORE__OutputPort, LV2_CORE__ControlPort, LV2_CORE__AudioPort,
          LV2_CORE__CVPort, LV2_ATOM__AtomPort, LV2_CORE__connectionOptional}) {
      nodes.push_back(lilv_new_uri(world, uri));
    }
  }
  ~World() {
    for (LilvNode* node : nodes) lilv_node_free(node);
    lilv_world_free(world);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const LilvPlugin* plugin(const std::string& uri) const {
    LilvNode* node = lilv_new_uri(world, uri.c_str());
    const LilvPlugin* found = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node);
    lilv_node_free(node);
    return found;
  }

  std::vector<PortInfo> ports(const LilvPlugin* plugin) const {
    std::vector<PortInfo> infos;
    for (uint32_t p = 0; p < lilv_plugin_get_num_ports(plugin); ++p) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
      PortInfo info;
      info.index = p;
      const LilvNode* symbol = lilv_port_get_symbol(plugin, port);
      if (symbol == nullptr) fail("port " + std::to_string(p) + " of a plug-in has no symbol");
      info.symbol = lilv_node_as_string(symbol);
      const bool input = lilv_port_is_a(plugin, port, nodes[0]);
      if (lilv_port_is_a(plugin, port, nodes[2])) {
        info.kind = input ? PortKind::ControlIn : PortKind::ControlOut;
      } else if (lilv_port_is_a(plugin, port, nodes[3])) {
        info.kind = input ? PortKind::AudioIn : PortKind::AudioOut;
      } else if (lilv_port_is_a(plugin, port, nodes[4])) {
        info.kind = input ? PortKind::CvIn : PortKind::CvOut;
      } else if (lilv_port_is_a(plugin, port, nodes[5])) {
        info.kind = input ? PortKind::AtomIn : PortKind::AtomOut;
      }
      info.optional = lilv_port_has_property(plugin, port, nodes[6]);
      LilvNode *defaultNode, *minimum, *maximum;
      lilv_port_get_range(plugin, port, &defaultNode, &minimum, &maximum);
      info.defaultValue = defaultNode != nullptr ? lilv_node_as_float(defaultNode)
                          : minimum != nullptr   ? lilv_node_as_float(minimum)
                                                 : 0.0f;
      for (LilvNode* node : {defaultNode, minimum, maximum}) lilv_node_free(node);
      LilvScalePoints* points = lilv_port_get_scale_points(plugin, port);
      LILV_FOREACH(scale_points, k, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, k);
        info.scalePoints.emplace_back(lilv_node_as_string(lilv_scale_point_get_label(point)),
                                      lilv_node_as_float(lilv_scale_point_get_value(point)));
      }
      lilv_scale_points_free(points);
      // lilv gives them in no order; a list of labels reads best in the order of their values.
      std::sort(info.scalePoints.begin(), info.scalePoints.end(),
                [](const auto& a, const auto& b) { return a.second < b.second; });
      infos.push_back(std::move(info));
    }
    return infos;
  }

 private:
  LilvWorld* world;
  std::vector<LilvNode*> nodes;
};

// What the benchmark offers every instance, and what a plug-in may require besides: properties
// of the plug-in itself that ask nothing of the host (its buffers are never shared).
const char* const kOfferedFeatures[] = {LV2_URID__map,          LV2_URID__unmap,
                                        LV2_OPTIONS__options,   LV2_BUF_SIZE__boundedBlockLength,
                                        LV2_LOG__log,           LV2_WORKER__schedule,
                                        LV2_CORE__isLive,       LV2_CORE__hardRTCapable,
                                        LV2_CORE__inPlaceBroken};

// One plug-in as named on the command line: its ports and the values its inputs hold.
struct Subject {
  std::string text;  // as given, the row's name
  const LilvPlugin* plugin = nullptr;
  std::string name;
  std::vector<PortInfo> ports;
  std::vector<float> values;          // per port: a control input's value, a CV input's constant
  std::vector<std::string> own;       // the settings given with its URI
  std::vector<std::string> settings;  // every setting applied, in order
};

float parseValue(const PortInfo& port, const std::string& text) {
  char* end = nullptr;
  const float number = std::strtof(text.c_str(), &end);
  if (!text.empty() && end != nullptr && *end == '\0') return number;
  std::string labels;
  for (const auto& point : port.scalePoints) {
    if (lowered(point.first) == lowered(text)) return point.second;
    labels += (labels.empty() ? "" : ", ") + point.first;
  }
  fail("'" + text + "' is neither a number nor a label of port " + port.symbol +
       (labels.empty() ? std::string() : " (" + labels + ")"));
}

// Sets SYMBOL=VALUE on the subject; false when it has no such input.
bool applySetting(Subject& subject, const std::string& setting) {
  const size_t equals = setting.find('=');
  if (equals == std::string::npos || equals == 0) {
    fail("expected SYMBOL=VALUE, not '" + setting + "'");
  }
  const std::string symbol = setting.substr(0, equals);
  for (const PortInfo& port : subject.ports) {
    if (port.symbol != symbol) continue;
    if (port.kind != PortKind::ControlIn && port.kind != PortKind::CvIn) {
      fail(symbol + " of " + subject.text + " is not a control or CV input");
    }
    subject.values[port.index] = parseValue(port, setting.substr(equals + 1));
    subject.settings.push_back(setting);
    return true;
  }
  return false;
}

std::string inputSymbols(const Subject& subject) {
  std::string symbols;
  for (const PortInfo& port : subject.ports) {
    if (port.kind == PortKind::ControlIn || port.kind == PortKind::CvIn) {
      symbols += (symbols.empty() ? "" : " ") + port.symbol;
    }
  }
  return symbols;
}

Subject makeSubject(const World& world, const std::string& text) {
  Subject subject;
  subject.text = text;
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const char* path = std::getenv("LV2_PATH");
  subject.plugin = world.plugin(parts[0]);
  if (subject.plugin == nullptr) {
    fail("no plug-in " + parts[0] + " in " +
         (path != nullptr ? "LV2_PATH=" + std::string(path) : std::string("lilv's default path")));
  }
  LilvNode* name = lilv_plugin_get_name(subject.plugin);
  subject.name = name != nullptr ? lilv_node_as_string(name) : parts[0];
  lilv_node_free(name);

  LilvNodes* required = lilv_plugin_get_required_features(subject.plugin);
  LILV_FOREACH(nodes, k, required) {
    const char* feature = lilv_node_as_uri(lilv_nodes_get(required, k));
    if (std::none_of(std::begin(kOfferedFeatures), std::end(kOfferedFeatures),
                     [&](const char* offered) { return std::strcmp(offered, feature) == 0; })) {
      fail(parts[0] + " requires " + feature + ", which this benchmark does not offer");
    }
  }
  lilv_nodes_free(required);

  subject.ports = world.ports(subject.plugin);
  subject.values.assign(subject.ports.size(), 0.0f);
  for (const PortInfo& port : subject.ports) {
    if (port.kind == PortKind::ControlIn) subject.values[port.index] = port.defaultValue;
    if (port.kind == PortKind::Other && !port.optional) {
      fail("port " + port.symbol + " of " + parts[0] + " is of a type this benchmark cannot feed");
    }
  }
  subject.own.assign(parts.begin() + 1, parts.end());
  return subject;
}

// The features every instance shares.
struct Shared {
  lv2host::UridMap urids;
  lv2host::Log log{stderr, "lv2_plugin_bench: plug-in says: "};
  LV2_URID sequenceType = urids.map(LV2_ATOM__Sequence);
  LV2_URID chunkType = urids.map(LV2_ATOM__Chunk);
};

// One instance, its buffers and the features of its own (its block length, its worker).
class Instance {
 public:
  static constexpr size_t kAtomCapacity = 8192;

  Instance(Shared& shared, const Subject& subject, double rate, uint32_t frames)
      : shared(shared),
        subject(subject),
        frames(frames),
        options(shared.urids, static_cast<int32_t>(frames), static_cast<int32_t>(frames)),
        values(subject.values),
        buffers(subject.ports.size()) {
    const LV2_Feature bounded{LV2_BUF_SIZE__boundedBlockLength, nullptr};
    const LV2_Feature* features[] = {shared.urids.mapFeature(),
                                     shared.urids.unmapFeature(),
                                     options.feature(),
                                     &bounded,
                                     shared.log.feature(),
                                     worker.feature(),
                                     nullptr};
    instance = lilv_plugin_instantiate(subject.plugin, rate, features);
    if (instance == nullptr) fail(subject.text + ": instantiate failed");
    worker.attach(lilv_instance_get_handle(instance),
                  static_cast<const LV2_Worker_Interface*>(
                      lilv_instance_get_extension_data(instance, LV2_WORKER__interface)));
    for (const PortInfo& port : subject.ports) {
      void* data = nullptr;
      switch (port.kind) {
        case PortKind::ControlIn:
        case PortKind::ControlOut:
          data = &values[port.index];
          break;
        case PortKind::AudioIn:
        case PortKind::AudioOut:
        case PortKind::CvIn:
        case PortKind::CvOut:
          buffers[port.index].assign(frames, port.kind == PortKind::CvIn ? values[port.index] : 0);
          data = buffers[port.index].data();
          break;
        case PortKind::AtomIn:
        case PortKind::AtomOut:
          atoms.emplace_back(port.index, std::vector<uint64_t>(kAtomCapacity / 8));
          data = atoms.back().second.data();
          break;
        case PortKind::Other:
          break;
      }
      if (port.kind == PortKind::AudioIn) audioInputs.push_back(port.index);
      if (port.kind == PortKind::AudioOut || port.kind == PortKind::CvOut) {
        outputs.push_back(port.index);
      }
      lilv_instance_connect_port(instance, port.index, data);
    }
    resetAtoms();
    lilv_instance_activate(instance);
  }

  ~Instance() {
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The host's part before a call: the next stretch of the signal into the audio inputs, the
  // event buffers set up afresh.
  void prepare(const Signal& signal) {
    const float* from = signal.next(&position, frames);
    for (const uint32_t port : audioInputs) {
      std::memcpy(buffers[port].data(), from, frames * sizeof(float));
    }
    resetAtoms();
  }

  void run() { lilv_instance_run(instance, frames); }

  // The host's part after a call: what the plug-in gave its worker.
  void finish() {
    if (worker.pending()) worker.runPending();
  }

  float outputPeak() const {
    float peak = 0.0f;
    for (const uint32_t port : outputs) {
      for (const float sample : buffers[port]) peak = std::max(peak, std::fabs(sample));
    }
    return peak;
  }

 private:
  // An input sequence with no events; an output with the whole buffer to write into.
  void resetAtoms() {
    for (auto& [index, storage] : atoms) {
      auto* atom = reinterpret_cast<LV2_Atom*>(storage.data());
      if (subject.ports[index].kind == PortKind::AtomIn) {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atom);
        sequence->atom = {static_cast<uint32_t>(sizeof(LV2_Atom_Sequence_Body)),
                          shared.sequenceType};
        sequence->body = {0, 0};
      } else {
        *atom = {static_cast<uint32_t>(kAtomCapacity - sizeof(LV2_Atom)), shared.chunkType};
      }
    }
  }

  Shared& shared;
  const Subject& subject;
  uint32_t frames;
  lv2host::BlockLengthOptions options;
  lv2host::Worker worker;
  std::vector<float> values;
  std::vector<std::vector<float>> buffers;
  std::vector<std::pair<uint32_t, std::vector<uint64_t>>> atoms;
  std::vector<uint32_t> audioInputs, outputs;
  size_t position = 0;
  LilvInstance* instance = nullptr;
};

struct Options {
  std::vector<std::string> plugins, settings;
  std::vector<uint32_t> blocks{64, 256, 1024};
  uint32_t rounds = 500, roundFrames = 16384, instances = 0, frames = 64;
  bool maxInstances = false;
  double rate = 48000.0, seconds = 10.0, overBudget = 0.001;
  std::string input = "noise";
  float level = 0.5f;
  int fifo = 0;
};

void printLoad() {
  std::ifstream load("/proc/loadavg");
  std::string one, five;
  load >> one >> five;
  std::printf("# load average %s (1 min) %s (5 min)\n", one.c_str(), five.c_str());
}

// --- side by side -------------------------------------------------------------------------------

struct Case {
  const Subject* subject;
  uint32_t frames;
  std::unique_ptr<Instance> instance;
  std::vector<int64_t> nanos;
  float peak = 0.0f;
};

void sideBySide(Shared& shared, const std::vector<Subject>& subjects, const Options& options,
                const Signal& signal) {
  std::vector<Case> cases;
  for (const Subject& subject : subjects) {
    for (const uint32_t frames : options.blocks) {
      cases.push_back({&subject,
                       frames,
                       std::make_unique<Instance>(shared, subject, options.rate, frames),
                       {}});
    }
  }
  const int64_t cost = clockCost();
  std::printf("# clock reading: %lld ns, taken off every call\n", static_cast<long long>(cost));
  const auto callsPerRound = [&](const Case& c) {
    return std::max<uint32_t>(1, options.roundFrames / c.frames);
  };
  for (Case& c : cases) c.nanos.reserve(static_cast<size_t>(options.rounds) * callsPerRound(c));
  // Round 0 warms every instance up and is not counted.
  for (uint32_t round = 0; round <= options.rounds; ++round) {
    for (size_t k = 0; k < cases.size(); ++k) {
      Case& c = cases[(round + k) % cases.size()];
      Instance& instance = *c.instance;
      for (uint32_t call = callsPerRound(c); call > 0; --call) {
        instance.prepare(signal);
        const int64_t start = nanosNow();
        instance.run();
        const int64_t took = nanosNow() - start;
        instance.finish();
        if (round > 0) c.nanos.push_back(std::max<int64_t>(0, took - cost));
      }
      c.peak = instance.outputPeak();
    }
  }
  std::printf("%-58s %6s %8s %12s %12s %12s %9s\n", "plugin", "frames", "calls", "median ns/smp",
              "p99 ns/smp", "median us", "out peak");
  for (const Case& c : cases) {
    const double median = static_cast<double>(percentile(c.nanos, 0.5));
    const double p99 = static_cast<double>(percentile(c.nanos, 0.99));
    std::printf("%-58s %6u %8zu %12.3f %12.3f %12.3f %9.4f\n", c.subject->text.c_str(), c.frames,
                c.nanos.size(), median / c.frames, p99 / c.frames, median / 1000.0, c.peak);
  }
}

// --- instances ----------------------------------------------------------------------------------

// The processor time of the processes this one started, and theirs, that still run (a bridged
// plug-in's servers), from /proc: they are not reaped while they run, so getrusage cannot see
// them. Clock ticks of 10 ms; a trial of seconds makes that small.
int64_t descendantsCpuNanos(pid_t parent) {
  int64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return 0;
  static const int64_t tick = sysconf(_SC_CLK_TCK);
  while (const dirent* task = readdir(directory)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream children(tasks + "/" + task->d_name + "/children");
    pid_t child;
    while (children >> child) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      const std::string text((std::istreambuf_iterator<char>(stat)),
                             std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      // After the name: state, then 10 fields to utime and stime (fields 14 and 15 of stat).
      std::istringstream fields(text.substr(close + 2));
      std::string skip;
      for (int field = 3; field < 14; ++field) fields >> skip;
      int64_t user = 0, system = 0;
      fields >> user >> system;
      total += (user + system) * 1000000000 / tick + descendantsCpuNanos(child);
    }
  }
  closedir(directory);
  return total;
}

int64_t processCpuNanos() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Trial {
  uint32_t instances = 0;
  size_t periods = 0, overBudget = 0, late = 0;
  double loadMedian = 0.0, loadP99 = 0.0, loadMax = 0.0, share = 0.0;
  bool within(double allowed) const { return overBudget <= allowed * periods; }
};

class InstanceRack {
 public:
  InstanceRack(Shared& shared, const Subject& subject, const Options& options, const Signal& signal)
      : shared(shared), subject(subject), options(options), signal(signal) {}

  Trial trial(uint32_t count) {
    while (pool.size() < count) {
      pool.push_back(std::make_unique<Instance>(shared, subject, options.rate, options.frames));
    }
    const double period = 1e9 * options.frames / options.rate;
    const size_t periods = std::max<size_t>(1, static_cast<size_t>(options.seconds * 1e9 / period));
    std::vector<double> loads(periods);
    Trial result;
    result.instances = count;
    result.periods = periods;
    setFifo(options.fifo);
    // A few periods' warm-up, then the measured ones.
    int64_t start = nanosNow() + 1000000;
    for (size_t k = 0; k < 16; ++k) runPeriod(count, start + static_cast<int64_t>(k * period));
    const int64_t cpuBefore = processCpuNanos() + descendantsCpuNanos(getpid());
    start = nanosNow() + 1000000;
    const int64_t wallBefore = start;
    size_t next = 0;
    for (size_t k = 0; k < periods; ++k) {
      const int64_t deadline = start + static_cast<int64_t>(next * period);
      const int64_t took = runPeriod(count, deadline);
      const int64_t end = nanosNow();
      loads[k] = took / period;
      result.overBudget += took > period;
      result.late += end > deadline + period;
      // A host that fell behind starts again with the next period to come, as after an xrun.
      next = std::max(next + 1, static_cast<size_t>((end - start) / period) + 1);
    }
    const int64_t wallAfter = nanosNow();
    const int64_t cpuAfter = processCpuNanos() + descendantsCpuNanos(getpid());
    setFifo(0);
    result.share = static_cast<double>(cpuAfter - cpuBefore) / (wallAfter - wallBefore);
    result.loadMedian = percentile(loads, 0.5);
    result.loadP99 = percentile(loads, 0.99);
    result.loadMax = percentile(loads, 1.0);
    return result;
  }

 private:
  // Sleeps until `deadline`, runs every instance once; the time the runs took.
  int64_t runPeriod(uint32_t count, int64_t deadline) {
    sleepUntil(deadline);
    const int64_t begin = nanosNow();
    for (uint32_t k = 0; k < count; ++k) {
      pool[k]->prepare(signal);
      pool[k]->run();
    }
    const int64_t took = nanosNow() - begin;
    for (uint32_t k = 0; k < count; ++k) pool[k]->finish();
    return took;
  }

  static void setFifo(int priority) {
    sched_param parameters{};
    parameters.sched_priority = priority;
    if (pthread_setschedparam(pthread_self(), priority > 0 ? SCHED_FIFO : SCHED_OTHER,
                              &parameters) != 0 &&
        priority > 0) {
      fail("SCHED_FIFO at " + std::to_string(priority) + " refused");
    }
  }

  Shared& shared;
  const Subject& subject;
  const Options& options;
  const Signal& signal;
  std::vector<std::unique_ptr<Instance>> pool;
};

void printTrialHeader(const Options& options) {
  std::printf("# %u frames at %.0f Hz: a period of %.3f ms, %.1f s per count%s\n", options.frames,
              options.rate, 1e3 * options.frames / options.rate, options.seconds,
              options.fifo > 0 ? ", SCHED_FIFO" : "");
  std::printf("%9s %8s %11s %6s %12s %9s %9s %10s\n", "instances", "periods", "over period", "late",
              "median load", "p99 load", "max load", "cpu share");
}

void printTrial(const Trial& t) {
  std::printf("%9u %8zu %11zu %6zu %11.1f%% %8.1f%% %8.1f%% %9.1f%%\n", t.instances, t.periods,
              t.overBudget, t.late, 100 * t.loadMedian, 100 * t.loadP99, 100 * t.loadMax,
              100 * t.share);
  std::fflush(stdout);
}

void searchInstances(InstanceRack& rack, const Options& options) {
  Trial best;
  uint32_t failed = 0;
  for (uint32_t count = 1; count <= 1u << 16; count *= 2) {
    const Trial t = rack.trial(count);
    printTrial(t);
    if (!t.within(options.overBudget)) {
      failed = count;
      break;
    }
    best = t;
  }
  while (failed != 0 && failed - best.instances > std::max(1u, best.instances / 64)) {
    const Trial t = rack.trial(best.instances + (failed - best.instances) / 2);
    printTrial(t);
    if (t.within(options.overBudget)) {
      best = t;
    } else {
      failed = t.instances;
    }
  }
  std::printf(
      "most instances within the period: %u (median load %.1f%%, cpu share %.1f%%, %zu of %zu "
      "periods over)\n",
      best.instances, 100 * best.loadMedian, 100 * best.share, best.overBudget, best.periods);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app("Times LV2 plug-ins' run() through lilv, side by side or as many instances");
  app.add_option("--plugin", options.plugins, "URI[,SYMBOL=VALUE...]; repeat for more")->required();
  app.add_option("--set", options.settings, "SYMBOL=VALUE for every plug-in with that input");
  app.add_option("--blocks", options.blocks, "block lengths, side by side")
      ->delimiter(',')
      ->check(CLI::Range(1u, 8192u));
  app.add_option("--rounds", options.rounds, "rounds, side by side")
      ->check(CLI::Range(1u, 1u << 20));
  app.add_option("--round-frames", options.roundFrames, "frames per case and round")
      ->check(CLI::Range(1u, 1u << 24));
  app.add_option("--input", options.input, "what the audio inputs read")
      ->check(CLI::IsMember({"noise", "sweep"}));
  app.add_option("--level", options.level, "the input's peak")->check(CLI::Range(0.0f, 1.0f));
  app.add_option("--rate", options.rate, "sample rate")->check(CLI::Range(8000.0, 384000.0));
  auto* instances = app.add_option("--instances", options.instances,
                                   "N instances of one plug-in, paced like a live host")
                        ->check(CLI::Range(1u, 1u << 16));
  auto* search = app.add_flag("--max-instances", options.maxInstances,
                              "search for the most instances that keep within the period");
  instances->excludes(search);
  app.add_option("--frames", options.frames, "frames per period, with instances")
      ->check(CLI::Range(1u, 8192u));
  app.add_option("--seconds", options.seconds, "seconds per count, with instances")
      ->check(CLI::Range(0.01, 3600.0));
  app.add_option("--over-budget", options.overBudget,
                 "the share of periods a count may take longer than the period, in the search")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--fifo", options.fifo, "run under SCHED_FIFO at this priority, with instances")
      ->check(CLI::Range(1, 99));
  CLI11_PARSE(app, argc, argv);
  const bool paced = options.instances > 0 || options.maxInstances;
  if (paced && options.plugins.size() != 1) fail("instances are of one plug-in: one --plugin");

  makeLv2PathAbsolute();
  World world;
  std::vector<Subject> subjects;
  subjects.reserve(options.plugins.size());
  for (const std::string& text : options.plugins) subjects.push_back(makeSubject(world, text));
  // The settings for all first, so that a plug-in's own win.
  for (const std::string& setting : options.settings) {
    bool used = false;
    for (Subject& subject : subjects) used = applySetting(subject, setting) || used;
    if (!used) fail("no plug-in named has an input '" + setting.substr(0, setting.find('=')) + "'");
  }
  for (Subject& subject : subjects) {
    for (const std::string& setting : subject.own) {
      if (!applySetting(subject, setting)) {
        fail(subject.text + " has no input '" + setting.substr(0, setting.find('=')) +
             "'; its inputs: " + inputSymbols(subject));
      }
    }
  }

  const Signal signal(options.input, options.level, options.rate);
  Shared shared;
  std::printf(
      "# lv2_plugin_bench: %.0f Hz, audio inputs read %s at %.3g peak, CV inputs 0 unless set\n",
      options.rate, options.input.c_str(), options.level);
  printLoad();
  for (const Subject& subject : subjects) {
    std::string set;
    for (const std::string& setting : subject.settings) set += " " + setting;
    std::printf("# %s: %s%s%s\n", subject.text.c_str(), subject.name.c_str(),
                set.empty() ? "" : ", set", set.c_str());
  }
  if (!paced) {
    sideBySide(shared, subjects, options, signal);
    return 0;
  }
  InstanceRack rack(shared, subjects[0], options, signal);
  printTrialHeader(options);
  if (options.maxInstances) {
    searchInstances(rack, options);
  } else {
    printTrial(rack.trial(options.instances));
  }
  return 0;
}

// The native KR_Cascadix2 plug-in's run() timed the way cascade_bench times the i386 module's
// call (its Library/fixed cases): Google Benchmark's CPU time per call, one instance per case
// made before the timing, fixed controls (LP at 1 kHz, Q 0.7, the case's stage count), and the
// same noise (uniform over [-1, 1], seed 1) in the input buffer on every call. The two figures
// then differ only in what is called: the module's processing call through the stand-in host,
// or the plug-in's run() with everything it does around the filter (the ports read, the input
// copied in, the output copied out). lv2_plugin_bench times the plug-in as a live host runs it
// instead (fresh input before every call, each call timed on the wall clock);
// scripts/native_bench_table.sh sets both beside the module's figure.
//
//   native_call_bench BUNDLE_DIR [Google Benchmark options]
//
// BUNDLE_DIR: the native filter's bundle (build/lv2/bundles/modular-modules-KR_Cascadix2.lv2 in
// the build tree). Cases are named like cascade_bench's: Native/fixed/stages:S/block:B, S 1, 2 or
// 8, B 64, 256 or 1024.
#include <benchmark/benchmark.h>
#include <lilv/lilv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lv2/host/host_features.h"

namespace {

constexpr const char* kFilterUri = "urn:modular-modules:lv2:KR_Cascadix2";
constexpr double kRate = 48000.0;
constexpr uint32_t kLongestBlock = 1024;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "native_call_bench: %s\n", why.c_str());
  std::exit(1);
}

// The plug-in, found in its bundle alone (no search of the machine's LV2 folders).
class FilterPlugin {
 public:
  explicit FilterPlugin(const std::string& bundleDir) : world(lilv_world_new()) {
    // lilv takes a bundle by a file URI, absolute and ending in a slash.
    char* absolute = realpath(bundleDir.c_str(), nullptr);
    if (absolute == nullptr) fail("no folder " + bundleDir);
    LilvNode* bundle = lilv_new_file_uri(world, nullptr, (std::string(absolute) + "/").c_str());
    std::free(absolute);
    lilv_world_load_bundle(world, bundle);
    lilv_node_free(bundle);
    LilvNode* pluginUri = lilv_new_uri(world, kFilterUri);
    plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), pluginUri);
    lilv_node_free(pluginUri);
    if (plugin == nullptr) fail(std::string("no ") + kFilterUri + " in " + bundleDir);
  }
  ~FilterPlugin() { lilv_world_free(world); }
  FilterPlugin(const FilterPlugin&) = delete;
  FilterPlugin& operator=(const FilterPlugin&) = delete;

  // The port's index, by its symbol.
  uint32_t port(const char* symbol) const {
    LilvNode* node = lilv_new_string(world, symbol);
    const LilvPort* found = lilv_plugin_get_port_by_symbol(plugin, node);
    lilv_node_free(node);
    if (found == nullptr) fail(std::string("the plug-in has no port ") + symbol);
    return lilv_port_get_index(plugin, found);
  }

  uint32_t portCount() const { return lilv_plugin_get_num_ports(plugin); }

  // Every port's default (0 where there is none).
  std::vector<float> defaults() const {
    std::vector<float> values(portCount(), 0.0f);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, values.data());
    for (float& value : values) {
      if (std::isnan(value)) value = 0.0f;
    }
    return values;
  }

  const LilvPlugin* get() const { return plugin; }

 private:
  LilvWorld* world;
  const LilvPlugin* plugin = nullptr;
};

FilterPlugin* filterPlugin = nullptr;

// The module's input in cascade_bench: the same noise, the first `block` samples of it per call.
std::vector<float> noiseInput() {
  std::vector<float> input(kLongestBlock);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (float& sample : input) sample = noise(rng);
  return input;
}

void runNative(benchmark::State& state, int stages, uint32_t block) {
  const FilterPlugin& plugin = *filterPlugin;
  lv2host::UridMap urids;
  lv2host::BlockLengthOptions options(urids, static_cast<int32_t>(block),
                                      static_cast<int32_t>(block));
  const LV2_Feature* features[] = {urids.mapFeature(), urids.unmapFeature(), options.feature(),
                                   nullptr};
  LilvInstance* instance = lilv_plugin_instantiate(plugin.get(), kRate, features);
  if (instance == nullptr) fail("instantiate failed");

  std::vector<float> values = plugin.defaults();
  values[plugin.port("filter_type")] = 0.0f;  // LP
  values[plugin.port("filter_stages")] = static_cast<float>(stages);
  values[plugin.port("cutoff")] = 1000.0f;
  values[plugin.port("q")] = 0.7f;
  std::vector<float> input = noiseInput(), output(kLongestBlock, 0.0f);
  const uint32_t inputPort = plugin.port("input"), outputPort = plugin.port("output");
  for (uint32_t port = 0; port < plugin.portCount(); ++port) {
    float* data = port == inputPort    ? input.data()
                  : port == outputPort ? output.data()
                                       : &values[port];
    lilv_instance_connect_port(instance, port, data);
  }
  lilv_instance_activate(instance);
  for (auto _ : state) {
    lilv_instance_run(instance, block);
    benchmark::ClobberMemory();
  }
  float peak = 0.0f;
  for (uint32_t k = 0; k < block; ++k) peak = std::max(peak, std::fabs(output[k]));
  lilv_instance_deactivate(instance);
  lilv_instance_free(instance);
  if (peak == 0.0f) state.SkipWithError("the output fell silent");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s BUNDLE_DIR [Google Benchmark options]\n", argv[0]);
    return 2;
  }
  FilterPlugin plugin(argv[1]);
  // Google Benchmark reads the options after the bundle's folder.
  for (int k = 1; k < argc; ++k) argv[k] = argv[k + 1];
  --argc;
  filterPlugin = &plugin;
  for (const int stages : {1, 2, 8}) {
    for (const uint32_t block : {64u, 256u, 1024u}) {
      const std::string name =
          "Native/fixed/stages:" + std::to_string(stages) + "/block:" + std::to_string(block);
      benchmark::RegisterBenchmark(name.c_str(), runNative, stages, block);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// A small offline LV2 host for the native plug-ins' exactness tests: what lv2apply does, but in
// blocks of a chosen length (lv2apply runs one frame per call) and with CV ports fed from files
// (lv2apply leaves them unconnected), so that block-rate processing and CV-driven controls can be
// compared with `modhost render` at the same block size. Offers urid:map and the options feature
// with the block length as buf-size's nominal length. Samples are raw 32-bit floats.
//
//   block_apply BINARY BUNDLE_DIR URI --rate HZ --block N --frames N
//               [--in PORT=FILE]... [--value PORT=V]... --out PORT=FILE
//   (--cycle-at N: deactivate and activate before frame N, which must start a block;
//    --set-at N:PORT=V: the control port holds V from the block that starts at frame N on,
//    as a host's automation moves a knob between two calls)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lv2/core/lv2.h"
#include "lv2/host/host_features.h"
#include "lv2/host/plugin_binary.h"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "block_apply: %s\n", why.c_str());
  std::exit(1);
}

std::vector<float> readRaw(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) fail("cannot read " + path);
  std::vector<float> samples;
  float chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, sizeof(float), 4096, file)) > 0) {
    samples.insert(samples.end(), chunk, chunk + got);
  }
  std::fclose(file);
  return samples;
}

// "PORT=TEXT" into the port index and the text.
uint32_t splitPort(const std::string& argument, std::string* text) {
  const size_t equals = argument.find('=');
  if (equals == std::string::npos) fail("expected PORT=..., not " + argument);
  *text = argument.substr(equals + 1);
  return static_cast<uint32_t>(std::stoul(argument.substr(0, equals)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: block_apply BINARY BUNDLE_DIR URI options...");
  const std::string binary = argv[1], bundle = argv[2], uri = argv[3];
  double rate = 48000.0;
  uint32_t block = 1024, frames = 0, cycleAt = 0;
  struct Stream {
    uint32_t port;
    std::vector<float> samples;
  };
  std::vector<Stream> inputs;
  std::vector<std::pair<uint32_t, float>> values;
  struct Change {
    uint32_t frame;
    uint32_t port;
    float value;
  };
  std::vector<Change> changes;
  uint32_t outPort = 0;
  std::string outPath;
  for (int k = 4; k + 1 < argc; k += 2) {
    const std::string option = argv[k], argument = argv[k + 1];
    std::string text;
    if (option == "--rate") {
      rate = std::stod(argument);
    } else if (option == "--block") {
      block = static_cast<uint32_t>(std::stoul(argument));
    } else if (option == "--frames") {
      frames = static_cast<uint32_t>(std::stoul(argument));
    } else if (option == "--cycle-at") {
      cycleAt = static_cast<uint32_t>(std::stoul(argument));
    } else if (option == "--in") {
      const uint32_t port = splitPort(argument, &text);
      inputs.push_back({port, readRaw(text)});
    } else if (option == "--value") {
      const uint32_t port = splitPort(argument, &text);
      values.emplace_back(port, std::stof(text));
    } else if (option == "--set-at") {
      const size_t colon = argument.find(':');
      if (colon == std::string::npos) fail("expected N:PORT=V, not " + argument);
      const uint32_t port = splitPort(argument.substr(colon + 1), &text);
      changes.push_back(
          {static_cast<uint32_t>(std::stoul(argument.substr(0, colon))), port, std::stof(text)});
    } else if (option == "--out") {
      outPort = splitPort(argument, &outPath);
    } else {
      fail("unknown option " + option);
    }
  }
  if (block == 0 || frames == 0 || outPath.empty()) fail("--block, --frames and --out are needed");
  for (const Stream& input : inputs) {
    if (input.samples.size() < frames) fail("an input file is shorter than --frames");
  }

  if (uri.empty()) fail("no plug-in URI");
  std::string error;
  const LV2_Descriptor* descriptor = lv2host::openPluginBinary(binary, uri, &error).descriptor;
  if (descriptor == nullptr) fail(error);

  lv2host::UridMap urids;
  const lv2host::BlockLengthOptions options(urids, static_cast<int32_t>(block));
  const LV2_Feature* features[] = {urids.mapFeature(), options.feature(), nullptr};
  LV2_Handle instance = descriptor->instantiate(descriptor, rate, bundle.c_str(), features);
  if (instance == nullptr) fail("instantiate failed");

  std::vector<std::vector<float>> buffers(inputs.size(), std::vector<float>(block));
  // A changed port needs a --value too: its store is the one connected and changed.
  std::vector<float> valueStore(values.size());
  for (size_t k = 0; k < values.size(); ++k) valueStore[k] = values[k].second;
  auto storeOf = [&](uint32_t port) -> float& {
    for (size_t k = 0; k < values.size(); ++k) {
      if (values[k].first == port) return valueStore[k];
    }
    fail("no store for port " + std::to_string(port));
  };
  for (size_t k = 0; k < values.size(); ++k) {
    descriptor->connect_port(instance, values[k].first, &storeOf(values[k].first));
  }
  for (size_t k = 0; k < inputs.size(); ++k) {
    descriptor->connect_port(instance, inputs[k].port, buffers[k].data());
  }
  std::vector<float> out(block), result;
  descriptor->connect_port(instance, outPort, out.data());
  descriptor->activate(instance);
  for (uint32_t done = 0; done < frames;) {
    if (cycleAt != 0 && done == cycleAt) {
      if (descriptor->deactivate != nullptr) descriptor->deactivate(instance);
      descriptor->activate(instance);
    }
    for (const Change& change : changes) {
      if (change.frame == done) storeOf(change.port) = change.value;
    }
    const uint32_t count = frames - done < block ? frames - done : block;
    for (size_t k = 0; k < inputs.size(); ++k) {
      std::memcpy(buffers[k].data(), inputs[k].samples.data() + done, count * sizeof(float));
    }
    descriptor->run(instance, count);
    result.insert(result.end(), out.begin(), out.begin() + count);
    done += count;
  }
  if (descriptor->deactivate != nullptr) descriptor->deactivate(instance);
  descriptor->cleanup(instance);
  FILE* file = std::fopen(outPath.c_str(), "wb");
  if (file == nullptr ||
      std::fwrite(result.data(), sizeof(float), result.size(), file) != result.size()) {
    fail("cannot write " + outPath);
  }
  std::fclose(file);
  return 0;
}

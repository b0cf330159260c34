// `modhost lv2 LIB`: writes an LV2 bundle that runs any module library of this interface as an
// LV2 plug-in in 64-bit hosts, through the bridge in lv2/ (a 64-bit plug-in binary and a 32-bit
// server process per instance). The bundle holds its own copies of both and of the library, so
// it works wherever it is copied on LV2_PATH.
#pragma once

#include <string>
#include <vector>

#include "bridge/bundle_map.h"
#include "host_instance.h"

namespace CLI {
class App;
}

namespace modhost {

struct Lv2Options {
  std::string library;
  std::string outputDirectory;  // the bundle directory; empty: ./NAME.lv2 (or ~/.lv2/NAME.lv2)
  bool install = false;         // write into ~/.lv2
};

// One LV2 port of the bundle, in index order.
struct Lv2Port {
  using Kind = bridge::PortKind;
  Kind kind = Kind::AudioIn;
  int32_t pin = -1;
  std::string symbol;
  std::string name;
  double defaultValue = 0.0;
  bool hasRange = false;
  double minimum = 0.0;
  double maximum = 0.0;
  std::vector<std::string> items;  // List
};

// The ports a module's pins become, given one description per host pin (null where none covers
// it): the first Audio input and every Audio output as audio ports; every other Audio input as
// an optional CV port followed by a control port in volts; every List input or setting as an
// enumerated integer control port. Symbols are unique and valid LV2 symbols.
std::vector<Lv2Port> planLv2Ports(const std::vector<const host::PinDescription*>& pins);

// The stable plug-in URI and the bundle's directory name for a module identifier.
std::string lv2PluginUri(const std::string& identifier);
std::string lv2BundleName(const std::string& identifier);

struct Lv2Bundle {
  std::string uri;
  std::string directory;
  size_t ports = 0;
};

// Throws ToolError.
Lv2Bundle writeLv2Bundle(const Lv2Options& options);

// Adds the "lv2" subcommand.
void addLv2Command(CLI::App& app, int& status);

}  // namespace modhost

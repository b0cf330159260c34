// `modhost lv2 LIB`: writes an LV2 bundle that runs any module library of this interface as an
// LV2 plug-in in 64-bit hosts, through the bridge in lv2/ (a 64-bit plug-in binary and a 32-bit
// server process per instance). The bundle holds its own copies of both and of the library, so
// it works wherever it is copied on LV2_PATH.
#pragma once

#include <string>
#include <vector>

#include "tool/lv2/lv2_metadata.h"

namespace modhost {

struct Lv2Options {
  std::string library;
  std::string outputDirectory;  // the bundle directory; empty: ./NAME.lv2 (or ~/.lv2/NAME.lv2)
  bool install = false;         // write into ~/.lv2
  bool native = false;          // the module's native plug-in (lv2/native), not the bridge
};

struct Lv2Bundle {
  struct Plugin {
    std::string uri;
    size_t ports;
  };
  std::vector<Plugin> plugins;  // the form without CV ports first
  std::string directory;
};

// PREFIX/lib/modular-modules beside an installed PREFIX/bin/modhost, where `cmake --install` puts
// the module libraries, the bridge's plug-in and server and the native binaries; empty when this
// modhost is not installed so.
std::string installedFilesDirectory();

// Throws ToolError.
Lv2Bundle writeLv2Bundle(const Lv2Options& options);

}  // namespace modhost

// A plug-in's binary opened the way a host opens it: dlopen, then lv2_descriptor, asked index by
// index for the plug-in wanted. For our own 64-bit hosts (the test hosts in tests/lv2/host64 and
// the bridge's benchmark), which load a binary they are given rather than search with lilv.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "lv2/core/lv2.h"

namespace lv2host {

struct PluginBinary {
  void* library = nullptr;  // for dlclose once every instance is cleaned up
  const LV2_Descriptor* descriptor = nullptr;
};

// The descriptor of `uri` in the binary at `path`, or its first one when `uri` is empty. On
// failure nothing stays open: `descriptor` is null and `error` says why.
inline PluginBinary openPluginBinary(const std::string& path, const std::string& uri,
                                     std::string* error) {
  PluginBinary binary;
  binary.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (binary.library == nullptr) {
    *error = dlerror();
    return binary;
  }
  auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(binary.library, "lv2_descriptor"));
  for (uint32_t index = 0; entry != nullptr; ++index) {
    const LV2_Descriptor* candidate = entry(index);
    if (candidate == nullptr) break;
    if (uri.empty() || uri == candidate->URI) {
      binary.descriptor = candidate;
      return binary;
    }
  }
  *error = entry == nullptr
               ? "no lv2_descriptor in " + path
               : "no plug-in " + (uri.empty() ? std::string() : uri + " ") + "in " + path;
  dlclose(binary.library);
  binary.library = nullptr;
  return binary;
}

}  // namespace lv2host

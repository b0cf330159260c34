// The library's two exports and its load-time entry.
#include <dlfcn.h>

#include "module_base.h"

void* library::handle = nullptr;

namespace {
// Runs when the dynamic loader maps the library: records the library's base address, the
// platform's analogue of a module handle.
__attribute__((constructor)) void recordLibraryHandle() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&recordLibraryHandle), &info) != 0) {
    library::handle = info.dli_fbase;
  }
}
}  // namespace

MODULE_EXPORT int32_t getModuleProperties(int32_t moduleIndex, ModuleProperties* properties) {
  if (properties == nullptr) return 0;  // nowhere to write even the version
  properties->interfaceVersion = kInterfaceVersion;
  if (moduleIndex != 0) return 0;
  library::describeModule(properties);
  return 1;
}

MODULE_EXPORT HostModuleRecord* makeModule(int32_t moduleIndex, int32_t objectKind,
                                           HostCallback hostCallback, int32_t hostValue) {
  if (moduleIndex != 0 || objectKind != 1) return nullptr;
  ModuleBase* module = library::createModule(hostCallback, hostValue);
  return module != nullptr ? module->hostRecord() : nullptr;
}

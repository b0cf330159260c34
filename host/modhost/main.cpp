// modhost: inspect, render and measure module libraries from a terminal.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "host_instance.h"
#include "module_library.h"
#include "validate.h"

#ifndef MODHOST_LIBRARY_DIR
#define MODHOST_LIBRARY_DIR "."
#endif

namespace {

const char* directionName(int32_t direction) {
  switch (direction) {
    case In: return "in";
    case Out: return "out";
    case Setting: return "setting";
    default: return "?";
  }
}

const char* datatypeName(int32_t datatype) {
  switch (datatype) {
    case List: return "list";
    case Audio: return "audio";
    default: return "other";
  }
}

int printInfo(const std::string& path) {
  std::string error;
  auto library = host::ModuleLibrary::load(path, &error);
  if (!library) {
    std::fprintf(stderr, "modhost: %s\n", error.c_str());
    return 1;
  }
  auto instance = host::HostInstance::create(*library, {}, &error);
  if (!instance) {
    std::fprintf(stderr, "modhost: %s\n", error.c_str());
    return 1;
  }
  const host::ModuleIdentity& identity = library->identity();
  std::printf("library:    %s\nidentifier: %s\nname:       %s\ninterface:  %d\nabout:\n",
              path.c_str(), identity.identifier.c_str(), identity.displayName.c_str(),
              identity.interfaceVersion);
  std::string about = identity.aboutText;
  size_t start = 0;
  while (start <= about.size()) {
    const size_t end = about.find('\n', start);
    std::printf("  %s\n", about.substr(start, end - start).c_str());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::printf("pins:\n  %-3s %-22s %-8s %-6s %-8s %-32s %s\n", "#", "name", "dir", "type",
              "default", "range / items", "flags");
  for (int32_t n = 0; n < instance->pinCount(); ++n) {
    const host::PinDescription* d = instance->pinDescription(n);
    if (d == nullptr) continue;
    std::printf("  %-3d %-22s %-8s %-6s %-8s %-32s 0x%x\n", n, ("\"" + d->name + "\"").c_str(),
                directionName(d->direction), datatypeName(d->datatype),
                d->hasDefault ? d->defaultText.c_str() : "-",
                d->hasRange ? d->rangeText.c_str() : "-", static_cast<unsigned>(d->flags));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"modhost: inspect, render and measure module libraries"};
  app.require_subcommand(1);

  std::string libraryPath;
  CLI::App* info = app.add_subcommand("info", "Print a library's identity and pins");
  info->add_option("LIB", libraryPath, "Module library (.so)")->required();

  CLI::App* demo = app.add_subcommand("demo", "Run the built-in demonstration");

  modhost::addValidateCommand(app);

  CLI11_PARSE(app, argc, argv);

  if (*info) return printInfo(libraryPath);
  if (*demo) {
    const std::string dir = MODHOST_LIBRARY_DIR;
    int status = printInfo(dir + "/libbiquad_cascade.so");
    std::printf("\n");
    status |= printInfo(dir + "/libstep_quantizer.so");
    return status;
  }
  return 0;
}

/*
 * Builds an LV2 bundle for a module library. writeLv2Bundle loads the library, opens an instance
 * only to read its pin descriptions, plans the plug-ins, chooses the bundle folder, and stages
 * every file through StagedBundle, which renames them all into place only after all are written.
 * The bridged form carries the bridge plug-in, the server, the library itself and a bundle map.
 * The native form carries the module's native binary, a port map and presets. Binaries are looked
 * up relative to the running executable first, then in the installed files folder, then at the
 * build-time paths.
 */
#include "tool/lv2/lv2_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "bridge/bundle_map.h"
#include "bridge/region.h"
#include "tool/module_session.h"
#include "tool/pin_values.h"
#include "tool/tool_error.h"

#ifndef MODHOST_LV2_PLUGIN
// Build-time location; findBridgeFile uses it only when neither the executable's tree nor the
// installed folder holds the file.
#define MODHOST_LV2_PLUGIN "modhost_lv2_bridge.so"
#endif
#ifndef MODHOST_LV2_SERVER
#define MODHOST_LV2_SERVER "modhost_lv2_server"
#endif
#ifndef MODHOST_LV2_NATIVE_DIR
#define MODHOST_LV2_NATIVE_DIR "."
#endif

namespace fs = std::filesystem;

namespace modhost {
namespace {

// The names the copies take inside the bundle, wherever they were found; the bundle map refers to
// the server by this name.
constexpr const char* kPluginFile = "modhost_lv2_bridge.so";
constexpr const char* kServerFile = "modhost_lv2_server";
// writeLv2Bundle refuses a library with more pins than this.
constexpr int32_t kMaxBridgedPins = static_cast<int32_t>(bridge::kMaxPins);
std::string executableDirectory() {
  std::error_code error;
  // Linux only; on any failure the result is empty, and callers then skip every candidate that
  // depends on it.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

// The bridge's and the native plug-ins' binaries: in the build tree this modhost belongs to, or
// beside an installed modhost, both found from its own path so that a moved tree still works;
// else where the build put them.
std::string findBridgeFile(const std::string& relative, const std::string& built) {
  const std::string here = executableDirectory();
  if (!here.empty()) {
    // One level above the executable's folder; canonical resolves the "..", so the returned path
    // holds none.
    const fs::path candidate = fs::path(here) / ".." / relative;
    if (fs::exists(candidate)) return fs::canonical(candidate).string();
  }
  const std::string installed = installedFilesDirectory();
  // The installed folder is flat, so only the last component of `relative` is looked for there.
  const fs::path beside = fs::path(installed) / fs::path(relative).filename();
  if (!installed.empty() && fs::exists(beside)) return beside.string();
  if (fs::exists(built)) return built;
  throw ToolError("the LV2 bridge is not built: " + quoted(built) + " is missing");
}

// The files of one bundle, each written under a temporary name in the bundle's folder and
// renamed into place only once all are written: a host that has the old plug-in mapped keeps
// its copy (a rename does not touch the old file, where writing over it would), and a failure
// leaves the bundle as it was.
class StagedBundle {
 public:
  // Unlinks whatever is still staged, so a throw before commit leaves no partial files; files
  // already committed have an empty temporary name.
  explicit StagedBundle(fs::path directory) : directory(std::move(directory)) {}
  ~StagedBundle() {
    for (const Staged& file : files) unlink(file.temporary.c_str());
  }

  void addText(const std::string& name, const std::string& text) {
    const int fd = createTemporary(name, 0644);
    writeAll(fd, text.data(), text.size(), name);
  }

  // Mode 0755 because the copies include the plug-in and server binaries; the library copy gets
  // the same mode.
  void addCopy(const std::string& from, const std::string& name) {
    std::ifstream source(from, std::ios::binary);
    std::ostringstream bytes;
    bytes << source.rdbuf();
    // Checked after the whole read, so a file that cannot be opened and a failed read give the
    // same error.
    if (!source) throw ToolError("cannot read " + quoted(from));
    const std::string content = bytes.str();
    const int fd = createTemporary(name, 0755);
    writeAll(fd, content.data(), content.size(), name);
  }

  // Renames every file into place.
  void commit() {
    // Renames in staging order; each renamed file's temporary name is cleared so the destructor
    // leaves it in place.
    for (Staged& file : files) {
      const fs::path target = directory / file.name;
      if (std::rename(file.temporary.c_str(), target.c_str()) != 0) {
        throw ToolError("cannot write " + quoted(target.string()) + ": " + std::strerror(errno));
      }
      file.temporary.clear();
    }
    files.clear();
  }

 private:
  struct Staged {
    std::string name;
    std::string temporary;
  };

  int createTemporary(const std::string& name, mode_t mode) {
    // A hidden name in the target folder itself keeps source and target on one file system, which
    // rename needs; mkstemp fills in the X's in place, so `pattern` ends up holding the real name.
    std::string pattern = (directory / ("." + name + ".partial-XXXXXX")).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
      throw ToolError("cannot write in " + quoted(directory.string()) + ": " +
                      std::strerror(errno));
    }
    // Recorded before fchmod so that the file is unlinked even when fchmod fails.
    files.push_back({name, pattern});
    if (fchmod(fd, mode) != 0) {
      close(fd);
      throw ToolError("cannot write " + modhost::quoted(pattern) + ": " + std::strerror(errno));
    }
    return fd;
  }

  void writeAll(int fd, const char* data, size_t size, const std::string& name) {
    size_t done = 0;
    while (done < size) {
      const ssize_t wrote = write(fd, data + done, size - done);
      // An interrupted write is retried; a write of zero bytes is treated as a failure so the loop
      // cannot spin forever.
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        const int error = errno;
        close(fd);
        throw ToolError("cannot write " + quoted((directory / name).string()) + ": " +
                        std::strerror(error));
      }
      done += static_cast<size_t>(wrote);
    }
    // Some write errors surface only at close, so its failure also fails the file.
    if (close(fd) != 0) {
      throw ToolError("cannot write " + quoted((directory / name).string()) + ": " +
                      std::strerror(errno));
    }
  }

  fs::path directory;
  std::vector<Staged> files;
};

// A file name the bundle can carry: anything but control characters, which no map line or
// Turtle literal should have to hold.
bool bundleableName(const std::string& name) {
  for (const char c : name) {
    // DEL (0x7F) counts as a control character along with everything below space.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return bridge::isPlainFileName(name);
}

}  // namespace

// <executable folder>/../lib/modular-modules, canonicalised; empty when the executable's path is
// unknown or the folder does not exist.
std::string installedFilesDirectory() {
  const std::string here = executableDirectory();
  if (here.empty()) return std::string();
  std::error_code error;
  const fs::path files = fs::path(here) / ".." / "lib" / "modular-modules";
  return fs::is_directory(files, error) ? fs::canonical(files, error).string() : std::string();
}

Lv2Bundle writeLv2Bundle(const Lv2Options& options) {
  if (options.install && !options.outputDirectory.empty()) {
    throw ToolError("give --out or --install, not both");
  }
  std::unique_ptr<host::ModuleLibrary> library = loadLibrary(options.library);
  const host::ModuleIdentity& identity = library->identity();
  const Lv2Form form = options.native ? Lv2Form::Native : Lv2Form::Bridged;
  // An empty name means the module has no native plug-in.
  const std::string nativeBinary = lv2NativeBinary(identity.identifier);
  if (options.native && nativeBinary.empty()) {
    throw ToolError(quoted(identity.identifier) +
                    " has no native plug-in; without --native the bridge runs any module");
  }
  const std::string plugin =
      options.native ? findBridgeFile("lv2/native/" + nativeBinary,
                                      std::string(MODHOST_LV2_NATIVE_DIR) + "/" + nativeBinary)
                     : findBridgeFile("lv2/plugin/modhost_lv2_bridge.so", MODHOST_LV2_PLUGIN);
  const std::string server = options.native
                                 ? std::string()
                                 : findBridgeFile("bridge/modhost_lv2_server", MODHOST_LV2_SERVER);
  // The instance is used only to read pin descriptions, so a block of one sample is enough.
  std::unique_ptr<host::HostInstance> instance = createInstance(*library, 1);
  if (instance->pinCount() > kMaxBridgedPins) {
    throw ToolError(quoted(options.library) + " has " + std::to_string(instance->pinCount()) +
                    " pins; the LV2 bridge carries at most " + std::to_string(kMaxBridgedPins));
  }
  std::vector<const host::PinDescription*> pins;
  for (int32_t n = 0; n < instance->pinCount(); ++n) pins.push_back(instance->pinDescription(n));
  const std::vector<Lv2Plugin> plugins = planLv2Plugins(identity, pins, form);

  Lv2Bundle bundle;
  for (const Lv2Plugin& plugin : plugins)
    bundle.plugins.push_back({plugin.uri, plugin.ports.size()});
  // --out is used as given, --install puts the bundle under ~/.lv2, and otherwise it goes in the
  // current folder; both of the last two use the name derived from the identifier and form.
  fs::path directory;
  if (!options.outputDirectory.empty()) {
    directory = options.outputDirectory;
  } else if (options.install) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') throw ToolError("--install needs HOME to be set");
    directory = fs::path(home) / ".lv2" / lv2BundleName(identity.identifier, form);
  } else {
    directory = lv2BundleName(identity.identifier, form);
  }
  // Only the library's file name is carried into the bundle and the map, so only that part is
  // checked.
  const std::string libraryFile = fs::path(options.library).filename().string();
  if (!bundleableName(libraryFile)) {
    throw ToolError("cannot bundle " + quoted(options.library) +
                    ": its file name holds control characters; rename it");
  }
  std::error_code error;
  // Read before create_directories so the catch below knows whether this call made the folder.
  const bool existed = fs::exists(directory, error);
  fs::create_directories(directory, error);
  if (error) {
    throw ToolError("cannot create " + quoted(directory.string()) + ": " + error.message());
  }
  // Normalised absolute form, for the report only.
  bundle.directory = fs::absolute(directory).lexically_normal().string();

  bridge::BundleMap map;
  map.library = libraryFile;
  map.server = kServerFile;
  for (const Lv2Plugin& plugin : plugins) map.plugins.push_back(bundleMapEntry(plugin));
  try {
    StagedBundle staged(directory);
    if (options.native) {
      // The module runs in the host: no server, no i386 library, the ports' map alone.
      map.library.clear();
      map.server.clear();
      staged.addCopy(plugin, nativeBinary);
      staged.addText(bridge::kPortMapFile, bridge::writeBundleMap(map));
      staged.addText("manifest.ttl",
                     manifestTurtle(plugins, nativeBinary, identity.identifier, true));
      staged.addText("presets.ttl", presetsTurtle(identity.identifier, plugins));
    } else {
      // The bridged plug-in starts the server, which loads the copied library named in the bundle
      // map.
      staged.addCopy(plugin, kPluginFile);
      staged.addCopy(server, kServerFile);
      staged.addCopy(options.library, libraryFile);
      staged.addText(bridge::kBundleMapFile, bridge::writeBundleMap(map));
      staged.addText("manifest.ttl", manifestTurtle(plugins, kPluginFile));
    }
    staged.addText("plugin.ttl", pluginsTurtle(identity, plugins, form));
    staged.commit();
  } catch (const ToolError&) {
    // A folder made for this bundle goes again; one that was there keeps what it held.
    if (!existed) fs::remove(directory, error);
    throw;
  }
  return bundle;
}

}  // namespace modhost

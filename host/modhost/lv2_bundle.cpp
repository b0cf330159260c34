/*
 * Turns a module library into an LV2 bundle. It loads the module, reads its pin descriptions and
 * plans one or two LV2 ports for each pin it can carry. It then writes the bridge plug-in, the
 * server, the library, a port map and two Turtle files into the bundle folder. planLv2Ports fixes
 * the port list once. Both the map entries and the Turtle ports are built from that same list in
 * the same order, so a map position and an lv2:index name the same port. Every file goes through
 * StagedBundle, so none appears in the folder until all have been written.
 */
#include "lv2_bundle.h"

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
#include "module_session.h"
#include "pin_values.h"
#include "tool_error.h"

#ifndef MODHOST_LV2_PLUGIN
// Used by findBridgeFile when no plug-in sits in the build tree beside the running executable.
#define MODHOST_LV2_PLUGIN "modhost_lv2_bridge.so"
#endif
#ifndef MODHOST_LV2_SERVER
#define MODHOST_LV2_SERVER "modhost_lv2_server"
#endif

namespace fs = std::filesystem;

namespace modhost {
namespace {

// The names the copies carry inside the bundle; the manifest's lv2:binary and the map's server
// entry refer to them by these names.
constexpr const char* kPluginFile = "modhost_lv2_bridge.so";
constexpr const char* kServerFile = "modhost_lv2_server";
// writeLv2Bundle refuses a module whose instance has more pins than this.
constexpr int32_t kMaxBridgedPins = static_cast<int32_t>(bridge::kMaxPins);

// [A-Za-z_][A-Za-z0-9_]*, lower case, words joined by one underscore.
std::string symbolFrom(const std::string& name) {
  // Each run of other characters becomes one underscore, and leading ones add none. For example,
  // "Freq(Hz) | Pitch(v)" gives "freq_hz_pitch_v" once the trailing underscore is dropped. The u <
  // 128 test keeps non-ASCII bytes out even where the locale calls them alphanumeric.
  std::string symbol;
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 && u < 128) {
      symbol += static_cast<char>(std::tolower(u));
    } else if (!symbol.empty() && symbol.back() != '_') {
      symbol += '_';
    }
  }
  while (!symbol.empty() && symbol.back() == '_') symbol.pop_back();
  // A name with no ASCII letters or digits gives "pin"; a leading digit gets an underscore, so
  // "2nd" gives "_2nd".
  if (symbol.empty()) symbol = "pin";
  if (std::isdigit(static_cast<unsigned char>(symbol[0])) != 0) symbol = "_" + symbol;
  return symbol;
}

// Appends _2, _3 and so on until the symbol is free, then reserves it: two pins named "gain"
// become "gain" and "gain_2".
std::string uniqueSymbol(const std::string& wanted, std::set<std::string>& taken) {
  std::string symbol = wanted;
  for (int n = 2; taken.count(symbol) != 0; ++n) symbol = wanted + "_" + std::to_string(n);
  taken.insert(symbol);
  return symbol;
}

// A Turtle string literal.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A Turtle decimal or double that reads back as the same float.
std::string number(double value) {
  // Nine significant digits are enough for a float to read back unchanged.
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  std::string out = text;
  // A bare integer such as 20000 becomes "20000.0" so it is read as a decimal; text holding a
  // point, an exponent or an n is left as it is.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

// Rounds to the nearest integer, halves away from zero, so 1.5 gives "2".
std::string integer(double value) { return std::to_string(std::llround(value)); }

// Every kind but AudioOut is an input. CV ports are marked connectionOptional. Control ports get a
// default and, when known, bounds. List ports become integer enumerations with one scale point per
// item, whose value is the item's position.
std::string portTurtle(const Lv2Port& port, size_t index) {
  std::ostringstream out;
  const bool input = port.kind != Lv2Port::Kind::AudioOut;
  const char* type = port.kind == Lv2Port::Kind::AudioIn || port.kind == Lv2Port::Kind::AudioOut
                         ? "lv2:AudioPort"
                     : port.kind == Lv2Port::Kind::Cv ? "lv2:CVPort"
                                                      : "lv2:ControlPort";
  out << "    [\n"
      << "        a " << (input ? "lv2:InputPort" : "lv2:OutputPort") << " , " << type << " ;\n"
      << "        lv2:index " << index << " ;\n"
      << "        lv2:symbol " << literal(port.symbol) << " ;\n"
      << "        lv2:name " << literal(port.name);
  if (port.kind == Lv2Port::Kind::Cv) {
    out << " ;\n        lv2:portProperty lv2:connectionOptional";
  } else if (port.kind == Lv2Port::Kind::Control) {
    out << " ;\n        lv2:default " << number(port.defaultValue);
    if (port.hasRange) {
      out << " ;\n        lv2:minimum " << number(port.minimum) << " ;\n        lv2:maximum "
          << number(port.maximum);
    }
  } else if (port.kind == Lv2Port::Kind::List) {
    out << " ;\n        lv2:portProperty lv2:integer , lv2:enumeration ;\n"
        << "        lv2:default " << integer(port.defaultValue) << " ;\n"
        << "        lv2:minimum 0 ;\n        lv2:maximum " << integer(port.maximum);
    for (size_t item = 0; item < port.items.size(); ++item) {
      out << " ;\n        lv2:scalePoint [ rdfs:label " << literal(port.items[item])
          << " ; rdf:value " << item << " ]";
    }
  }
  // The final " ;" closes whichever property list the branches above left open.
  out << " ;\n    ]";
  return out.str();
}

// Ports receive lv2:index values in vector order, 0 to n-1, which must match the order of the map
// entries written with the same list.
std::string pluginTurtle(const host::ModuleIdentity& identity, const std::string& uri,
                         const std::vector<Lv2Port>& ports) {
  std::ostringstream out;
  out << "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
      << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
      << "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
      << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      << "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
      << "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
      << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
      << "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
      << "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n"
      << "<" << uri << ">\n"
      << "    a lv2:Plugin ;\n"
      << "    doap:name " << literal(identity.displayName) << " ;\n"
      << "    rdfs:comment "
      << literal(identity.aboutText + "\n\nModule " + identity.identifier +
                 ", bridged by modhost lv2: the module runs in a 32-bit server process of its "
                 "own.")
      << " ;\n"
      << "    lv2:optionalFeature opts:options , log:log , urid:map , work:schedule ;\n"
      // Hosts set their worker up only for plug-ins that say they have one.
      << "    lv2:extensionData work:interface ;\n"
      << "    opts:supportedOption bufsz:nominalBlockLength , bufsz:maxBlockLength ;\n"
      << "    lv2:port\n";
  for (size_t index = 0; index < ports.size(); ++index) {
    // Ports are separated by commas, and the last one ends the statement with a full stop.
    out << portTurtle(ports[index], index) << (index + 1 < ports.size() ? " ,\n" : " .\n");
  }
  return out.str();
}

// Reads the /proc/self/exe link; on failure it returns empty, and findBridgeFile then goes
// straight to the built path.
std::string executableDirectory() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

// The bridge's two binaries: in the build tree this modhost belongs to (found from its own path,
// so a moved build tree still works), else where the build put them.
std::string findBridgeFile(const std::string& relative, const std::string& built) {
  const std::string here = executableDirectory();
  if (!here.empty()) {
    // The relative path is taken from the parent of the executable's folder.
    const fs::path candidate = fs::path(here) / ".." / relative;
    if (fs::exists(candidate)) return fs::canonical(candidate).string();
  }
  if (fs::exists(built)) return built;
  throw ToolError("the LV2 bridge is not built: " + quoted(built) + " is missing");
}

// The files of one bundle, each written under a temporary name in the bundle's folder and
// renamed into place only once all are written: a host that has the old plug-in mapped keeps
// its copy (a rename does not touch the old file, where writing over it would), and a failure
// leaves the bundle as it was.
class StagedBundle {
 public:
  explicit StagedBundle(fs::path directory) : directory(std::move(directory)) {}
  // Removes each temporary not yet renamed. commit clears the list, so after a successful commit
  // there is nothing left to remove.
  ~StagedBundle() {
    for (const Staged& file : files) unlink(file.temporary.c_str());
  }

  void addText(const std::string& name, const std::string& text) {
    // Text files get 0644; copies get 0755 so the server and plug-in stay executable.
    const int fd = createTemporary(name, 0644);
    writeAll(fd, text.data(), text.size(), name);
  }

  void addCopy(const std::string& from, const std::string& name) {
    std::ifstream source(from, std::ios::binary);
    std::ostringstream bytes;
    bytes << source.rdbuf();
    // A source that could not be opened or read leaves the stream failed, and the copy is refused
    // before anything is written.
    if (!source) throw ToolError("cannot read " + quoted(from));
    const std::string content = bytes.str();
    const int fd = createTemporary(name, 0755);
    writeAll(fd, content.data(), content.size(), name);
  }

  // Renames every file into place.
  void commit() {
    for (Staged& file : files) {
      const fs::path target = directory / file.name;
      // The temporary lies in the same folder as the target, so rename replaces the target in one
      // step and never copies across file systems.
      if (std::rename(file.temporary.c_str(), target.c_str()) != 0) {
        throw ToolError("cannot write " + quoted(target.string()) + ": " + std::strerror(errno));
      }
      // Clearing the name marks the file as placed, so the destructor does not try to unlink it.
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
    // Hidden name of the form ".<name>.partial-XXXXXX"; mkstemp replaces the X's to give a fresh
    // file.
    std::string pattern = (directory / ("." + name + ".partial-XXXXXX")).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
      throw ToolError("cannot write in " + quoted(directory.string()) + ": " +
                      std::strerror(errno));
    }
    // Recorded before fchmod, so a file whose mode cannot be set is still unlinked by the
    // destructor.
    files.push_back({name, pattern});
    // mkstemp creates the file as 0600; the final mode is set here.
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
      // An interrupted write is retried. A zero-byte write counts as failure, so the loop cannot
      // spin forever.
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // errno is saved first, because close may overwrite it.
        const int error = errno;
        close(fd);
        throw ToolError("cannot write " + quoted((directory / name).string()) + ": " +
                        std::strerror(error));
      }
      done += static_cast<size_t>(wrote);
    }
    // close can report a failed write, so its result counts too.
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
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  // Control characters are rejected here; everything else is left to bridge::isPlainFileName.
  return bridge::isPlainFileName(name);
}

}  // namespace

// port.pin keeps the host pin number, and null descriptions are skipped. The first Audio input
// becomes the main audio input, and every later one becomes two ports for the same pin. A CV port
// is pushed first, so it takes "<base>_cv" before the Control port takes its symbol. Audio outputs
// map directly, List inputs become enumerations, and any other pin gets no port.
std::vector<Lv2Port> planLv2Ports(const std::vector<const host::PinDescription*>& pins) {
  std::vector<Lv2Port> ports;
  std::set<std::string> symbols;
  bool mainInputSeen = false;
  for (int32_t n = 0; n < static_cast<int32_t>(pins.size()); ++n) {
    const host::PinDescription* pin = pins[static_cast<size_t>(n)];
    if (pin == nullptr) continue;
    Lv2Port port;
    port.pin = n;
    port.name = pin->name;
    const std::string base = symbolFrom(pin->name);
    if (pin->isAudioOutput()) {
      port.kind = Lv2Port::Kind::AudioOut;
    } else if (pin->isAudioInput() && !mainInputSeen) {
      mainInputSeen = true;
      port.kind = Lv2Port::Kind::AudioIn;
    } else if (pin->isAudioInput()) {
      Lv2Port cv = port;
      cv.kind = Lv2Port::Kind::Cv;
      cv.name = pin->name + " (CV)";
      cv.symbol = uniqueSymbol(base + "_cv", symbols);
      ports.push_back(cv);
      port.kind = Lv2Port::Kind::Control;
      port.defaultValue = pin->defaultValue();
      port.hasRange = pin->numericRange(&port.minimum, &port.maximum);
      if (port.hasRange) {
        // The range is widened to hold the default: a range of 10 to 20000 with default 5 gives
        // minimum 5.
        port.minimum = std::min(port.minimum, port.defaultValue);
        port.maximum = std::max(port.maximum, port.defaultValue);
      }
    } else if (pin->datatype == PinDatatype::List && pin->direction != PinDirection::Out) {
      port.kind = Lv2Port::Kind::List;
      port.items = pin->listItems();
      // A List with no items gets the single item "0", so size() - 1 is 0 rather than wrapping
      // around.
      if (port.items.empty()) port.items.push_back("0");
      port.hasRange = true;
      port.maximum = static_cast<double>(port.items.size() - 1);
      // The default is rounded and clamped to the items: 3.6 with {"LP", "HP"} rounds to 4 and is
      // clamped to 1.
      port.defaultValue = std::min(std::max(0.0, std::round(pin->defaultValue())), port.maximum);
    } else {
      continue;
    }
    port.symbol = uniqueSymbol(base, symbols);
    ports.push_back(port);
  }
  return ports;
}

std::string lv2PluginUri(const std::string& identifier) {
  std::string uri = "urn:modhost:lv2:";
  for (const char c : identifier) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Any other byte is percent-encoded in two upper-case hex digits ("a b" gives
    // "urn:modhost:lv2:a%20b"); the buffer holds '%', two digits and the terminator.
    if ((std::isalnum(u) != 0 && u < 128) || c == '-' || c == '.' || c == '_' || c == ':') {
      uri += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", u);
      uri += escaped;
    }
  }
  return uri;
}

std::string lv2BundleName(const std::string& identifier) {
  std::string name = "modhost-";
  for (const char c : identifier) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Unlike the URI, '.' and ':' become '_' as well: "a.b" gives "modhost-a_b.lv2".
    name += (std::isalnum(u) != 0 && u < 128) || c == '-' || c == '_' ? c : '_';
  }
  return name + ".lv2";
}

Lv2Bundle writeLv2Bundle(const Lv2Options& options) {
  if (options.install && !options.outputDirectory.empty()) {
    throw ToolError("give --out or --install, not both");
  }
  // Both bridge binaries are found before the module is loaded, so a missing build fails before
  // any module code runs.
  const std::string plugin = findBridgeFile("lv2/plugin/modhost_lv2_bridge.so", MODHOST_LV2_PLUGIN);
  const std::string server = findBridgeFile("bridge/modhost_lv2_server", MODHOST_LV2_SERVER);
  std::unique_ptr<host::ModuleLibrary> library = loadLibrary(options.library);
  std::unique_ptr<host::HostInstance> instance = createInstance(*library, 1);
  if (instance->pinCount() > kMaxBridgedPins) {
    throw ToolError(quoted(options.library) + " has " + std::to_string(instance->pinCount()) +
                    " pins; the LV2 bridge carries at most " + std::to_string(kMaxBridgedPins));
  }
  const host::ModuleIdentity& identity = library->identity();
  std::vector<const host::PinDescription*> pins;
  for (int32_t n = 0; n < instance->pinCount(); ++n) pins.push_back(instance->pinDescription(n));
  const std::vector<Lv2Port> ports = planLv2Ports(pins);

  Lv2Bundle bundle;
  bundle.uri = lv2PluginUri(identity.identifier);
  bundle.ports = ports.size();
  fs::path directory;
  // The folder is --out when given. Otherwise it is ~/.lv2/<bundle name> with --install, else the
  // bundle name under the current folder.
  if (!options.outputDirectory.empty()) {
    directory = options.outputDirectory;
  } else if (options.install) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') throw ToolError("--install needs HOME to be set");
    directory = fs::path(home) / ".lv2" / lv2BundleName(identity.identifier);
  } else {
    directory = lv2BundleName(identity.identifier);
  }
  const std::string libraryFile = fs::path(options.library).filename().string();
  if (!bundleableName(libraryFile)) {
    throw ToolError("cannot bundle " + quoted(options.library) +
                    ": its file name holds control characters; rename it");
  }
  std::error_code error;
  // Whether the folder already existed is recorded before it is created, so the error path removes
  // only a folder this call made.
  const bool existed = fs::exists(directory, error);
  fs::create_directories(directory, error);
  if (error) {
    throw ToolError("cannot create " + quoted(directory.string()) + ": " + error.message());
  }
  // The reported directory is absolute and normalised, whatever form the options gave it in.
  bundle.directory = fs::absolute(directory).lexically_normal().string();

  bridge::BundleMap map;
  map.uri = bundle.uri;
  map.library = libraryFile;
  map.server = kServerFile;
  for (const Lv2Port& port : ports) {
    bridge::PortMap entry;
    entry.kind = port.kind;
    entry.pin = static_cast<uint32_t>(port.pin);
    // Only List entries carry an item count; defaults are narrowed to float for the map.
    if (port.kind == Lv2Port::Kind::List) entry.items = static_cast<uint32_t>(port.items.size());
    entry.defaultValue = static_cast<float>(port.defaultValue);
    map.ports.push_back(entry);
  }
  try {
    StagedBundle staged(directory);
    staged.addCopy(plugin, kPluginFile);
    staged.addCopy(server, kServerFile);
    // The library keeps its own file name, the one map.library records.
    staged.addCopy(options.library, libraryFile);
    staged.addText(bridge::kBundleMapFile, bridge::writeBundleMap(map));
    // The manifest names only the plug-in's URI, its binary and plugin.ttl, where the full
    // description lies.
    staged.addText("manifest.ttl",
                   "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                   "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
                   "<" +
                       bundle.uri + ">\n    a lv2:Plugin ;\n    lv2:binary <" + kPluginFile +
                       "> ;\n    rdfs:seeAlso <plugin.ttl> .\n");
    staged.addText("plugin.ttl", pluginTurtle(identity, bundle.uri, ports));
    staged.commit();
  } catch (const ToolError&) {
    // A folder made for this bundle goes again; one that was there keeps what it held.
    if (!existed) fs::remove(directory, error);
    throw;
  }
  return bundle;
}

}  // namespace modhost

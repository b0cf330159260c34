#include "lv2_bundle.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "bridge_region.h"
#include "module_session.h"
#include "pin_values.h"
#include "tool_error.h"

#ifndef MODHOST_LV2_PLUGIN
#define MODHOST_LV2_PLUGIN "modhost_lv2_bridge.so"
#endif
#ifndef MODHOST_LV2_SERVER
#define MODHOST_LV2_SERVER "modhost_lv2_server"
#endif

namespace fs = std::filesystem;

namespace modhost {
namespace {

constexpr const char* kPluginFile = "modhost_lv2_bridge.so";
constexpr const char* kServerFile = "modhost_lv2_server";
constexpr int32_t kMaxBridgedPins = static_cast<int32_t>(lv2bridge::kMaxPins);

// [A-Za-z_][A-Za-z0-9_]*, lower case, words joined by one underscore.
std::string symbolFrom(const std::string& name) {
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
  if (symbol.empty()) symbol = "pin";
  if (std::isdigit(static_cast<unsigned char>(symbol[0])) != 0) symbol = "_" + symbol;
  return symbol;
}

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
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  std::string out = text;
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

std::string integer(double value) { return std::to_string(std::llround(value)); }

std::string kindWord(Lv2Port::Kind kind) {
  switch (kind) {
    case Lv2Port::Kind::AudioIn:
      return "audio_in";
    case Lv2Port::Kind::AudioOut:
      return "audio_out";
    case Lv2Port::Kind::Cv:
      return "cv";
    case Lv2Port::Kind::Control:
      return "control";
    case Lv2Port::Kind::List:
      return "list";
  }
  return "";
}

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
  out << " ;\n    ]";
  return out.str();
}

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
      << "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n"
      << "<" << uri << ">\n"
      << "    a lv2:Plugin ;\n"
      << "    doap:name " << literal(identity.displayName) << " ;\n"
      << "    rdfs:comment "
      << literal(identity.aboutText + "\n\nModule " + identity.identifier +
                 ", bridged by modhost lv2: the module runs in a 32-bit server process of its "
                 "own.")
      << " ;\n"
      << "    lv2:optionalFeature opts:options , log:log , urid:map ;\n"
      << "    opts:supportedOption bufsz:nominalBlockLength , bufsz:maxBlockLength ;\n"
      << "    lv2:port\n";
  for (size_t index = 0; index < ports.size(); ++index) {
    out << portTurtle(ports[index], index) << (index + 1 < ports.size() ? " ,\n" : " .\n");
  }
  return out.str();
}

std::string executableDirectory() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

// The bridge's two binaries: beside this build's modhost (build/lv2/...), else where the build
// put them.
std::string findBridgeFile(const std::string& relative, const std::string& built) {
  const std::string here = executableDirectory();
  if (!here.empty()) {
    const fs::path candidate = fs::path(here) / ".." / "lv2" / relative;
    if (fs::exists(candidate)) return fs::canonical(candidate).string();
  }
  if (fs::exists(built)) return built;
  throw ToolError("the LV2 bridge is not built: " + quoted(built) + " is missing");
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) throw ToolError("cannot write " + quoted(path.string()));
}

void copyInto(const std::string& from, const fs::path& to, fs::perms permissions) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(to, permissions, error);
  if (error) {
    throw ToolError("cannot copy " + quoted(from) + " to " + quoted(to.string()) + ": " +
                    error.message());
  }
}

}  // namespace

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
        port.minimum = std::min(port.minimum, port.defaultValue);
        port.maximum = std::max(port.maximum, port.defaultValue);
      }
    } else if (pin->datatype == PinDatatype::List && pin->direction != PinDirection::Out) {
      port.kind = Lv2Port::Kind::List;
      port.items = pin->listItems();
      if (port.items.empty()) port.items.push_back("0");
      port.hasRange = true;
      port.maximum = static_cast<double>(port.items.size() - 1);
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
    name += (std::isalnum(u) != 0 && u < 128) || c == '-' || c == '_' ? c : '_';
  }
  return name + ".lv2";
}

Lv2Bundle writeLv2Bundle(const Lv2Options& options) {
  if (options.install && !options.outputDirectory.empty()) {
    throw ToolError("give --out or --install, not both");
  }
  const std::string plugin = findBridgeFile("plugin/modhost_lv2_bridge.so", MODHOST_LV2_PLUGIN);
  const std::string server = findBridgeFile("modhost_lv2_server", MODHOST_LV2_SERVER);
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
  if (!options.outputDirectory.empty()) {
    directory = options.outputDirectory;
  } else if (options.install) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') throw ToolError("--install needs HOME to be set");
    directory = fs::path(home) / ".lv2" / lv2BundleName(identity.identifier);
  } else {
    directory = lv2BundleName(identity.identifier);
  }
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) {
    throw ToolError("cannot create " + quoted(directory.string()) + ": " + error.message());
  }
  bundle.directory = fs::absolute(directory).lexically_normal().string();

  const std::string libraryFile = fs::path(options.library).filename().string();
  const fs::perms executable = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
  copyInto(plugin, directory / kPluginFile, executable);
  copyInto(server, directory / kServerFile, executable);
  copyInto(options.library, directory / libraryFile, executable);

  std::ostringstream map;
  map << "# What each port of this bundle drives; read by " << kPluginFile << ".\n"
      << "uri " << bundle.uri << "\n"
      << "library " << libraryFile << "\n"
      << "server " << kServerFile << "\n";
  for (size_t index = 0; index < ports.size(); ++index) {
    const Lv2Port& port = ports[index];
    map << "port " << index << " " << kindWord(port.kind) << " " << port.pin;
    if (port.kind == Lv2Port::Kind::List) map << " " << port.items.size();
    if (port.kind == Lv2Port::Kind::List || port.kind == Lv2Port::Kind::Control) {
      map << " " << number(port.defaultValue);
    }
    map << "\n";
  }
  writeText(directory / "bridge.map", map.str());
  writeText(directory / "manifest.ttl",
            "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
            "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
            "<" +
                bundle.uri + ">\n    a lv2:Plugin ;\n    lv2:binary <" + kPluginFile +
                "> ;\n    rdfs:seeAlso <plugin.ttl> .\n");
  writeText(directory / "plugin.ttl", pluginTurtle(identity, bundle.uri, ports));
  return bundle;
}

}  // namespace modhost

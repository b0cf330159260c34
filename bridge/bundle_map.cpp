/*
 * Reads and writes the map text that bundle_map.h describes. writeBundleMap prints a line for each
 * named file and each described port, quoting texts and printing floats with nine significant
 * digits so they read back exactly. parseMap splits each line into words, dispatches on the first
 * word, and fills the map, adding each port to the plug-in named most recently. readMap loads a
 * whole file and hands it to parseMap; its `bridged` flag decides whether the library and the
 * server must be named.
 */
#include "bridge/bundle_map.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bridge/region.h"

namespace bridge {
namespace {

// Ports a module with kMaxPins pins can need: each pin is at most a CV port and a control port
// for each of a few units.
constexpr uint32_t kMaxPorts = 4 * kMaxPins;

// Used in both directions: parsePort turns a word into a kind, and portKindWord turns a kind back
// into its word. None has no entry.
struct KindWord {
  PortKind kind;
  const char* word;
};
constexpr KindWord kKindWords[] = {{PortKind::AudioIn, "audio_in"},
                                   {PortKind::AudioOut, "audio_out"},
                                   {PortKind::Cv, "cv"},
                                   {PortKind::Control, "control"},
                                   {PortKind::List, "list"}};

// Escapes exactly the two characters splitWords unescapes, so a"b is written as "a\"b" and reads
// back as one word.
std::string quotedText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Splits a line into words: blank-separated, or quoted with \" and \\ escapes.
bool splitWords(const std::string& line, std::vector<std::string>* words) {
  size_t at = 0;
  while (true) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    if (at == line.size()) return true;
    std::string word;
    if (line[at] == '"') {
      ++at;
      while (at < line.size() && line[at] != '"') {
        // A backslash takes the next character literally. A backslash that ends the line is kept,
        // which leaves the quote unterminated.
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        word += line[at++];
      }
      // The line ended before the closing quote, and parseMap reports this as "unterminated
      // quote".
      if (at == line.size()) return false;
      ++at;
    } else {
      // Only blanks end an unquoted word, so a quote inside one, as in ab"c, is kept as a plain
      // character.
      while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') {
        word += line[at++];
      }
    }
    // A quoted "" yields an empty word. parseMap refuses it as a plug-in URI and as a file name.
    words->push_back(word);
  }
}

bool parseNumber(const std::string& word, uint32_t limit, uint32_t* value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(word.c_str(), &end, 10);
  // The limit is exclusive, so "32" with limit 32 fails. A value too large for strtoul comes back
  // as ULONG_MAX, which also fails the limit check.
  if (word.empty() || *end != '\0' || word[0] == '-' || parsed >= limit) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool parseInteger(const std::string& word, int32_t* value) {
  char* end = nullptr;
  const long parsed = std::strtol(word.c_str(), &end, 10);
  // Accepts the signed 16-bit range, -32768 to 32767. An overflow in strtol yields LONG_MIN or
  // LONG_MAX, both of which lie outside that range.
  if (word.empty() || *end != '\0' || parsed < -32768 || parsed > 32767) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

bool parseFloat(const std::string& word, float* value) {
  char* end = nullptr;
  *value = std::strtof(word.c_str(), &end);
  // strtof accepts "inf" and "nan", and too large a value such as 1e50 becomes infinity; the
  // isfinite check refuses all of these.
  return !word.empty() && *end == '\0' && std::isfinite(*value);
}

// "0,2,5" as one bit per item.
bool parseItemSet(const std::string& word, uint32_t* items) {
  *items = 0;
  // For example, "0,2,5" gives 1 + 4 + 32 = 37. A repeated item sets the same bit again. An empty
  // item or an item of 32 or more fails, and an empty list fails at the final check.
  std::istringstream list(word);
  std::string item;
  while (std::getline(list, item, ',')) {
    uint32_t number = 0;
    if (!parseNumber(item, 32, &number)) return false;
    *items |= 1u << number;
  }
  return *items != 0;
}

// The PortMap starts with kind None, so a kind word missing from kKindWords is refused below. Each
// attribute is accepted only for its kinds and only when its values follow; an attribute given
// twice keeps its last value.
bool parsePort(const std::vector<std::string>& words, uint32_t* index, PortMap* port) {
  // port INDEX KIND PIN [ATTRIBUTE VALUE...]
  if (words.size() < 4 || !parseNumber(words[1], kMaxPorts, index) ||
      !parseNumber(words[3], kMaxPins, &port->pin)) {
    return false;
  }
  for (const KindWord& entry : kKindWords) {
    if (words[2] == entry.word) port->kind = entry.kind;
  }
  if (port->kind == PortKind::None) return false;
  const bool setting = port->kind == PortKind::Control || port->kind == PortKind::List;
  bool hasDefault = false;
  for (size_t at = 4; at < words.size(); ++at) {
    const std::string& attribute = words[at];
    const bool more = at + 1 < words.size();
    if (attribute == "default" && setting && more) {
      if (!parseFloat(words[++at], &port->defaultValue)) return false;
      hasDefault = true;
    } else if (attribute == "range" && port->kind == PortKind::Control && at + 2 < words.size()) {
      if (!parseFloat(words[at + 1], &port->minimum) ||
          !parseFloat(words[at + 2], &port->maximum) || port->minimum > port->maximum) {
        return false;
      }
      port->hasRange = true;
      at += 2;
    } else if (attribute == "items" && port->kind == PortKind::List && more) {
      // The limit 0x8000 allows 1 to 32767 items.
      if (!parseNumber(words[++at], 0x8000, &port->items) || port->items == 0) return false;
    } else if (attribute == "from" && port->kind == PortKind::List && more) {
      if (!parseInteger(words[++at], &port->firstItem)) return false;
    } else if (attribute == "when" && port->kind == PortKind::Control && at + 2 < words.size()) {
      uint32_t selector = 0;
      if (!parseNumber(words[at + 1], kMaxPins, &selector) ||
          !parseItemSet(words[at + 2], &port->selectorItems)) {
        return false;
      }
      port->selectorPin = static_cast<int32_t>(selector);
      at += 2;
    } else {
      return false;
    }
  }
  if (port->kind == PortKind::List && port->items == 0) return false;
  // Control and List ports must carry a default, and a List port must also carry items. For
  // example, "port 2 control 1" with no default is refused.
  return !setting || hasDefault;
}

std::string numberText(float value) {
  char number[32];
  // Nine significant digits are enough for any float to read back exactly; 0.1f prints as
  // 0.100000001.
  std::snprintf(number, sizeof number, "%.9g", static_cast<double>(value));
  return number;
}

}  // namespace

const char* portKindWord(PortKind kind) {
  for (const KindWord& entry : kKindWords) {
    if (entry.kind == kind) return entry.word;
  }
  // parsePort accepts no "none" word.
  return "none";
}

bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  // "dir/" and "dir" both give "dir/x". An empty directory gives "/x".
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

const PluginMap* BundleMap::plugin(const std::string& uri) const {
  // Returns the first match; parseMap refuses duplicate URIs, so a parsed map has at most one
  // match.
  for (const PluginMap& candidate : plugins) {
    if (candidate.uri == uri) return &candidate;
  }
  return nullptr;
}

std::string writeBundleMap(const BundleMap& map) {
  std::ostringstream out;
  out << "# The bundle's files, and what each port of each plug-in drives:\n"
      << "# port INDEX KIND PIN [default V] [range LOW HIGH] [items N] [from F] [when PIN ITEMS]\n";
  // A native bundle's map has no library and no server: its plug-ins run in the host.
  if (!map.library.empty()) out << "library " << quotedText(map.library) << "\n";
  if (!map.server.empty()) out << "server " << quotedText(map.server) << "\n";
  for (const PluginMap& plugin : map.plugins) {
    out << "plugin " << quotedText(plugin.uri) << "\n";
    for (size_t index = 0; index < plugin.ports.size(); ++index) {
      const PortMap& port = plugin.ports[index];
      // Indexes that no line described are skipped, so gaps in the port vector come back as gaps
      // when read.
      if (port.kind == PortKind::None) continue;
      out << "port " << index << " " << portKindWord(port.kind) << " " << port.pin;
      if (port.kind == PortKind::Control || port.kind == PortKind::List) {
        out << " default " << numberText(port.defaultValue);
      }
      if (port.kind == PortKind::Control && port.hasRange) {
        out << " range " << numberText(port.minimum) << " " << numberText(port.maximum);
      }
      if (port.kind == PortKind::List) {
        out << " items " << port.items;
        // Zero is PortMap's default for firstItem, so leaving it out reads back the same value.
        if (port.firstItem != 0) out << " from " << port.firstItem;
      }
      if (port.kind == PortKind::Control && port.selectorPin >= 0) {
        out << " when " << port.selectorPin << " ";
        const char* separator = "";
        // Items are printed in ascending bit order, so 37 becomes "0,2,5".
        for (uint32_t item = 0; item < 32; ++item) {
          if ((port.selectorItems >> item & 1u) == 0) continue;
          out << separator << item;
          separator = ",";
        }
      }
      out << "\n";
    }
  }
  return out.str();
}

namespace {
// Appends to *map without clearing it first, and sets *error only on failure. Lines are counted
// from 1 for the message.
bool parseMap(const std::string& text, BundleMap* map, std::string* error, bool bridged) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::vector<std::string> words;
    const bool split = splitWords(line, &words);
    // A blank line, or a line whose first word starts with '#', is skipped; such lines still count
    // toward the line number.
    if (split && (words.empty() || words[0][0] == '#')) continue;
    auto fail = [&](const std::string& why) {
      *error = "bridge.map line " + std::to_string(number) + ": " + why + ": " + line;
      return false;
    };
    if (!split) return fail("unterminated quote");
    const std::string& key = words[0];
    if (key == "plugin" || key == "library" || key == "server") {
      if (words.size() != 2) return fail("expected one text after '" + key + "'");
      if (key == "plugin") {
        if (words[1].empty() || map->plugin(words[1]) != nullptr) {
          return fail("a plug-in needs a URI of its own");
        }
        map->plugins.push_back({words[1], {}});
        continue;
      }
      // A repeated library or server line replaces the earlier one.
      if (!isPlainFileName(words[1]))
        return fail("the " + key + " must be a file inside the bundle");
      (key == "library" ? map->library : map->server) = words[1];
    } else if (key == "port") {
      if (map->plugins.empty()) return fail("a port before any plug-in");
      // Ports belong to the last plugin line, which is why a port line before any plugin line is
      // refused.
      std::vector<PortMap>& ports = map->plugins.back().ports;
      uint32_t index = 0;
      PortMap port;
      if (!parsePort(words, &index, &port)) return fail("bad port");
      // Resizing fills the new entries with default PortMaps of kind None. For example, "port 6"
      // on an empty vector makes indexes 0 to 5 None.
      if (ports.size() <= index) ports.resize(index + 1);
      if (ports[index].kind != PortKind::None) return fail("port described twice");
      ports[index] = port;
    } else {
      return fail("unknown key '" + key + "'");
    }
  }
  // A ports.map (not bridged) still needs a plug-in. Any library or server lines it holds are
  // accepted and kept.
  if (map->plugins.empty() || (bridged && (map->library.empty() || map->server.empty()))) {
    *error = "bridge.map names no plug-in, no library or no server";
    return false;
  }
  return true;
}

bool readMap(const std::string& directory, const char* name, BundleMap* map, std::string* error,
             bool bridged) {
  const std::string path = joinPath(directory, name);
  // Binary mode passes the bytes through unchanged; splitWords treats '\r' as a blank, so CRLF
  // lines still parse.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return parseMap(text.str(), map, error, bridged);
}
}  // namespace

bool parseBundleMap(const std::string& text, BundleMap* map, std::string* error) {
  return parseMap(text, map, error, true);
}

bool readBundleMap(const std::string& directory, BundleMap* map, std::string* error) {
  return readMap(directory, kBundleMapFile, map, error, true);
}

bool readPortMap(const std::string& directory, BundleMap* map, std::string* error) {
  return readMap(directory, kPortMapFile, map, error, false);
}

}  // namespace bridge

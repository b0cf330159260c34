#include "bridge/bundle_map.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bridge/region.h"

namespace bridge {
namespace {

// Ports a module with kMaxPins pins can need: each pin is at most a CV and a control port.
constexpr uint32_t kMaxPorts = 2 * kMaxPins;

struct KindWord {
  PortKind kind;
  const char* word;
};
constexpr KindWord kKindWords[] = {{PortKind::AudioIn, "audio_in"},
                                   {PortKind::AudioOut, "audio_out"},
                                   {PortKind::Cv, "cv"},
                                   {PortKind::Control, "control"},
                                   {PortKind::List, "list"}};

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
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        word += line[at++];
      }
      if (at == line.size()) return false;
      ++at;
    } else {
      while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') {
        word += line[at++];
      }
    }
    words->push_back(word);
  }
}

bool parseNumber(const std::string& word, uint32_t limit, uint32_t* value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(word.c_str(), &end, 10);
  if (word.empty() || *end != '\0' || word[0] == '-' || parsed >= limit) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool parseFloat(const std::string& word, float* value) {
  char* end = nullptr;
  *value = std::strtof(word.c_str(), &end);
  return !word.empty() && *end == '\0';
}

bool parsePort(const std::vector<std::string>& words, uint32_t* index, PortMap* port) {
  // port INDEX KIND PIN [ITEMS] [DEFAULT]
  if (words.size() < 4 || !parseNumber(words[1], kMaxPorts, index) ||
      !parseNumber(words[3], kMaxPins, &port->pin)) {
    return false;
  }
  for (const KindWord& entry : kKindWords) {
    if (words[2] == entry.word) port->kind = entry.kind;
  }
  size_t next = 4;
  switch (port->kind) {
    case PortKind::List:
      if (words.size() != 6 || !parseNumber(words[next++], 0x8000, &port->items) ||
          port->items == 0) {
        return false;
      }
      return parseFloat(words[next], &port->defaultValue);
    case PortKind::Control:
      return words.size() == 5 && parseFloat(words[next], &port->defaultValue);
    case PortKind::AudioIn:
    case PortKind::AudioOut:
    case PortKind::Cv:
      return words.size() == 4;
    case PortKind::None:
      break;
  }
  return false;
}

}  // namespace

const char* portKindWord(PortKind kind) {
  for (const KindWord& entry : kKindWords) {
    if (entry.kind == kind) return entry.word;
  }
  return "none";
}

bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string writeBundleMap(const BundleMap& map) {
  std::ostringstream out;
  out << "# What each port of this bundle drives: port INDEX KIND PIN [ITEMS] [DEFAULT].\n"
      << "uri " << quotedText(map.uri) << "\n"
      << "library " << quotedText(map.library) << "\n"
      << "server " << quotedText(map.server) << "\n";
  for (size_t index = 0; index < map.ports.size(); ++index) {
    const PortMap& port = map.ports[index];
    if (port.kind == PortKind::None) continue;
    out << "port " << index << " " << portKindWord(port.kind) << " " << port.pin;
    if (port.kind == PortKind::List) out << " " << port.items;
    if (port.kind == PortKind::List || port.kind == PortKind::Control) {
      char number[32];
      std::snprintf(number, sizeof number, "%.9g", static_cast<double>(port.defaultValue));
      out << " " << number;
    }
    out << "\n";
  }
  return out.str();
}

bool parseBundleMap(const std::string& text, BundleMap* map, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::vector<std::string> words;
    const bool split = splitWords(line, &words);
    if (split && (words.empty() || words[0][0] == '#')) continue;
    auto fail = [&](const std::string& why) {
      *error = "bridge.map line " + std::to_string(number) + ": " + why + ": " + line;
      return false;
    };
    if (!split) return fail("unterminated quote");
    const std::string& key = words[0];
    if (key == "uri" || key == "library" || key == "server") {
      if (words.size() != 2) return fail("expected one text after '" + key + "'");
      if (key != "uri" && !isPlainFileName(words[1])) {
        return fail("the " + key + " must be a file inside the bundle");
      }
      (key == "uri" ? map->uri : key == "library" ? map->library : map->server) = words[1];
    } else if (key == "port") {
      uint32_t index = 0;
      PortMap port;
      if (!parsePort(words, &index, &port)) return fail("bad port");
      if (map->ports.size() <= index) map->ports.resize(index + 1);
      if (map->ports[index].kind != PortKind::None) return fail("port described twice");
      map->ports[index] = port;
    } else {
      return fail("unknown key '" + key + "'");
    }
  }
  if (map->uri.empty() || map->library.empty() || map->server.empty()) {
    *error = "bridge.map names no uri, no library or no server";
    return false;
  }
  return true;
}

bool readBundleMap(const std::string& directory, BundleMap* map, std::string* error) {
  const std::string path = joinPath(directory, kBundleMapFile);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return parseBundleMap(text.str(), map, error);
}

}  // namespace bridge

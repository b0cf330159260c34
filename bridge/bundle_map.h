// bridge.map: the file beside a bridged plug-in that names its files and says what each of its
// ports drives. `modhost lv2` writes it and the client reads it, both through this one type.
//
//   # comment
//   uri "urn:modhost:lv2:KR_Cascadix2"
//   library "libbiquad_cascade.so"
//   server "modhost_lv2_server"
//   port 0 audio_in 0            port INDEX KIND PIN [ITEMS] [DEFAULT]
//   port 2 control 1 1000
//   port 5 list 5 8 2
//
// Texts are quoted, with \" and \\ as the only escapes, so a file name may hold blanks. The
// library and the server must be plain file names inside the bundle: a map that names anything
// else (a path, "..") is refused, since the client runs what the map names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bridge {

constexpr const char* kBundleMapFile = "bridge.map";

enum class PortKind : uint32_t {
  None,      // an index no line describes
  AudioIn,   // the module's main Audio input
  AudioOut,  // an Audio output
  Cv,        // an optional audio-rate input for the Control port of the same pin
  Control,   // an Audio input held at the port's value, in volts
  List,      // a List pin's item number
};

struct PortMap {
  PortKind kind = PortKind::None;
  uint32_t pin = 0;
  uint32_t items = 0;         // List: number of items
  float defaultValue = 0.0f;  // Control and List: the value while no port is connected
};

struct BundleMap {
  std::string uri;
  std::string library;  // file names inside the bundle
  std::string server;
  std::vector<PortMap> ports;  // by port index
};

// The map's text; the reader gives back the same map.
std::string writeBundleMap(const BundleMap& map);
// False with a one-line reason for anything it cannot take whole.
bool parseBundleMap(const std::string& text, BundleMap* map, std::string* error);
// Reads DIRECTORY/bridge.map.
bool readBundleMap(const std::string& directory, BundleMap* map, std::string* error);

// A name that stays inside the folder it is joined to: not empty, no '/', not "." or "..".
bool isPlainFileName(const std::string& name);
std::string joinPath(const std::string& directory, const std::string& name);

const char* portKindWord(PortKind kind);

}  // namespace bridge

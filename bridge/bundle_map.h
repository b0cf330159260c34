// bridge.map: the file beside a bridged plug-in binary that names the bundle's files and, for
// each plug-in the bundle offers, what each of its ports drives. `modhost lv2` writes it and the
// client reads it, both through this one type.
//
//   # comment
//   library "libbiquad_cascade.so"
//   server "modhost_lv2_server"
//   plugin "urn:modhost:lv2:KR_Cascadix2"
//   port 0 audio_in 0
//   port 1 cv 1
//   port 2 control 1 default 1000 range 10 20000 when 7 0,2
//   port 6 list 5 items 8 default 3 from 1
//   plugin "urn:modhost:lv2:KR_Cascadix2:nocv"
//   ...
//
// A port line is `port INDEX KIND PIN` and then attributes: `default V` (Control, List: the value
// while no port is connected), `range LOW HIGH` (Control: values are held inside it), `items N`
// (List: the number of items), `from F` (List: the port carries F for item 0, F + 1 for item 1,
// ...; for lists of numbers), `when PIN I,J,...` (Control: the port drives its pin only while
// List pin PIN holds one of these items; for pins read in another unit in another mode).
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
// A native bundle's map: the same lines without `library` and `server`, for plug-ins that run
// the module in the host's process (lv2/native) and read only what each port drives.
constexpr const char* kPortMapFile = "ports.map";

enum class PortKind : uint32_t {
  None,      // an index no line describes
  AudioIn,   // the module's main Audio input
  AudioOut,  // an Audio output
  Cv,        // an audio-rate input added, in module samples, to the Control port of its pin
  Control,   // an Audio input held at the port's value, in volts
  List,      // a List pin's item
};

struct PortMap {
  PortKind kind = PortKind::None;
  uint32_t pin = 0;
  float defaultValue = 0.0f;
  bool hasRange = false;
  float minimum = 0.0f;
  float maximum = 0.0f;
  uint32_t items = 0;          // List
  int32_t firstItem = 0;       // List: the port value of item 0
  int32_t selectorPin = -1;    // Control: the List pin whose item decides whether this port drives
  uint32_t selectorItems = 0;  // ... one bit per item for which it does
};

struct PluginMap {
  std::string uri;
  std::vector<PortMap> ports;  // by port index
};

struct BundleMap {
  std::string library;  // file names inside the bundle
  std::string server;
  std::vector<PluginMap> plugins;

  // The plug-in of this URI; null when the bundle offers none.
  const PluginMap* plugin(const std::string& uri) const;
};

// The map's text; the reader gives back the same map.
std::string writeBundleMap(const BundleMap& map);
// False with a one-line reason for anything it cannot take whole.
bool parseBundleMap(const std::string& text, BundleMap* map, std::string* error);
// Reads DIRECTORY/bridge.map.
bool readBundleMap(const std::string& directory, BundleMap* map, std::string* error);
// Reads DIRECTORY/ports.map, which needs no library and no server.
bool readPortMap(const std::string& directory, BundleMap* map, std::string* error);

// A name that stays inside the folder it is joined to: not empty, no '/', not "." or "..".
bool isPlainFileName(const std::string& name);
std::string joinPath(const std::string& directory, const std::string& name);

const char* portKindWord(PortKind kind);

}  // namespace bridge

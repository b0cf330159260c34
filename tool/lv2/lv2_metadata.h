// What an LV2 host is told about a module: its plug-ins, their ports and the Turtle that
// describes them. The one metadata writer for every LV2 form of a module.
//
// A module becomes two plug-ins of one bundle: one with a CV input beside each control (for
// hosts that patch audio-rate signals into plug-ins: jalv, modular hosts), one without (for
// hosts that refuse CV ports altogether, Ardour among them). Ports follow the pins:
// - the first Audio input and every Audio output are audio ports;
// - every other Audio input is a control port in volts, the unit of the modules' own texts, with
//   its default and range, and (in the CV form) a CV port added to it;
// - every List input or setting is an integer port: the items' numbers where the items are
//   consecutive numbers ("Filter Stages" 1 to 8), else an enumeration of the items from 0.
// A module this tool knows (the table in lv2_metadata.cpp) is shown better still: its LV2 class,
// and pins read in two units (Hz or pitch volts, chosen by a mode list) as one port per unit
// with a range that holds in that unit, and the mode saying which port drives the pin.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bundle_map.h"
#include "host/host_instance.h"
#include "host/module_library.h"

namespace modhost {

// Bridged: any module library through the bridge's server (urn:modhost:lv2:ID). Native: our own
// two modules built for x86-64 and run in the host's process (lv2/native), under the project's
// own URIs (urn:modular-modules:lv2:ID), real-time capable, with factory presets.
enum class Lv2Form { Bridged, Native };

// One LV2 port, in index order.
struct Lv2Port {
  using Kind = bridge::PortKind;
  Kind kind = Kind::AudioIn;
  int32_t pin = -1;
  std::string symbol;
  std::string name;
  double defaultValue = 0.0;
  bool hasRange = false;
  double minimum = 0.0;
  double maximum = 0.0;
  std::vector<std::string> items;  // List: the texts, item 0 first
  int32_t firstItem = 0;           // List of numbers: the number of item 0
  std::string unit;                // Control: "hz", "volt" or empty
  bool logarithmic = false;
  int32_t selectorPin = -1;    // Control: drives its pin only while this List pin holds ...
  uint32_t selectorItems = 0;  // ... one of these items (a bit per item)
};

// The ports a module's pins become, given one description per host pin (null where none covers
// it), with the CV ports. Symbols are unique and valid LV2 symbols.
std::vector<Lv2Port> planLv2Ports(const std::vector<const host::PinDescription*>& pins,
                                  const std::string& identifier = std::string());

struct Lv2Plugin {
  std::string uri;
  std::string name;
  bool withCv = false;
  std::vector<Lv2Port> ports;
};

// The module's plug-ins: the form without CV ports first (its URI is the module's own), then
// the one with them.
std::vector<Lv2Plugin> planLv2Plugins(const host::ModuleIdentity& identity,
                                      const std::vector<const host::PinDescription*>& pins,
                                      Lv2Form form = Lv2Form::Bridged);

// The stable plug-in URI and the bundle's directory name for a module identifier.
std::string lv2PluginUri(const std::string& identifier, Lv2Form form = Lv2Form::Bridged);
std::string lv2BundleName(const std::string& identifier, Lv2Form form = Lv2Form::Bridged);
// The file name of the native plug-in binary for a module; empty for modules without one.
std::string lv2NativeBinary(const std::string& identifier);

// A display name split into the name and a trailing version ("KR_Cascadix2 1.0.1+" into
// "KR_Cascadix2" and "1.0.1+"); the version is empty when the name ends in none.
void splitVersion(const std::string& displayName, std::string* name, std::string* version);

// The Turtle of plugin.ttl (every plug-in of the bundle) and of manifest.ttl.
std::string pluginsTurtle(const host::ModuleIdentity& identity,
                          const std::vector<Lv2Plugin>& plugins, Lv2Form form = Lv2Form::Bridged);
// With `presets`, the manifest names the factory presets of presets.ttl as well.
std::string manifestTurtle(const std::vector<Lv2Plugin>& plugins, const std::string& binary,
                           const std::string& identifier = std::string(), bool presets = false);
// The factory presets of a module (presets.ttl), each applying to every plug-in of the bundle and
// setting every control port (those it does not name to their defaults); empty when the module
// has none.
std::string presetsTurtle(const std::string& identifier, const std::vector<Lv2Plugin>& plugins);

// The bundle map's entry for one plug-in.
bridge::PluginMap bundleMapEntry(const Lv2Plugin& plugin);

}  // namespace modhost

/*
 * Builds the LV2 description of one module from its pin list: which ports each plug-in has, the
 * Turtle for plugin.ttl, manifest.ttl and presets.ttl, and the port map the bridge reads.
 * planLv2Plugins runs first and calls planLv2Ports once; its plug-ins then feed pluginsTurtle,
 * manifestTurtle, presetsTurtle and bundleMapEntry. Two tables keyed by module identifier shape
 * the result: kModuleShows replaces a pin's generic knob with one knob per unit and gives the LV2
 * class and native binary, and kModulePresets holds factory presets. Preset code takes
 * plugins.front() as the form without CV ports, which planLv2Plugins always puts first.
 */
#include "tool/lv2/lv2_metadata.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

namespace modhost {
namespace {

// --- how the modules this tool knows are best shown ----------------------------------------

// One control port for one unit of a pin.
struct UnitKnob {
  const char* symbol;
  const char* name;
  const char* unit;  // "hz", "volt" or ""
  // Range and default in the knob's own unit, written to lv2:minimum, lv2:maximum and lv2:default
  // as they stand.
  double minimum;
  double maximum;
  double defaultValue;
  bool logarithmic;
  // Read as a set of item bits: 0x5 sets bits 0 and 2, so Cascadix2's cutoff knob applies in Hz/Q
  // and Hz/Res, and 0xA (bits 1 and 3) picks the two Pitch modes.
  uint32_t modeItems;  // the items of the mode pin in which the pin reads this knob (0: always)
};

// A pin shown as one CV port followed by knobCount unit knobs; only the first knobCount entries of
// knobs are read.
struct PinShow {
  int32_t pin;
  int32_t modePin;  // the List pin that chooses the unit; -1: one unit
  const char* cvSymbol;
  const char* cvName;
  UnitKnob knobs[2];
  int knobCount;
};

struct ModuleShow {
  const char* identifier;
  const char* lv2Class;
  // Empty of meaning for bridged bundles; lv2NativeBinary returns it.
  const char* nativeBinary;  // lv2/native's binary for this module
  PinShow pins[2];
  int pinCount;
};

// KR_Cascadix2's "Input Mode" (pin 7) items: 0 Hz/Q, 1 Pitch/Res, 2 Hz/Res, 3 Pitch/Q. Its
// cutoff pin reads Hz or pitch volts (1 V per octave, 5 V = 440 Hz, 0 V = 13.75 Hz); its Q pin
// reads Q or resonance volts (0 to 10 V over the resonance table). The quantizer's step is in
// volts, like its signal.
constexpr ModuleShow kModuleShows[] = {
    {"KR_Cascadix2",
     "FilterPlugin",
     "cascadix2_lv2.so",
     {{1,
       7,
       "cutoff_cv",
       "Cutoff CV",
       {{"cutoff", "Cutoff", "hz", 10.0, 20000.0, 1000.0, true, 0x5},
        {"pitch", "Pitch", "volt", 0.0, 10.0, 5.0, false, 0xA}},
       2},
      {2,
       7,
       "q_cv",
       "Q CV",
       {{"q", "Q", "", 0.01, 30.0, 2.0, true, 0x9},
        {"resonance", "Resonance", "volt", 0.0, 10.0, 2.0, false, 0x6}},
       2}},
     2},
    {"pw:Quantizer",
     "UtilityPlugin",
     "quantizer_lv2.so",
     {{1,
       -1,
       "step_size_cv",
       "Step Size CV",
       {{"step_size", "Step Size", "volt", 0.001, 10.0, 1.0, true, 0}},
       1}},
     1},
};

// Factory presets of the native bundles: what each module does, one setting each. Port symbols as
// planLv2Ports names them; every control port a preset leaves out is set to its default.
struct PresetValue {
  const char* symbol;
  double value;
};

struct FactoryPreset {
  const char* slug;
  const char* label;
  // Entries left out of the initializer are zeroed, so their symbol is null; presetsTurtle skips
  // those.
  PresetValue values[6];
};

// Bounds every preset loop, since a module that fills all five slots has no null slug to stop on.
constexpr int kMaxPresets = 5;

struct ModulePresets {
  const char* identifier;
  FactoryPreset presets[kMaxPresets];  // the first without a slug ends the list
};

constexpr ModulePresets kModulePresets[] = {
    {"KR_Cascadix2",
     {{"steep-low-pass",
       "Steep low-pass",
       {{"filter_type", 0}, {"filter_stages", 8}, {"cutoff", 800}, {"q", 0.7071}}},
      {"resonant-band-pass",
       "Resonant band-pass sweep",
       {{"filter_type", 3},
        {"filter_stages", 2},
        {"gain_compensation", 1},
        {"cutoff", 1200},
        {"q", 8}}},
      {"notch", "Notch", {{"filter_type", 4}, {"filter_stages", 2}, {"cutoff", 1000}, {"q", 2}}},
      {"rumble-high-pass",
       "Rumble high-pass",
       {{"filter_type", 1}, {"filter_stages", 4}, {"cutoff", 60}, {"q", 0.7071}}},
      {"pitch-tracking-low-pass",
       "Pitch-tracking low-pass (1 V/oct)",
       {{"filter_type", 0}, {"filter_stages", 4}, {"input_mode", 3}, {"pitch", 6}, {"q", 1.5}}}}},
    {"pw:Quantizer",
     {{"coarse-steps", "Coarse steps (1 V)", {{"step_size", 1}, {"resolution", 0}}},
      {"semitones", "Semitones (1/12 V)", {{"step_size", 1.0 / 12.0}, {"resolution", 0}}},
      {"fine-steps", "Fine steps (10 mV)", {{"step_size", 0.01}, {"resolution", 0}}},
      {"block-rate-crush", "Block-rate crush (0.5 V)", {{"step_size", 0.5}, {"resolution", 1}}}}},
};

// Exact match on the identifier; nullptr means the module gets no presets in manifest.ttl or
// presets.ttl.
const ModulePresets* findPresets(const std::string& identifier) {
  for (const ModulePresets& presets : kModulePresets) {
    if (identifier == presets.identifier) return &presets;
  }
  return nullptr;
}

// nullptr for modules not in the table: they get generic ports, no LV2 class and no native binary.
const ModuleShow* findShow(const std::string& identifier) {
  for (const ModuleShow& show : kModuleShows) {
    if (identifier == show.identifier) return &show;
  }
  return nullptr;
}

const PinShow* findPinShow(const ModuleShow* show, int32_t pin) {
  // A null show is tested in the loop condition, so findShow's result can be passed straight in.
  for (int k = 0; show != nullptr && k < show->pinCount; ++k) {
    if (show->pins[k].pin == pin) return &show->pins[k];
  }
  return nullptr;
}

// --- symbols and names -----------------------------------------------------------------------

// [A-Za-z_][A-Za-z0-9_]*, lower case, words joined by one underscore.
std::string symbolFrom(const std::string& name) {
  // Example "2nd Out!": "2nd", the blank adds "_", "out", "!" adds "_", the trailing "_" is
  // dropped, and the leading digit gives "_2nd_out". Bytes of 128 and up count as separators, and
  // separators before the first letter add nothing.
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
  // A name with no ASCII letter or digit still needs a symbol.
  if (symbol.empty()) symbol = "pin";
  // The grammar above forbids a leading digit, so an underscore goes first.
  if (std::isdigit(static_cast<unsigned char>(symbol[0])) != 0) symbol = "_" + symbol;
  return symbol;
}

std::string uniqueSymbol(const std::string& wanted, std::set<std::string>& taken) {
  std::string symbol = wanted;
  // Duplicates get a counter: a second "gain" becomes "gain_2", a third "gain_3"; the loop keeps
  // counting if a suffixed form is itself taken.
  for (int n = 2; taken.count(symbol) != 0; ++n) symbol = wanted + "_" + std::to_string(n);
  // Recorded so later pins and the knobs of shown pins cannot reuse it.
  taken.insert(symbol);
  return symbol;
}

std::string trimmed(const std::string& text) {
  // Only blanks and tabs are trimmed; an all-blank name comes back empty.
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The items' numbers when they are consecutive integers ("1,2,...,8"); false otherwise.
bool consecutiveNumbers(const std::vector<std::string>& items, int32_t* first) {
  // Example {"1", …, "8"}: first becomes 1 and each item equals 1 + k, so true. {"0", "2"} fails
  // at k = 1, and an empty list is false.
  for (size_t k = 0; k < items.size(); ++k) {
    const std::string& item = items[k];
    char* end = nullptr;
    const long value = std::strtol(item.c_str(), &end, 10);
    // The empty test is needed because strtol on "" leaves end on the terminator; *end rejects
    // trailing text such as "1x"; values are kept within 16 bits.
    if (item.empty() || *end != '\0' || value < -32768 || value > 32767) return false;
    if (k == 0) *first = static_cast<int32_t>(value);
    if (value != *first + static_cast<long>(k)) return false;
  }
  return !items.empty();
}

// --- Turtle ----------------------------------------------------------------------------------

std::string literal(const std::string& text) {
  // Turtle short string: quote, backslash and the three control characters are escaped, and every
  // other byte, UTF-8 included, passes through.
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
  // Nine significant digits are enough for any float to read back unchanged.
  std::snprintf(text, sizeof text, "%.9g", value);
  std::string out = text;
  // Without a dot or exponent Turtle would read "1000" as an integer, so it becomes "1000.0";
  // "0.7071" and "1e-05" stay, and the 'n' keeps "inf" and "nan" as printed.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

// Rounds half away from zero, so 2.5 writes "3".
std::string integer(double value) { return std::to_string(std::llround(value)); }

std::string portTurtle(const Lv2Port& port, size_t index) {
  std::ostringstream out;
  // Every kind but AudioOut is an input, so CV, knob and list ports are all lv2:InputPort.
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
    // Hosts may leave a CV input unconnected.
    out << " ;\n        lv2:portProperty lv2:connectionOptional";
  } else if (port.kind == Lv2Port::Kind::Control) {
    out << " ;\n        lv2:default " << number(port.defaultValue);
    // Only ranged knobs get minimum and maximum; a knob without a range has just its default.
    if (port.hasRange) {
      out << " ;\n        lv2:minimum " << number(port.minimum) << " ;\n        lv2:maximum "
          << number(port.maximum);
    }
    if (port.logarithmic) out << " ;\n        lv2:portProperty pprops:logarithmic";
    if (port.unit == "hz") out << " ;\n        units:unit units:hz";
    if (port.unit == "volt") out << " ;\n        units:unit modhost:volt";
  } else if (port.kind == Lv2Port::Kind::List) {
    out << " ;\n        lv2:portProperty lv2:integer";
    // Marked an enumeration only when values start at 0.
    if (port.firstItem == 0) out << " , lv2:enumeration";
    out << " ;\n        lv2:default " << integer(port.defaultValue + port.firstItem)
        << " ;\n        lv2:minimum " << port.firstItem << " ;\n        lv2:maximum "
        << integer(port.maximum + port.firstItem);
    for (size_t item = 0; item < port.items.size(); ++item) {
      out << " ;\n        lv2:scalePoint [ rdfs:label " << literal(port.items[item])
          << " ; rdf:value " << static_cast<int64_t>(item) + port.firstItem << " ]";
    }
  }
  out << " ;\n    ]";
  return out.str();
}

}  // namespace

// Walks the pins in order and keeps the pin number n on each port, so null entries are skipped
// without renumbering. A port's symbol becomes unique against every symbol given out before it.
// Pins that are neither audio nor input lists, such as outputs other than audio, get no port.
std::vector<Lv2Port> planLv2Ports(const std::vector<const host::PinDescription*>& pins,
                                  const std::string& identifier) {
  const ModuleShow* show = findShow(identifier);
  std::vector<Lv2Port> ports;
  std::set<std::string> symbols;
  bool mainInputSeen = false;
  for (int32_t n = 0; n < static_cast<int32_t>(pins.size()); ++n) {
    const host::PinDescription* pin = pins[static_cast<size_t>(n)];
    if (pin == nullptr) continue;
    Lv2Port port;
    port.pin = n;
    port.name = trimmed(pin->name);
    // The symbol base is taken before the "Pin n" fallback, so an unnamed pin gets the symbol
    // "pin", then "pin_2", not "pin_n".
    const std::string base = symbolFrom(port.name);
    if (port.name.empty()) port.name = "Pin " + std::to_string(n);
    if (pin->isAudioOutput()) {
      port.kind = Lv2Port::Kind::AudioOut;
    } else if (pin->isAudioInput() && !mainInputSeen) {
      mainInputSeen = true;
      port.kind = Lv2Port::Kind::AudioIn;
    } else if (pin->isAudioInput()) {
      const PinShow* shown = findPinShow(show, n);
      // Copied from port so the CV port keeps the pin number.
      Lv2Port cv = port;
      cv.kind = Lv2Port::Kind::Cv;
      cv.name = shown != nullptr ? shown->cvName : port.name + " CV";
      cv.symbol = uniqueSymbol(shown != nullptr ? shown->cvSymbol : base + "_cv", symbols);
      ports.push_back(cv);
      // A shown pin's unit knobs replace the generic knob; continue skips the code below because
      // each knob already has its symbol.
      if (shown != nullptr) {
        for (int k = 0; k < shown->knobCount; ++k) {
          const UnitKnob& knob = shown->knobs[k];
          Lv2Port unit = port;
          unit.kind = Lv2Port::Kind::Control;
          unit.symbol = uniqueSymbol(knob.symbol, symbols);
          unit.name = knob.name;
          unit.unit = knob.unit;
          unit.hasRange = true;
          unit.minimum = knob.minimum;
          unit.maximum = knob.maximum;
          unit.defaultValue = knob.defaultValue;
          unit.logarithmic = knob.logarithmic;
          // With modePin -1 the selector fields stay as Lv2Port sets them, and the knob applies in
          // every mode.
          if (shown->modePin >= 0) {
            unit.selectorPin = shown->modePin;
            unit.selectorItems = knob.modeItems;
          }
          ports.push_back(unit);
        }
        continue;
      }
      // Generic pin: the CV port is followed by one knob with the pin's default and range, if it
      // has one.
      port.kind = Lv2Port::Kind::Control;
      port.defaultValue = pin->defaultValue();
      port.hasRange = pin->numericRange(&port.minimum, &port.maximum);
      if (port.hasRange) {
        // Widened so the default is never outside the range: range 0 to 10 with default 12 becomes
        // 0 to 12.
        port.minimum = std::min(port.minimum, port.defaultValue);
        port.maximum = std::max(port.maximum, port.defaultValue);
      }
    } else if (pin->datatype == PinDatatype::List && pin->direction != PinDirection::Out) {
      port.kind = Lv2Port::Kind::List;
      port.items = pin->listItems();
      // One placeholder item keeps size() - 1 from wrapping round on an empty list.
      if (port.items.empty()) port.items.push_back("0");
      port.hasRange = true;
      int32_t first = 0;
      // Only a list of consecutive numbers sets firstItem.
      if (consecutiveNumbers(port.items, &first)) port.firstItem = first;
      // minimum, maximum and default as item numbers; the port adds firstItem.
      port.maximum = static_cast<double>(port.items.size() - 1);
      // The default is rounded and clamped to an item: default 9.6 on eight items rounds to 10 and
      // clamps to 7.
      port.defaultValue = std::min(std::max(0.0, std::round(pin->defaultValue())), port.maximum);
    } else {
      continue;
    }
    // Given last, after the CV and knob symbols of earlier pins are taken.
    port.symbol = uniqueSymbol(base, symbols);
    ports.push_back(port);
  }
  return ports;
}

std::string lv2PluginUri(const std::string& identifier, Lv2Form form) {
  // The native prefix is also lv2/native/native_plugin.h's, where the binaries name their URIs.
  std::string uri = form == Lv2Form::Native ? "urn:modular-modules:lv2:" : "urn:modhost:lv2:";
  // Characters outside the set become %XX in upper-case hex, a blank "%20"; "pw:Quantizer" stays
  // whole, giving "urn:modhost:lv2:pw:Quantizer". escaped holds three characters and the
  // terminator.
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

std::string lv2BundleName(const std::string& identifier, Lv2Form form) {
  std::string name = form == Lv2Form::Native ? "modular-modules-" : "modhost-";
  for (const char c : identifier) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Unlike the URI, ':' and '.' become '_' here: "pw:Quantizer" gives
    // "modhost-pw_Quantizer.lv2".
    name += (std::isalnum(u) != 0 && u < 128) || c == '-' || c == '_' ? c : '_';
  }
  return name + ".lv2";
}

std::string lv2NativeBinary(const std::string& identifier) {
  const ModuleShow* show = findShow(identifier);
  return show != nullptr ? show->nativeBinary : std::string();
}

// Splits off a trailing version: "Cascadix 2 1.2.0" gives name "Cascadix 2" and version "1.2.0".
// The last word must start with a digit, hold a dot and use only digits, dots, '+', '-' and
// lower-case letters; "Filter 2" has no dot and stays whole.
void splitVersion(const std::string& displayName, std::string* name, std::string* version) {
  const std::string whole = trimmed(displayName);
  const size_t blank = whole.find_last_of(' ');
  const std::string last = blank == std::string::npos ? std::string() : whole.substr(blank + 1);
  const bool looksLikeVersion =
      !last.empty() && std::isdigit(static_cast<unsigned char>(last[0])) &&
      last.find('.') != std::string::npos &&
      last.find_first_not_of("0123456789.+-abcdefghijklmnopqrstuvwxyz") == std::string::npos;
  *name = looksLikeVersion ? trimmed(whole.substr(0, blank)) : whole;
  *version = looksLikeVersion ? last : std::string();
}

std::vector<Lv2Plugin> planLv2Plugins(const host::ModuleIdentity& identity,
                                      const std::vector<const host::PinDescription*>& pins,
                                      Lv2Form form) {
  std::string name, version;
  splitVersion(identity.displayName, &name, &version);
  if (name.empty()) name = identity.identifier;
  const std::string uri = lv2PluginUri(identity.identifier, form);
  // Ports are planned once; the form without CV is this list minus its CV ports, so both forms
  // share symbols, while lv2:index follows each form's own order.
  Lv2Plugin withCv{uri + ":cv", name + " (CV inputs)", true,
                   planLv2Ports(pins, identity.identifier)};
  Lv2Plugin withoutCv{uri, name, false, {}};
  for (const Lv2Port& port : withCv.ports) {
    if (port.kind != Lv2Port::Kind::Cv) withoutCv.ports.push_back(port);
  }
  const bool hasCv = withoutCv.ports.size() != withCv.ports.size();
  // A module with no CV ports gets one plug-in; otherwise the form without CV comes first, which
  // preset and manifest code rely on.
  if (!hasCv) return {withoutCv};
  return {withoutCv, withCv};
}

std::string pluginsTurtle(const host::ModuleIdentity& identity,
                          const std::vector<Lv2Plugin>& plugins, Lv2Form form) {
  const bool native = form == Lv2Form::Native;
  const ModuleShow* show = findShow(identity.identifier);
  std::string name, version;
  splitVersion(identity.displayName, &name, &version);
  int major = 0, minor = 0, micro = 0;
  // minorVersion and microVersion are written only when the version matches all three numbers of
  // "%d.%d.%d".
  const bool numbered =
      !version.empty() && std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &micro) == 3;
  std::ostringstream out;
  out << "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
      << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
      << "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
      << "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
      << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      << "@prefix modhost: <urn:modhost:lv2:> .\n"
      << "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
      << "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
      << "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
      << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
      << "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
      << "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
      << "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n"
      << "modhost:volt\n"
      << "    a units:Unit ;\n"
      << "    rdfs:label \"volts\" ;\n"
      << "    units:symbol \"V\" ;\n"
      << "    units:render \"%f V\" .\n\n"
      << "modhost:project\n"
      << "    a doap:Project ;\n"
      << "    doap:name \"Modular modules\" ;\n"
      << "    doap:license <https://spdx.org/licenses/ISC> ;\n"
      << "    doap:maintainer [ a foaf:Person ; foaf:name \"Modular modules\" ] .\n";
  for (const Lv2Plugin& plugin : plugins) {
    out << "\n<" << plugin.uri << ">\n"
        << "    a lv2:Plugin";
    // Only modules in kModuleShows name a plug-in class.
    if (show != nullptr) out << " , lv2:" << show->lv2Class;
    out << " ;\n"
        << "    doap:name " << literal(plugin.name) << " ;\n"
        << "    lv2:project modhost:project ;\n"
        << "    doap:license <https://spdx.org/licenses/ISC> ;\n";
    if (numbered) {
      out << "    lv2:minorVersion " << minor << " ;\n"
          << "    lv2:microVersion " << micro << " ;\n";
    }
    const std::string how =
        native ? ", built for 64-bit hosts: it runs in the host's process, sample for sample as "
                 "the 32-bit module."
               : ", bridged by modhost lv2: the module runs in a 32-bit server process of its own.";
    out << "    rdfs:comment "
        << literal(identity.aboutText + "\n\nModule " + identity.identifier + how +
                   (plugin.withCv ? " Each control has a CV input added to it."
                                  : " The same module with CV inputs is " +
                                        lv2PluginUri(identity.identifier, form) + ":cv."))
        << " ;\n";
    // The native form runs in the host's process and claims hard real-time use; the bridged one
    // declares the worker instead.
    if (native) {
      out << "    lv2:optionalFeature lv2:hardRTCapable , opts:options , urid:map ;\n";
    } else {
      out << "    lv2:optionalFeature opts:options , log:log , urid:map , work:schedule ;\n"
          // Hosts set their worker up only for plug-ins that say they have one.
          << "    lv2:extensionData work:interface ;\n";
    }
    out << "    opts:supportedOption bufsz:nominalBlockLength , bufsz:maxBlockLength ;\n"
        << "    lv2:port\n";
    // lv2:index is the position in this plug-in's list, not the pin number; ports are joined by
    // "," and the last ends the statement with ".".
    for (size_t index = 0; index < plugin.ports.size(); ++index) {
      out << portTurtle(plugin.ports[index], index)
          << (index + 1 < plugin.ports.size() ? " ,\n" : " .\n");
    }
  }
  return out.str();
}

namespace {

std::string presetUri(const Lv2Plugin& plugin, const FactoryPreset& preset) {
  // Built from the URI of the plug-in passed in, always plugins.front(), so a preset's URI does
  // not depend on the CV form.
  return plugin.uri + ":preset:" + preset.slug;
}

std::string appliesTo(const std::vector<Lv2Plugin>& plugins) {
  std::string out;
  // Example: "<urn:a> , <urn:a:cv>".
  for (const Lv2Plugin& plugin : plugins) out += (out.empty() ? "<" : " , <") + plugin.uri + ">";
  return out;
}

}  // namespace

std::string manifestTurtle(const std::vector<Lv2Plugin>& plugins, const std::string& binary,
                           const std::string& identifier, bool presets) {
  std::string out =
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  for (const Lv2Plugin& plugin : plugins) {
    out += "\n<" + plugin.uri + ">\n    a lv2:Plugin ;\n    lv2:binary <" + binary +
           "> ;\n    rdfs:seeAlso <plugin.ttl> .\n";
  }
  // Presets are listed only when asked for and the module has some; plugins must then not be
  // empty.
  const ModulePresets* factory = presets ? findPresets(identifier) : nullptr;
  // Stops at the first null slug or after kMaxPresets entries, the same bound presetsTurtle uses,
  // so both files name the same presets.
  for (int k = 0; factory != nullptr && k < kMaxPresets && factory->presets[k].slug; ++k) {
    out += "\n<" + presetUri(plugins.front(), factory->presets[k]) +
           ">\n    a pset:Preset ;\n    lv2:appliesTo " + appliesTo(plugins) +
           " ;\n    rdfs:seeAlso <presets.ttl> .\n";
  }
  return out;
}

std::string presetsTurtle(const std::string& identifier, const std::vector<Lv2Plugin>& plugins) {
  const ModulePresets* factory = findPresets(identifier);
  // Empty text when there is nothing to write.
  if (factory == nullptr || plugins.empty()) return std::string();
  std::ostringstream out;
  out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      << "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
      << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  for (int k = 0; k < kMaxPresets && factory->presets[k].slug; ++k) {
    const FactoryPreset& preset = factory->presets[k];
    out << "\n<" << presetUri(plugins.front(), preset) << ">\n"
        << "    a pset:Preset ;\n"
        << "    lv2:appliesTo " << appliesTo(plugins) << " ;\n"
        << "    rdfs:label " << literal(preset.label);
    // The ports of the form without CV: every knob and list the plug-ins share.
    for (const Lv2Port& port : plugins.front().ports) {
      if (port.kind != Lv2Port::Kind::Control && port.kind != Lv2Port::Kind::List) continue;
      // Starts from the default in LV2 terms, firstItem added, so preset values for lists are in
      // LV2 terms too; every knob and list port is written, set or not.
      double value = port.defaultValue + port.firstItem;
      for (const PresetValue& set : preset.values) {
        // The last matching entry wins; unfilled entries have a null symbol and are skipped.
        if (set.symbol != nullptr && port.symbol == set.symbol) value = set.value;
      }
      out << " ;\n    lv2:port [ lv2:symbol " << literal(port.symbol) << " ; pset:value "
          << (port.kind == Lv2Port::Kind::List ? integer(value) + ".0" : number(value)) << " ]";
    }
    out << " .\n";
  }
  return out.str();
}

// One entry per port in the plug-in's own order, so entry k maps lv2:index k to its pin. Defaults
// are in LV2 terms, as floats; range only for ranged knobs, item count and first item only for
// lists, and selector fields for every port.
bridge::PluginMap bundleMapEntry(const Lv2Plugin& plugin) {
  bridge::PluginMap entry;
  entry.uri = plugin.uri;
  for (const Lv2Port& port : plugin.ports) {
    bridge::PortMap map;
    map.kind = port.kind;
    map.pin = static_cast<uint32_t>(port.pin);
    map.defaultValue = static_cast<float>(port.defaultValue + port.firstItem);
    if (port.kind == Lv2Port::Kind::Control && port.hasRange) {
      map.hasRange = true;
      map.minimum = static_cast<float>(port.minimum);
      map.maximum = static_cast<float>(port.maximum);
    }
    if (port.kind == Lv2Port::Kind::List) {
      map.items = static_cast<uint32_t>(port.items.size());
      map.firstItem = port.firstItem;
    }
    map.selectorPin = port.selectorPin;
    map.selectorItems = port.selectorItems;
    entry.ports.push_back(map);
  }
  return entry;
}

}  // namespace modhost

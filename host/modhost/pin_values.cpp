/*
 * Turns command-line pin assignments such as "Cutoff=sine:440:5" into PinValue records.
 * splitAssignment finds the pin a NAME=VALUE text names and rejects outputs and unsettable types.
 * parsePinValue then reads the value according to the pin's data type. List pins take an item name
 * or number. Audio inputs take a sound file, a generator with positional parameters, or a constant
 * in volts. describePinValue turns a value back into text, and defaultPinValue builds one from the
 * pin's own default.
 */
#include "pin_values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tool_error.h"

namespace modhost {
namespace {

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  // Only spaces and tabs are trimmed, so " Gain\t" becomes "Gain".
  return text.substr(first, last - first + 1);
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    // Always yields at least one part: "" gives {""} and "a::b" gives {"a", "", "b"}, which lets
    // callers read parts[0] unchecked.
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (size_t k = 0; k < items.size(); ++k) text += (k > 0 ? ", " : "") + items[k];
  return text;
}

bool hasSoundFileExtension(const std::string& text) {
  static const char* const kExtensions[] = {".wav", ".wave", ".aif", ".aiff", ".flac", ".ogg",
                                            ".au",  ".caf",  ".w64", ".rf64", ".opus"};
  const std::string lower = lowered(text);
  for (const char* extension : kExtensions) {
    const std::string suffix = extension;
    // The strict comparison means a bare ".wav" is not taken as a file name.
    if (lower.size() > suffix.size() &&
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

bool parseWaveform(const std::string& name, Waveform* waveform) {
  static const Waveform kWaveforms[] = {Waveform::Sine, Waveform::Saw, Waveform::Square,
                                        Waveform::Noise, Waveform::Sweep};
  for (Waveform candidate : kWaveforms) {
    if (name == waveformName(candidate)) {
      *waveform = candidate;
      return true;
    }
  }
  return false;
}

double positiveFrequency(const std::string& text, const std::string& context) {
  const double hz = parseNumber(text, context);
  if (hz <= 0.0)
    throw ToolError(context + ": the frequency " + quoted(text) + " is not above 0 Hz");
  return hz;
}

GeneratorSpec parseGenerator(Waveform waveform, const std::vector<std::string>& parameters,
                             const std::string& context) {
  GeneratorSpec spec;
  spec.waveform = waveform;
  // Parameters in order; which ones a waveform takes.
  std::vector<const char*> names;
  switch (waveform) {
    case Waveform::Noise:
      names = {"LEVEL", "OFFSET"};
      break;
    case Waveform::Sweep:
      names = {"FROM", "TO", "LEVEL", "OFFSET"};
      break;
    default:
      names = {"FREQ", "LEVEL", "OFFSET"};
      break;
  }
  const std::string name = waveformName(waveform);
  // Parameters are positional and may stop early, leaving the rest at GeneratorSpec's defaults.
  // For example, "sine:440" sets only FREQ.
  if (parameters.size() > names.size()) {
    std::string usage = name;
    for (const char* parameter : names) usage += std::string(":") + parameter;
    throw ToolError(context + ": " + name + " takes at most " + std::to_string(names.size()) +
                    " values (" + usage + ")");
  }
  // Zero sweep parameters are accepted and keep the defaults. One would set FROM with no TO.
  if (waveform == Waveform::Sweep && parameters.size() == 1) {
    throw ToolError(context + ": sweep needs both FROM and TO (sweep:FROM:TO)");
  }
  // Parameters map onto names by position: "sweep:20:20000:5" gives FROM 20, TO 20000 and LEVEL 5.
  for (size_t k = 0; k < parameters.size(); ++k) {
    const std::string parameter = names[k];
    const std::string& text = parameters[k];
    if (parameter == "FREQ" || parameter == "FROM") {
      spec.frequency = positiveFrequency(text, context);
    } else if (parameter == "TO") {
      spec.endFrequency = positiveFrequency(text, context);
    } else if (parameter == "LEVEL") {
      spec.level = parseNumber(text, context + ", " + name + " level");
    } else {
      spec.offset = parseNumber(text, context + ", " + name + " offset");
    }
  }
  return spec;
}

PinValue parseListValue(const host::PinDescription& pin, const std::string& text) {
  PinValue value;
  value.kind = PinValue::Kind::Item;
  value.text = text;
  const std::vector<std::string> items = pin.listItems();
  // Accepts decimal digits only, in 0..INT16_MAX. When the pin lists items, the number must also
  // be below the item count.
  auto itemNumber = [&](const std::string& digits) -> bool {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || errno != 0 || number < 0 || number > INT16_MAX) {
      return false;
    }
    if (!items.empty() && number >= static_cast<long>(items.size())) return false;
    value.item = static_cast<int16_t>(number);
    return true;
  };
  // A lone "#" has size 1, so it is matched as an item name instead.
  if (text.size() > 1 && text[0] == '#') {
    if (itemNumber(text.substr(1))) return value;
  } else {
    // The order is: an exact item name, then a unique case-insensitive match, then a plain item
    // number. So an item literally named "2" wins over item number 2.
    for (size_t k = 0; k < items.size(); ++k) {
      if (items[k] == text) {
        value.item = static_cast<int16_t>(k);
        return value;
      }
    }
    int matches = 0;
    for (size_t k = 0; k < items.size(); ++k) {
      if (lowered(items[k]) == lowered(text)) {
        value.item = static_cast<int16_t>(k);
        ++matches;
      }
    }
    // Two items that differ only in case make "matches" 2, and the text then falls through to the
    // number test.
    if (matches == 1) return value;
    if (itemNumber(text)) return value;
  }
  if (items.empty()) {
    throw ToolError("pin " + quoted(pin.name) + " takes an item number, not " + quoted(text));
  }
  throw ToolError("pin " + quoted(pin.name) + " has no item " + quoted(text) + "; the items are " +
                  joined(items) + " (or their numbers 0-" + std::to_string(items.size() - 1) + ")");
}

PinValue parseAudioValue(const host::PinDescription& pin, const std::string& text) {
  PinValue value;
  value.text = text;
  const std::string context = "pin " + quoted(pin.name);
  // The file test comes before the generator test, so "sine.wav" names a sound file, not a sine
  // wave.
  if (text.rfind("file:", 0) == 0 || hasSoundFileExtension(text)) {
    value.kind = PinValue::Kind::File;
    value.path = text.rfind("file:", 0) == 0 ? text.substr(5) : text;
    if (value.path.empty()) throw ToolError(context + ": file: needs a path");
    return value;
  }
  const std::vector<std::string> parts = split(text, ':');
  Waveform waveform = Waveform::Sine;
  if (parseWaveform(lowered(parts[0]), &waveform)) {
    value.kind = PinValue::Kind::Generator;
    value.generator =
        parseGenerator(waveform, std::vector<std::string>(parts.begin() + 1, parts.end()), context);
    return value;
  }
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "5V" and "" are rejected, as are inf and nan.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(number)) {
    throw ToolError(quoted(text) + " is not a number (" + context +
                    " takes volts, a generator such as sine:440:5, or a sound file)");
  }
  value.kind = PinValue::Kind::Constant;
  value.volts = number;
  return value;
}

}  // namespace

bool isSettable(const host::PinDescription& pin) {
  // Anything not marked Out, including directions other than In, counts as an input here.
  return pin.direction != PinDirection::Out &&
         (pin.datatype == PinDatatype::List || pin.datatype == PinDatatype::Audio);
}

bool isAudioInput(const host::PinDescription& pin) {
  return pin.direction != PinDirection::Out && pin.datatype == PinDatatype::Audio;
}

bool isAudioOutput(const host::PinDescription& pin) {
  return pin.direction == PinDirection::Out && pin.datatype == PinDatatype::Audio;
}

std::string quotedPinNames(const host::HostInstance& instance) {
  std::vector<std::string> names;
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    if (const host::PinDescription* pin = instance.pinDescription(n)) {
      names.push_back("\"" + pin->name + "\"");
    }
  }
  return joined(names);
}

int32_t findPinByName(const host::HostInstance& instance, const std::string& name) {
  // An exact match is tried first. Otherwise the name is compared with surrounding spaces and tabs
  // ignored, and only a unique match is accepted.
  const int32_t exact = instance.findPin(name);
  if (exact >= 0) return exact;
  int32_t found = -1;
  int matches = 0;
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    const host::PinDescription* pin = instance.pinDescription(n);
    if (pin != nullptr && trimmed(pin->name) == trimmed(name)) {
      found = n;
      ++matches;
    }
  }
  if (matches == 1) return found;
  throw ToolError("unknown pin " + quoted(name) + "; the pins are " + quotedPinNames(instance));
}

SplitAssignment splitAssignment(const host::HostInstance& instance, const std::string& text) {
  SplitAssignment split;
  size_t nameLength = 0;
  // Pin names may contain '=', so the longest name that prefixes the text wins. For pins "A" and
  // "A=B", the text "A=B=3" sets "A=B" to 3.
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    const host::PinDescription* pin = instance.pinDescription(n);
    if (pin == nullptr) continue;
    const std::string prefix = pin->name + "=";
    if (text.compare(0, prefix.size(), prefix) == 0 && pin->name.size() >= nameLength) {
      split.pin = n;
      nameLength = pin->name.size();
    }
  }
  // With no name prefix matching, the text is split at its first '=' and the name is looked up
  // leniently, which may throw.
  if (split.pin < 0) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) throw ToolError("expected NAME=VALUE, got " + quoted(text));
    nameLength = equals;
    split.pin = findPinByName(instance, text.substr(0, equals));
  }
  // split.pin is a valid index here, because both paths either found a described pin or threw.
  const host::PinDescription& pin = *instance.pinDescription(split.pin);
  if (pin.direction == PinDirection::Out) {
    throw ToolError("pin " + quoted(pin.name) +
                    " is an output; modhost records it, it cannot be set");
  }
  if (!isSettable(pin)) {
    throw ToolError("pin " + quoted(pin.name) + " has data type " + std::to_string(pin.datatype) +
                    ", which modhost cannot set");
  }
  // The value starts just past the '=' that ends the name.
  split.valueText = text.substr(nameLength + 1);
  return split;
}

PinAssignment parseAssignment(const host::HostInstance& instance, const std::string& text) {
  const SplitAssignment split = splitAssignment(instance, text);
  return {split.pin, parsePinValue(*instance.pinDescription(split.pin), split.valueText)};
}

PinValue parsePinValue(const host::PinDescription& pin, const std::string& text) {
  return pin.datatype == PinDatatype::List ? parseListValue(pin, text) : parseAudioValue(pin, text);
}

PinValue defaultPinValue(const host::PinDescription& pin) {
  PinValue value;
  value.text = pin.defaultText;
  if (pin.datatype == PinDatatype::List) {
    value.kind = PinValue::Kind::Item;
    // A List pin's default is truncated to an item index.
    value.item = static_cast<int16_t>(pin.defaultValue());
  } else {
    value.kind = PinValue::Kind::Constant;
    value.volts = pin.defaultValue();
  }
  return value;
}

double parseNumber(const std::string& text, const std::string& context) {
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(number)) {
    throw ToolError(quoted(text) + " is not a number (" + context + ")");
  }
  return number;
}

std::string describePinValue(const host::PinDescription& pin, const PinValue& value) {
  switch (value.kind) {
    case PinValue::Kind::Item: {
      const std::vector<std::string> items = pin.listItems();
      const size_t item = static_cast<size_t>(value.item);
      // Negative items are checked before the unsigned comparison, since the cast would turn them
      // into huge indices.
      if (value.item >= 0 && item < items.size()) {
        return items[item] + " (item " + std::to_string(value.item) + ")";
      }
      return "item " + std::to_string(value.item);
    }
    case PinValue::Kind::Constant: {
      char text[32];
      std::snprintf(text, sizeof text, "%g", value.volts);
      return text;
    }
    case PinValue::Kind::Generator:
      return describeGenerator(value.generator);
    case PinValue::Kind::File:
      return "file " + quoted(value.path);
  }
  // Reached only for a kind value outside the four cases.
  return {};
}

}  // namespace modhost

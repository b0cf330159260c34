/*
 * Reads what a user types for a pin, as "NAME=VALUE", into a pin number and a PinValue.
 * splitAssignment resolves the name (exact, loosely compared or by number) and refuses outputs and
 * unsettable pins. parsePinValue then sends List pins to parseListValue and every other datatype
 * to parseAudioValue, which tells files, generators and constant volts apart. defaultPinValue
 * builds the same PinValue from a pin's own default. valueWarnings and describePinValue later read
 * a parsed value back for messages.
 */
#include "tool/pin_values.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tool/suggest.h"
#include "tool/tool_error.h"

namespace modhost {
namespace {

// Only spaces and tabs are trimmed. A text made only of them becomes empty.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string lowered(std::string text) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Always returns at least one part. "a::b" gives {"a", "", "b"} and "" gives {""}, so parts[0]
// always exists for parseAudioValue.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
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

// The name must be longer than the extension, so ".wav" alone is not a file name. The test ignores
// letter case: "Take.WAV" counts.
bool hasSoundFileExtension(const std::string& text) {
  static const char* const kExtensions[] = {".wav", ".wave", ".aif", ".aiff", ".flac", ".ogg",
                                            ".au",  ".caf",  ".w64", ".rf64", ".opus"};
  const std::string lower = lowered(text);
  for (const char* extension : kExtensions) {
    const std::string suffix = extension;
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
    // Compares with waveformName exactly, so the caller lowers the text first.
    if (name == waveformName(candidate)) {
      *waveform = candidate;
      return true;
    }
  }
  return false;
}

std::vector<std::string> waveformNames() { return {"sine", "saw", "square", "noise", "sweep"}; }

// Zero and negative frequencies are refused along with text that is not a number.
double positiveFrequency(const std::string& text, const std::string& context) {
  const double hz = parseNumber(text, context);
  if (hz <= 0.0)
    throw ToolError(context + ": the frequency " + quoted(text) + " is not above 0 Hz");
  return hz;
}

// Parameters fill the waveform's names in order, and those not given keep GeneratorSpec's
// defaults. "sine:440:5" sets frequency 440 and level 5. "sweep:20:20000:5" stores FROM 20 in
// `frequency`, TO 20000 in `endFrequency` and level 5.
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
  // "noise:1:2:3" gives "noise takes at most 2 values (noise:LEVEL:OFFSET)".
  if (parameters.size() > names.size()) {
    std::string usage = name;
    for (const char* parameter : names) usage += std::string(":") + parameter;
    throw ToolError(context + ": " + name + " takes at most " + std::to_string(names.size()) +
                    " values (" + usage + ")");
  }
  // A sweep may have no parameters or at least two; one alone would give FROM without TO.
  if (waveform == Waveform::Sweep && parameters.size() == 1) {
    throw ToolError(context + ": sweep needs both FROM and TO (sweep:FROM:TO)");
  }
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
  // Reads a decimal from 0 to INT16_MAX that lies below the item count. A pin with no items
  // accepts any such number. A sign, a blank or trailing text refuses it.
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
  // "#N" is read only as an item number; names are not tried. A lone "#" is too short and is
  // matched as item text.
  if (text.size() > 1 && text[0] == '#') {
    if (itemNumber(text.substr(1))) return value;
  } else {
    for (size_t k = 0; k < items.size(); ++k) {
      if (items[k] == text) {
        value.item = static_cast<int16_t>(k);
        return value;
      }
    }
    // A match ignoring case counts only when it is the only one. Items "LP" and "HP" make "hp"
    // item 1. Two items differing only in case leave the text to be tried as a number.
    int matches = 0;
    for (size_t k = 0; k < items.size(); ++k) {
      if (lowered(items[k]) == lowered(text)) {
        value.item = static_cast<int16_t>(k);
        ++matches;
      }
    }
    if (matches == 1) return value;
    // A number is tried after the names, so an item whose text is "2" is matched by its text
    // before position 2 is tried.
    if (itemNumber(text)) return value;
  }
  if (items.empty()) {
    throw ToolError("pin " + quoted(pin.name) + " takes an item number, not " + quoted(text));
  }
  throw ToolError("pin " + quoted(pin.name) + " has no item " + quoted(text) + "; the items are " +
                  joined(items) + " (or their numbers 0-" + std::to_string(items.size() - 1) + ")" +
                  didYouMean(text, items));
}

PinValue parseAudioValue(const host::PinDescription& pin, const std::string& text) {
  PinValue value;
  value.text = text;
  const std::string context = "pin " + quoted(pin.name);
  // Checked first, so "take.wav" and "file:take" are files even if they would also read as
  // something else. "file:take" gives the path "take".
  if (text.rfind("file:", 0) == 0 || hasSoundFileExtension(text)) {
    value.kind = PinValue::Kind::File;
    value.path = text.rfind("file:", 0) == 0 ? text.substr(5) : text;
    if (value.path.empty()) throw ToolError(context + ": file: needs a path");
    return value;
  }
  const std::vector<std::string> parts = split(text, ':');
  Waveform waveform = Waveform::Sine;
  // Lowering makes "Sine:440" a generator. A generator word with no colon, such as "noise", takes
  // its defaults.
  if (parseWaveform(lowered(parts[0]), &waveform)) {
    value.kind = PinValue::Kind::Generator;
    value.generator =
        parseGenerator(waveform, std::vector<std::string>(parts.begin() + 1, parts.end()), context);
    return value;
  }
  const std::string generators = "the generators are sine, saw, square, noise and sweep";
  // Text with a colon that names no generator is refused here with the nearest name, e.g. for
  // "sin:440".
  if (parts.size() > 1) {
    throw ToolError(context + ": unknown generator " + quoted(parts[0]) + "; " + generators +
                    didYouMean(parts[0], waveformNames()));
  }
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(number)) {
    struct stat info {};
    // When the text is an existing regular file without a known sound extension, the error points
    // to the file: prefix.
    if (!text.empty() && stat(text.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      throw ToolError(quoted(text) + " is not a number (" + context + "); to play the file " +
                      quoted(text) + " as sound, write file:" + text);
    }
    throw ToolError(quoted(text) + " is not a number (" + context +
                    " takes volts, a generator such as sine:440:5, or a sound file; " + generators +
                    ")" + didYouMean(text, waveformNames()));
  }
  value.kind = PinValue::Kind::Constant;
  value.volts = number;
  return value;
}

}  // namespace

std::string quotedPinNames(const host::HostInstance& instance) {
  std::vector<std::string> names;
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    // Pins without a description are left out, and each name is wrapped in double quotes.
    if (const host::PinDescription* pin = instance.pinDescription(n)) {
      names.push_back("\"" + pin->name + "\"");
    }
  }
  return joined(names);
}

namespace {

// A pin name as a user may type it: letter case, blanks at either end, blanks around '|' and runs
// of blanks do not count.
std::string comparableName(const std::string& name) {
  // "  Filter   Type | HP " becomes "filter type|hp". The trim removes the outer blanks, runs of
  // blanks become one, the blank before '|' is popped, and no blank is added after '|'.
  std::string text;
  for (char c : trimmed(name)) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == ' ' || lower == '\t') {
      if (!text.empty() && text.back() != ' ' && text.back() != '|') text += ' ';
      continue;
    }
    if (lower == '|' && !text.empty() && text.back() == ' ') text.pop_back();
    text += lower;
  }
  return text;
}

std::vector<std::string> pinNames(const host::HostInstance& instance) {
  std::vector<std::string> names;
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    if (const host::PinDescription* pin = instance.pinDescription(n)) names.push_back(pin->name);
  }
  return names;
}

// The pin `name` means, or -1: the exact name, else the one name equal to it as comparableName
// reads both, else a pin number as `info` prints it.
int32_t resolvePin(const host::HostInstance& instance, const std::string& name) {
  const int32_t exact = instance.findPin(name);
  if (exact >= 0) return exact;
  int32_t found = -1;
  int matches = 0;
  // When two pins compare equal, matches ends at 2 and neither is chosen; the text may still be
  // read as a number below.
  const std::string wanted = comparableName(name);
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    const host::PinDescription* pin = instance.pinDescription(n);
    if (pin != nullptr && comparableName(pin->name) == wanted) {
      found = n;
      ++matches;
    }
  }
  if (matches == 1) return found;
  const std::string digits = trimmed(name);
  // Fewer than six digits keeps atoi within int range. A pin literally named "3" wins over pin
  // number 3, because the names are tried first.
  if (!digits.empty() && digits.size() < 6 &&
      digits.find_first_not_of("0123456789") == std::string::npos) {
    const int32_t number = std::atoi(digits.c_str());
    if (number < instance.pinCount() && instance.pinDescription(number) != nullptr) return number;
  }
  return -1;
}

}  // namespace

int32_t findPinByName(const host::HostInstance& instance, const std::string& name) {
  const int32_t pin = resolvePin(instance, name);
  if (pin >= 0) return pin;
  std::vector<std::string> names;
  for (const std::string& pinName : pinNames(instance)) names.push_back(trimmed(pinName));
  throw ToolError("unknown pin " + quoted(name) + "; the pins are " + quotedPinNames(instance) +
                  " (or their numbers)" + didYouMean(trimmed(name), names, '"'));
}

SplitAssignment splitAssignment(const host::HostInstance& instance, const std::string& text) {
  SplitAssignment split;
  // The longest name before an '=' wins, so names may contain '='.
  size_t equals = std::string::npos;
  // Every '=' is tried as the split, and a later one that resolves overwrites an earlier one. With
  // pins "A" and "A=B", "A=B=5" sets pin "A=B" to "5".
  for (size_t at = text.find('='); at != std::string::npos; at = text.find('=', at + 1)) {
    const int32_t pin = resolvePin(instance, text.substr(0, at));
    if (pin < 0) continue;
    split.pin = pin;
    equals = at;
  }
  // When no prefix names a pin, the first '=' splits the text, and findPinByName throws with the
  // pin list.
  if (split.pin < 0) {
    equals = text.find('=');
    if (equals == std::string::npos) {
      throw ToolError("expected NAME=VALUE, got " + quoted(text) + " (e.g. \"Filter Type=HP\")");
    }
    split.pin = findPinByName(instance, text.substr(0, equals));
  }
  // Here split.pin has come from resolvePin or findPinByName, so it names a described pin.
  const host::PinDescription& pin = *instance.pinDescription(split.pin);
  if (pin.direction == PinDirection::Out) {
    throw ToolError("pin " + quoted(pin.name) +
                    " is an output; modhost records it, it cannot be set");
  }
  if (!pin.isSettable()) {
    throw ToolError("pin " + quoted(pin.name) + " has data type " + std::to_string(pin.datatype) +
                    ", which modhost cannot set");
  }
  split.valueText = trimmed(text.substr(equals + 1));
  return split;
}

PinAssignment parseAssignment(const host::HostInstance& instance, const std::string& text) {
  const SplitAssignment split = splitAssignment(instance, text);
  return {split.pin, parsePinValue(*instance.pinDescription(split.pin), split.valueText)};
}

PinValue parsePinValue(const host::PinDescription& pin, const std::string& text) {
  // Every datatype other than List is read as Audio. Only splitAssignment checks that the pin can
  // be set.
  return pin.datatype == PinDatatype::List ? parseListValue(pin, text) : parseAudioValue(pin, text);
}

PinValue defaultPinValue(const host::PinDescription& pin) {
  PinValue value;
  value.text = pin.defaultText;
  if (pin.datatype == PinDatatype::List) {
    value.kind = PinValue::Kind::Item;
    // A list default is taken as an item index, cast to int16_t.
    value.item = static_cast<int16_t>(pin.defaultValue());
  } else {
    value.kind = PinValue::Kind::Constant;
    value.volts = pin.defaultValue();
  }
  return value;
}

double parseNumber(const std::string& text, const std::string& context) {
  char* end = nullptr;
  // strtod skips leading blanks but the end must reach the text's end: " 5" passes and "5 " fails.
  const double number = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(number)) {
    throw ToolError(quoted(text) + " is not a number (" + context + ")");
  }
  return number;
}

namespace {

std::string numberText(double value) {
  char text[32];
  // %g gives 22050 for half of 44100, and 1e+06 for a million.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

bool carriesHz(const host::PinDescription& pin) {
  // Any pin whose name contains "hz", in any case, counts as carrying a frequency.
  return lowered(pin.name).find("hz") != std::string::npos;
}

}  // namespace

std::vector<std::string> valueWarnings(const host::PinDescription& pin, const PinValue& value,
                                       double sampleRate) {
  std::vector<std::string> warnings;
  // Only Audio pins are checked, and files and list items get no warnings.
  if (pin.datatype != PinDatatype::Audio) return warnings;
  const std::string subject = "pin " + quoted(pin.name) + ": ";
  const double nyquist = sampleRate * 0.5;
  const std::string nyquistText = "half the sample rate (" + numberText(nyquist) + " Hz)";
  double lowest = 0.0;
  double highest = 0.0;
  if (value.kind == PinValue::Kind::Constant) {
    lowest = highest = value.volts;
  } else if (value.kind == PinValue::Kind::Generator) {
    const GeneratorSpec& spec = value.generator;
    // A generator's values span offset ± |level|: level 5 and offset 1 give -4 to 6.
    lowest = spec.offset - std::fabs(spec.level);
    highest = spec.offset + std::fabs(spec.level);
    const bool hasFrequency = spec.waveform != Waveform::Noise;
    // For a sweep the higher of FROM and TO is checked, so a falling sweep is checked at its
    // start.
    const double top = spec.waveform == Waveform::Sweep
                           ? std::max(spec.frequency, spec.endFrequency)
                           : spec.frequency;
    if (hasFrequency && top > nyquist) {
      warnings.push_back(subject + "the " + waveformName(spec.waveform) + " reaches " +
                         numberText(top) + " Hz, above " + nyquistText +
                         "; it folds back to lower frequencies");
    }
  } else {
    return warnings;
  }
  double rangeLow = 0.0;
  double rangeHigh = 0.0;
  // This is checked only when the pin describes a numeric range.
  if (pin.numericRange(&rangeLow, &rangeHigh) && (lowest < rangeLow || highest > rangeHigh)) {
    const std::string reach =
        lowest == highest ? numberText(lowest)
                          : "values from " + numberText(lowest) + " to " + numberText(highest);
    warnings.push_back(subject + reach + " lie" + (lowest == highest ? "s" : "") +
                       " outside its described range " + numberText(rangeLow) + " to " +
                       numberText(rangeHigh));
  }
  // The value itself is taken as Hz here. On a pin named "Cutoff Hz" at 44100 Hz, a constant 30000
  // lies above 22050 and warns.
  if (carriesHz(pin) && highest > nyquist) {
    warnings.push_back(subject + numberText(highest) + " Hz lies above " + nyquistText +
                       "; the module cannot represent it");
  }
  return warnings;
}

std::string describePinValue(const host::PinDescription& pin, const PinValue& value) {
  switch (value.kind) {
    case PinValue::Kind::Item: {
      const std::vector<std::string> items = pin.listItems();
      const size_t item = static_cast<size_t>(value.item);
      // An item outside the pin's list is shown by its number alone.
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
  return {};
}

}  // namespace modhost

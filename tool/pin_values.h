// What the user writes to drive a pin ("Filter Type=HP", "Freq(Hz) | Pitch(v)=sine:0.5:1800:2000",
// "Input=voice.wav") and the module's own defaults, turned into values the host can apply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_instance.h"
#include "tool/signals.h"

namespace modhost {

struct PinValue {
  enum class Kind { Item, Constant, Generator, File };
  Kind kind = Kind::Constant;
  int16_t item = 0;         // Item: the list item number
  double volts = 0.0;       // Constant
  GeneratorSpec generator;  // Generator
  std::string path;         // File
  std::string text;         // as written

  // A file or generator changes continuously; a constant or list item does not.
  bool streaming() const { return kind == Kind::Generator || kind == Kind::File; }
};

struct PinAssignment {
  int32_t pin = -1;
  PinValue value;
};

// The host pin `name` means: its exact name; else the one name equal to it when letter case,
// blanks at either end and blanks around '|' are ignored; else a pin number as `info` prints it.
// Throws ToolError listing the valid names and suggesting the nearest.
int32_t findPinByName(const host::HostInstance& instance, const std::string& name);
// "\"Input\", \"Freq(Hz) | Pitch(v)\", ..." for error messages.
std::string quotedPinNames(const host::HostInstance& instance);

// "NAME=VALUE" split into a settable pin and the value's text (blanks around it dropped). NAME is
// read as findPinByName reads it; the longest NAME followed by '=' wins, so names may contain '='.
// Throws ToolError for unknown and unsettable pins.
struct SplitAssignment {
  int32_t pin = -1;
  std::string valueText;
};
SplitAssignment splitAssignment(const host::HostInstance& instance, const std::string& text);

// splitAssignment, then parsePinValue.
PinAssignment parseAssignment(const host::HostInstance& instance, const std::string& text);

// Interprets `text` for `pin`; throws ToolError with a one-line reason.
//   List:  an item's text (exact, else ignoring case), else an item number; "#N" is always a
//          number.
//   Audio: a number of volts; a generator "sine|saw|square[:FREQ[:LEVEL[:OFFSET]]]",
//          "noise[:LEVEL[:OFFSET]]", "sweep[:FROM:TO[:LEVEL[:OFFSET]]]" (Hz and volts); or a sound
//          file, named by its extension (.wav, .aiff, .flac, ...) or as "file:PATH".
PinValue parsePinValue(const host::PinDescription& pin, const std::string& text);

// The module's default text read the way the interface writes values: a List pin's default is
// an item number, an Audio pin's a number of volts. A missing or unreadable default is 0.
PinValue defaultPinValue(const host::PinDescription& pin);

// The whole of `text` as a finite number; otherwise ToolError "'text' is not a number (context)".
double parseNumber(const std::string& text, const std::string& context);

// What a value does that its writer may not mean, one line each: a constant or a generator's
// swing outside the pin's described range; a generator frequency, or a value on a pin that
// carries Hz (its name says "Hz"), above half the sample rate, where it cannot be represented.
std::vector<std::string> valueWarnings(const host::PinDescription& pin, const PinValue& value,
                                       double sampleRate);

// "HP (item 1)", "800", "sine 0.5 Hz, level 1800 around 2000", "file 'in.wav'".
std::string describePinValue(const host::PinDescription& pin, const PinValue& value);

}  // namespace modhost

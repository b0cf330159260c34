/*
 * Prints what a module library declares: its identity, its about text, and a table with one row
 * per pin description, followed by a column legend. It loads the library and creates one instance,
 * then maps host pin numbers back to descriptions to fill the "#" column. Small helpers turn
 * direction, datatype, flags and defaults into table text. Unknown direction or datatype values
 * are printed as numbers.
 */
#include "tool/commands/info.h"

#include <cctype>
#include <vector>

#include "tool/module_session.h"

namespace modhost {
namespace {

std::string directionName(int32_t direction) {
  switch (direction) {
    case PinDirection::In:
      return "in";
    case PinDirection::Out:
      return "out";
    case PinDirection::Setting:
      return "setting";
    default:
      return "dir " + std::to_string(direction);
  }
}

std::string datatypeName(int32_t datatype) {
  switch (datatype) {
    case PinDatatype::List:
      return "list";
    case PinDatatype::Audio:
      return "audio";
    default:
      return "type " + std::to_string(datatype);
  }
}

// Zero prints "-". Otherwise the hex value, which fits the 16-byte buffer for any 32-bit value, is
// followed by a word for each recognised meaning.
std::string flagsText(int32_t flags) {
  if (flags == 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(flags));
  std::string result = text;
  if (flags & PinFlagRepeatable) result += " repeatable";
  if (!isNumbered(flags)) result += " unnumbered";
  return result;
}

// A list default is an item number: show the item it selects.
std::string defaultText(const host::PinDescription& pin) {
  if (!pin.hasDefault) return "-";
  std::string text = pin.defaultText;
  if (pin.datatype == PinDatatype::List) {
    const std::vector<std::string> items = pin.listItems();
    const double item = pin.defaultValue();
    // Only a default that names an existing item gets the item text, so "1" with items a,b prints
    // "1 (b)". A negative or too-large default prints bare, and a fractional one truncates to its
    // item.
    if (item >= 0 && item < static_cast<double>(items.size())) {
      text += " (" + items[static_cast<size_t>(item)] + ")";
    }
  }
  return text;
}

// A case-insensitive substring search over every description name. Any match makes the legend add
// the volts-to-pitch note.
bool mentionsPitch(const host::HostInstance& instance) {
  for (const host::PinDescription& pin : instance.descriptions()) {
    std::string name = pin.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find("pitch") != std::string::npos) return true;
  }
  return false;
}

void printLegend(const host::HostInstance& instance, std::FILE* out) {
  std::fprintf(
      out,
      "columns:\n"
      "  #        the host pin number; - for a description that takes none\n"
      "  dir      in, out, or setting (a choice made once, like a panel switch)\n"
      "  type     audio: a sample stream, set in volts (10 V is full scale, a sample of 1.0);\n"
      "           list: one of the items, set by its text or its number\n"
      "  default  as the module writes it; for a list, the number of the item it selects\n"
      "  range    the values an audio pin is described for (lowest and highest of the\n"
      "           numbers); for a list, its items, numbered from 0\n"
      "  flags    the description's flag bits; repeatable: covers every extra host pin,\n"
      "           unnumbered: takes no pin number\n");
  if (mentionsPitch(instance)) {
    std::fprintf(out,
                 "A pitch in volts follows 1 V per octave with 5 V = 440 Hz (0 V = 13.75 Hz,\n"
                 "10 V = 14080 Hz).\n");
  }
}

}  // namespace

void printLibraryInfo(const std::string& path, std::FILE* out) {
  std::unique_ptr<host::ModuleLibrary> library = loadLibrary(path);
  std::unique_ptr<host::HostInstance> instance = createInstance(*library, 1);
  const host::ModuleIdentity& identity = library->identity();
  std::fprintf(out, "library:    %s\nidentifier: %s\nname:       %s\ninterface:  %d\nabout:\n",
               path.c_str(), identity.identifier.c_str(), identity.displayName.c_str(),
               identity.interfaceVersion);
  const std::string& about = identity.aboutText;
  size_t start = 0;
  // Prints each line of the about text indented. Using <= means empty text still prints one empty
  // line, and a trailing newline prints a final empty one. When find returns npos, substr takes
  // the rest.
  while (start <= about.size()) {
    const size_t end = about.find('\n', start);
    std::fprintf(out, "  %s\n", about.substr(start, end - start).c_str());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Every description, with the host pin number it took ("-" for an unnumbered one).
  std::vector<std::string> pinNumbers(instance->descriptions().size(), "-");
  // Host pins without a description are skipped. Only the first pin number is kept for each
  // description, so a repeatable description covering several pins shows its lowest number.
  for (int32_t n = 0; n < instance->pinCount(); ++n) {
    if (const host::PinDescription* pin = instance->pinDescription(n)) {
      std::string& number = pinNumbers[static_cast<size_t>(pin->descriptionIndex)];
      if (number == "-") number = std::to_string(n);
    }
  }
  std::fprintf(out, "pins:\n  %-3s %-24s %-8s %-6s %-10s %-28s %s\n", "#", "name", "dir", "type",
               "default", "range / items", "flags");
  // Rows follow description order. Names are quoted so leading or trailing spaces stay visible.
  for (const host::PinDescription& pin : instance->descriptions()) {
    std::fprintf(out, "  %-3s %-24s %-8s %-6s %-10s %-28s %s\n",
                 pinNumbers[static_cast<size_t>(pin.descriptionIndex)].c_str(),
                 ("\"" + pin.name + "\"").c_str(), directionName(pin.direction).c_str(),
                 datatypeName(pin.datatype).c_str(), defaultText(pin).c_str(),
                 pin.hasRange ? pin.rangeText.c_str() : "-", flagsText(pin.flags).c_str());
  }
  printLegend(*instance, out);
}

int runInfo(const std::string& library) {
  printLibraryInfo(library, stdout);
  return 0;
}

}  // namespace modhost

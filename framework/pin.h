// Pins: how a module describes its connections to the host, and the table of pins the module
// builds from those descriptions and the host's pin count when it opens.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_interface.h"

class ModuleBase;

enum PinDirection : int32_t { In = 0, Out = 1, Setting = 3 };

// Data type codes. The comment gives the value storage a pin of that type gets when its
// description names no module variable.
enum PinDatatype : int32_t {
  List = 0,     // 16-bit item number, starts at 0
  Byte8 = 4,    // 8-bit, starts at 0
  Audio = 5,    // one word from the host (GetPinValueStorage): the sample buffer's address
  Word32A = 6,  // 32-bit, starts at 0
  Word32B = 8,  // 32-bit, starts at 0
};

enum PinFlag : int32_t {
  PinFlagRepeatable = 0x8,    // on the last description: covers every extra host pin
  PinFlagUnnumbered = 0x400,  // the description takes no host pin number...
  PinFlagNumbered = 0x8000,   // ...unless this is set too
};

enum PinStatus : int32_t { Static = 0, SingleChange = 1, Streaming = 2 };

// One pin description, filled by a module's getPinProperties into a record the caller owns.
// A module writes only the words it needs; strings are constant text of the library.
struct PinProperties {
  void* variable;     // module field holding the pin's value, or null
  int32_t direction;  // PinDirection
  int32_t datatype;   // PinDatatype
  const char* name;
  const char* defaultText;  // e.g. "0", "1000", or null
  const char* rangeText;    // numeric range, or for List pins the items "A,B,C" (item k = value k)
  int32_t flags;            // PinFlag bits; others are passed to the host uninterpreted
  int32_t reserved;         // written by no module
};
static_assert(sizeof(PinProperties) == 32);
static_assert(offsetof(PinProperties, variable) == 0);
static_assert(offsetof(PinProperties, direction) == 4);
static_assert(offsetof(PinProperties, datatype) == 8);
static_assert(offsetof(PinProperties, name) == 12);
static_assert(offsetof(PinProperties, defaultText) == 16);
static_assert(offsetof(PinProperties, rangeText) == 20);
static_assert(offsetof(PinProperties, flags) == 24);
static_assert(offsetof(PinProperties, reserved) == 28);

// A description takes a host pin number unless it is unnumbered without the cancelling flag.
constexpr bool isNumbered(int32_t flags) {
  return (flags & PinFlagUnnumbered) == 0 || (flags & PinFlagNumbered) != 0;
}

// One host pin of an opened module.
class Pin {
 public:
  Pin() = default;
  virtual ~Pin() = default;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  // Binds the pin to its module and number and gives it value storage: the module variable when
  // there is one, else local storage sized by data type (Audio pins ask the host for their word).
  void initialise(ModuleBase* owner, int32_t pinNumber, int32_t pinDatatype,
                  void* variable) noexcept;

  // Reports a status of the module's choosing to the host; the pin's own status is not changed.
  // The caller obtains `clock` with getSampleClock just before.
  void sendStatus(int32_t clock, int32_t newStatus) noexcept;

  // Stores a status from the host and tells the module; a SingleChange reads as Static after.
  void setStatus(int32_t newStatus) noexcept;

  void* valueLocation = nullptr;
  ModuleBase* module = nullptr;
  int32_t index = 0;
  int32_t status = Static;
  int32_t datatype = 0;
  union {
    int16_t asList;
    int8_t asByte;
    uint32_t asWord;
  } localValue = {};
};

// One row of a module's declarative pin table. Null texts and zero flags are not written, so the
// caller's (cleared) words stay as they were; `variable` returns the bound field of a module.
template <class Module>
struct PinSpec {
  const char* name;
  PinDirection direction;
  PinDatatype datatype;
  const char* defaultText;
  const char* rangeText;
  int32_t flags;
  void* (*variable)(Module& module);
};

// getPinProperties over a pin table: describes row `index`, or refuses any other index (negative
// ones included) without touching the record.
template <class Module, size_t N>
bool describePin(const PinSpec<Module> (&table)[N], Module& module, int32_t index,
                 PinProperties* properties) noexcept {
  if (index < 0 || static_cast<size_t>(index) >= N) return false;
  const PinSpec<Module>& spec = table[index];
  properties->variable = spec.variable(module);
  properties->direction = spec.direction;
  properties->datatype = spec.datatype;
  properties->name = spec.name;
  if (spec.defaultText != nullptr) properties->defaultText = spec.defaultText;
  if (spec.rangeText != nullptr) properties->rangeText = spec.rangeText;
  if (spec.flags != 0) properties->flags = spec.flags;
  return true;
}

// Pins: the table of pins a module builds from its descriptions (PinProperties, in the boundary
// header) and the host's pin count when it opens, and the declarative rows modules describe their
// pins with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_interface.h"

class ModuleBase;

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
  int32_t status = PinStatus::Static;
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
  PinDirection::Code direction;
  PinDatatype::Code datatype;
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

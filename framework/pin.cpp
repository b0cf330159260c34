#include "pin.h"

#include "module_base.h"

void Pin::initialise(ModuleBase* owner, int32_t pinNumber, int32_t pinDatatype,
                     void* variable) noexcept {
  module = owner;
  index = pinNumber;
  datatype = pinDatatype;
  valueLocation = variable;
  status = Static;
  localValue.asWord = 0;
  if (variable != nullptr) return;
  switch (pinDatatype) {
    case List:
      localValue.asList = 0;
      break;
    case Byte8:
      localValue.asByte = 0;
      break;
    case Audio:
      localValue.asWord = static_cast<uint32_t>(owner->callHost(GetPinValueStorage, pinNumber));
      break;
    case Word32A:
    case Word32B:
      localValue.asWord = 0;
      break;
    default:
      return;  // no value location
  }
  valueLocation = &localValue;
}

void Pin::sendStatus(int32_t clock, int32_t newStatus) noexcept {
  module->callHost(SendPinStatus, index, newStatus,
                   reinterpret_cast<void*>(static_cast<intptr_t>(clock)));
}

void Pin::setStatus(int32_t newStatus) noexcept {
  status = newStatus;
  module->onPinStatusChange(*this);
  if (newStatus == SingleChange) status = Static;
}

/*
 * Binds one host pin to its module and gives it value storage. It reports statuses to the host
 * through the module's callHost and passes statuses from the host on to the module's
 * onPinStatusChange.
 */
#include "pin.h"

#include "module_base.h"

void Pin::initialise(ModuleBase* owner, int32_t pinNumber, int32_t pinDatatype,
                     void* variable) noexcept {
  module = owner;
  index = pinNumber;
  datatype = pinDatatype;
  valueLocation = variable;
  status = PinStatus::Static;
  localValue.asWord = 0;
  // A module variable takes precedence, and then valueLocation points at it.
  if (variable != nullptr) return;
  switch (pinDatatype) {
    case PinDatatype::List:
      localValue.asList = 0;
      break;
    case PinDatatype::Byte8:
      localValue.asByte = 0;
      break;
    case PinDatatype::Audio:
      // The host's answer, such as a buffer address, is kept as a 32-bit word in the pin.
      localValue.asWord =
          static_cast<uint32_t>(owner->callHost(HostOpcode::GetPinValueStorage, pinNumber));
      break;
    case PinDatatype::Word32A:
    case PinDatatype::Word32B:
      localValue.asWord = 0;
      break;
    default:
      return;  // no value location
  }
  valueLocation = &localValue;
}

void Pin::sendStatus(int32_t clock, int32_t newStatus) noexcept {
  module->callHost(HostOpcode::SendPinStatus, index, newStatus,
                   reinterpret_cast<void*>(static_cast<intptr_t>(clock)));
}

void Pin::setStatus(int32_t newStatus) noexcept {
  status = newStatus;
  module->onPinStatusChange(*this);
  // The module sees SingleChange during the call, and afterwards the pin reads Static.
  if (newStatus == PinStatus::SingleChange) status = PinStatus::Static;
}

/*
 * Hosts one module instance. create calls the library's makeModule, reads the module's pin
 * descriptions through the dispatcher and builds the host pins, giving each Audio pin a buffer
 * followed by guard samples. The module finds this object again through the host value in its
 * record, and answer serves its requests (pin count, sample clock, value storage, sleep) while
 * logging them. The expected order is create, then setSampleRate, setBlockSize and open, then
 * process and events. close, or the destructor, ends the module, and after that nothing may
 * dispatch.
 */
#include "host/host_instance.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace host {
namespace {
// Pattern written after every Audio buffer; a module that writes past its block changes it.
constexpr uint32_t kGuardPattern = 0x7FC0DEAD;

float guardValue() {
  float value;
  // Copying the bytes gives a float with exactly the pattern's bits.
  std::memcpy(&value, &kGuardPattern, sizeof value);
  return value;
}
}  // namespace

std::vector<std::string> PinDescription::listItems() const {
  std::vector<std::string> items;
  if (!hasRange) return items;
  size_t start = 0;
  while (true) {
    const size_t comma = rangeText.find(',', start);
    // When no comma is left, comma is npos and substr takes the rest. "a,b" gives {"a","b"}, and
    // an empty range text gives a single empty item.
    items.push_back(rangeText.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

double PinDescription::defaultValue() const {
  if (!hasDefault) return 0.0;
  char* end = nullptr;
  const double value = std::strtod(defaultText.c_str(), &end);
  // Text that does not start with a number yields 0.0 rather than an error.
  return end == defaultText.c_str() ? 0.0 : value;
}

bool PinDescription::numericRange(double* lowest, double* highest) const {
  if (!hasRange || datatype != PinDatatype::Audio) return false;
  std::vector<double> numbers;
  const char* text = rangeText.c_str();
  // The range must be finite numbers separated by commas. "0,10" gives lowest 0 and highest 10,
  // and a trailing comma as in "0,10," is accepted; "5", "0,x" and "3,3" are refused.
  while (*text != '\0') {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || !std::isfinite(value)) return false;
    numbers.push_back(value);
    if (*end != ',' && *end != '\0') return false;
    text = *end == ',' ? end + 1 : end;
  }
  if (numbers.size() < 2) return false;
  const auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
  if (*lo >= *hi) return false;
  *lowest = *lo;
  *highest = *hi;
  return true;
}

HostInstance::HostInstance(ModuleLibrary& library, InstanceOptions options)
    : moduleLibrary(library), instanceOptions(options), capacity(options.bufferCapacity) {
  log.reserve(options.logCapacity);
}

std::unique_ptr<HostInstance> HostInstance::create(ModuleLibrary& library, InstanceOptions options,
                                                   std::string* error) {
  // The instance exists before makeModule is called so that its address can serve as the host
  // value. On failure the unique_ptr deletes it, and because moduleRecord is null the destructor
  // sends no Close.
  std::unique_ptr<HostInstance> instance(new HostInstance(library, options));
  // The host value identifies the instance in callbacks: the record carries it back.
  const int32_t hostValue = static_cast<int32_t>(reinterpret_cast<intptr_t>(instance.get()));
  instance->moduleRecord =
      library.makeModule(0, 1, options.withCallback ? &HostInstance::callback : nullptr, hostValue);
  if (instance->moduleRecord == nullptr) {
    *error = "makeModule of '" + library.path() + "' returned null";
    return nullptr;
  }
  instance->readDescriptions();
  int32_t numbered = 0;
  for (const PinDescription& description : instance->pinDescriptions) {
    if (description.numbered()) ++numbered;
  }
  // A negative pinCount option means one host pin per numbered description.
  instance->createPins(options.pinCount >= 0 ? options.pinCount : numbered);
  return instance;
}

HostInstance::~HostInstance() {
  if (moduleRecord != nullptr) close();
}

int32_t HostInstance::dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
  // moduleRecord must be non-null, so this is only valid between a successful create and close.
  return moduleRecord->dispatcher(moduleRecord, opcode, index, value, ptr, opt);
}

void HostInstance::readDescriptions() {
  // Modules describe pins at consecutive indexes from 0; a sane upper bound guards against a
  // module that never refuses.
  constexpr int32_t kMaxDescriptions = 4096;
  for (int32_t index = 0; index < kMaxDescriptions; ++index) {
    // Each record is zeroed, because the module writes no null text and no zero flags; those words
    // stay null and zero.
    PinProperties properties{};
    if (dispatch(DispatcherOpcode::GetPinProperties, index, 0, &properties) == 0) break;
    PinDescription description;
    description.descriptionIndex = index;
    description.variable = properties.variable;
    description.direction = properties.direction;
    description.datatype = properties.datatype;
    description.flags = properties.flags;
    description.name = properties.name != nullptr ? properties.name : "";
    description.hasDefault = properties.defaultText != nullptr;
    description.defaultText = description.hasDefault ? properties.defaultText : "";
    description.hasRange = properties.rangeText != nullptr;
    description.rangeText = description.hasRange ? properties.rangeText : "";
    pinDescriptions.push_back(std::move(description));
  }
}

void HostInstance::createPins(int32_t count) {
  pins.resize(static_cast<size_t>(count));
  // Host pins follow the numbered descriptions in order; a repeatable last description covers
  // every further pin.
  size_t next = 0;
  // Pins match the numbered descriptions in order. Example: with descriptions A numbered, B not,
  // and C numbered and repeatable, and 5 pins, pin 0 takes A, pin 1 takes C, and pins 2 to 4 take
  // C through the repeat.
  for (size_t d = 0; d < pinDescriptions.size() && next < pins.size(); ++d) {
    if (pinDescriptions[d].numbered()) pins[next++].description = static_cast<int32_t>(d);
  }
  // In the example describedCount is 2, so only pins 0 and 1 may write their buffer address into a
  // description's variable.
  const size_t describedCount = next;
  if (!pinDescriptions.empty()) {
    const PinDescription& last = pinDescriptions.back();
    if (last.numbered() && (last.flags & PinFlagRepeatable) != 0) {
      for (; next < pins.size(); ++next) {
        pins[next].description = static_cast<int32_t>(pinDescriptions.size() - 1);
      }
    }
  }
  for (size_t n = 0; n < pins.size(); ++n) {
    HostPin& pin = pins[n];
    if (pin.description < 0) continue;
    const PinDescription& description = pinDescriptions[static_cast<size_t>(pin.description)];
    pin.datatype = description.datatype;
    // Extra pins of a repeatable description get storage through GetPinValueStorage only.
    const bool ownsVariable = n < describedCount && description.variable != nullptr;
    if (description.datatype == PinDatatype::Audio) {
      // kGuardSamples floats follow the capacity; guardsIntact checks them later.
      const size_t samples = static_cast<size_t>(capacity) + kGuardSamples;
      pin.storage.reset(new float[samples]);
      const float initial = description.direction == PinDirection::In
                                ? static_cast<float>(description.defaultValue())
                                : 0.0f;
      std::fill(pin.storage.get(), pin.storage.get() + capacity, initial);
      std::fill(pin.storage.get() + capacity, pin.storage.get() + samples, guardValue());
      if (ownsVariable) {
        float* address = pin.storage.get();
        // The module's variable receives the buffer's address as a pointer-sized value.
        std::memcpy(description.variable, &address, sizeof address);
      }
    } else if (description.datatype == PinDatatype::List && description.variable != nullptr) {
      // A List variable receives the default as an item number. Every pin that uses this
      // description writes the same variable.
      const int16_t item = static_cast<int16_t>(description.defaultValue());
      std::memcpy(description.variable, &item, sizeof item);
    }
  }
}

const PinDescription* HostInstance::pinDescription(int32_t pin) const {
  // Pins that no description reached have a negative description and yield null.
  if (pin < 0 || pin >= pinCount() || pins[static_cast<size_t>(pin)].description < 0) {
    return nullptr;
  }
  return &pinDescriptions[static_cast<size_t>(pins[static_cast<size_t>(pin)].description)];
}

int32_t HostInstance::findPin(const std::string& name) const {
  for (int32_t n = 0; n < pinCount(); ++n) {
    const PinDescription* description = pinDescription(n);
    if (description != nullptr && description->name == name) return n;
  }
  return -1;
}

float* HostInstance::buffer(int32_t pin) const {
  if (pin < 0 || pin >= pinCount()) return nullptr;
  return pins[static_cast<size_t>(pin)].storage.get();
}

void HostInstance::fill(int32_t pin, float value) {
  if (float* samples = buffer(pin)) std::fill(samples, samples + capacity, value);
}

void HostInstance::setListValue(int32_t pin, int16_t item) {
  const PinDescription* description = pinDescription(pin);
  if (description != nullptr && description->datatype == PinDatatype::List &&
      description->variable != nullptr) {
    std::memcpy(description->variable, &item, sizeof item);
  }
}

int16_t HostInstance::listValue(int32_t pin) const {
  int16_t item = 0;
  const PinDescription* description = pinDescription(pin);
  if (description != nullptr && description->datatype == PinDatatype::List &&
      description->variable != nullptr) {
    std::memcpy(&item, description->variable, sizeof item);
  }
  return item;
}

void HostInstance::setSampleRate(float rate) {
  hostSampleRate = rate;
  dispatch(DispatcherOpcode::SetSampleRate, 0, 0, nullptr, rate);
}

void HostInstance::setBlockSize(int32_t size) {
  hostBlockSize = size;
  dispatch(DispatcherOpcode::SetBlockSize, 0, size);
}

void HostInstance::open() {
  dispatch(DispatcherOpcode::Open);
  opened = true;
}

void HostInstance::close() {
  if (moduleRecord == nullptr) return;
  dispatch(DispatcherOpcode::Close);
  // Close deletes the module object together with its record, so the pointer is dropped here and a
  // second close does nothing.
  moduleRecord = nullptr;
  opened = false;
}

void HostInstance::sendEvent(const HostEvent& event) {
  moduleRecord->eventEntry(moduleRecord->object, &event);
}

void HostInstance::sendPinStatus(int32_t pin, int32_t status) {
  // Sending any pin status wakes an instance that requested sleep.
  asleep = false;
  HostEvent event{};
  event.type = HostEventType::PinStatusChange;
  event.argB = status;
  event.argD = pin;
  sendEvent(event);
}

int32_t HostInstance::reportedStatus(int32_t pin) const {
  if (pin < 0 || pin >= pinCount()) return -1;
  return pins[static_cast<size_t>(pin)].reportedStatus;
}

ProcessRoutine HostInstance::currentRoutine() const { return moduleRecord->processFunction; }

bool HostInstance::process(int32_t startOffset, int32_t sampleCount) {
  bool called = false;
  // While asleep the routine is skipped and counted in slept, but the clock still advances by
  // sampleCount; a count of zero or less leaves the clock unchanged.
  if (asleep) {
    ++slept;
  } else {
    // Word 6 is read afresh for every call: the module may have switched routines.
    moduleRecord->processFunction(moduleRecord->object, startOffset, sampleCount);
    ++calls;
    called = true;
  }
  if (sampleCount > 0) clock += static_cast<uint32_t>(sampleCount);
  return called;
}

size_t HostInstance::countRequests(int32_t opcode) const {
  size_t count = 0;
  for (const HostRequest& request : log) {
    if (request.opcode == opcode) ++count;
  }
  return count;
}

bool HostInstance::guardsIntact() const {
  for (const HostPin& pin : pins) {
    if (!pin.storage) continue;
    for (int32_t k = 0; k < kGuardSamples; ++k) {
      uint32_t bits;
      // The guard is compared as bits because a float comparison does not reliably detect every
      // change of bits.
      std::memcpy(&bits, &pin.storage[static_cast<size_t>(capacity + k)], sizeof bits);
      if (bits != kGuardPattern) return false;
    }
  }
  return true;
}

int32_t HostInstance::callback(HostModuleRecord* record, int32_t opcode, int32_t index,
                               int32_t value, void* ptr, float opt) {
  // The host value set in create is turned back into this instance's address.
  auto* instance = reinterpret_cast<HostInstance*>(static_cast<intptr_t>(record->hostValue));
  return instance->answer(opcode, index, value, ptr, opt);
}

int32_t HostInstance::answer(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
  // The log only grows within its reserved capacity, so answering a request never reallocates
  // during processing, and requests beyond the capacity go unrecorded.
  if (log.size() < log.capacity()) {
    log.push_back({opcode, index, value, reinterpret_cast<intptr_t>(ptr), opt});
  }
  // Indexes outside the host's pins are ignored by SendPinStatus and answered with 0 by
  // GetPinValueStorage.
  const bool validPin = index >= 0 && index < pinCount();
  switch (opcode) {
    case HostOpcode::SendPinStatus:
      if (validPin) pins[static_cast<size_t>(index)].reportedStatus = value;
      return 0;
    case HostOpcode::GetSampleClock:
      return static_cast<int32_t>(clock);
    case HostOpcode::GetPinValueStorage: {
      if (!validPin) return 0;
      HostPin& pin = pins[static_cast<size_t>(index)];
      // An Audio pin answers with its buffer's address as a 32-bit word; any other pin answers
      // with its valueWord.
      if (pin.storage) return static_cast<int32_t>(reinterpret_cast<intptr_t>(pin.storage.get()));
      return static_cast<int32_t>(pin.valueWord);
    }
    case HostOpcode::RequestSleep:
      asleep = true;
      return 0;
    case HostOpcode::QueryHostBuffer:
      // The area is the module's; writing all of it shows that it really is 100 bytes.
      if (ptr != nullptr) std::memset(ptr, 0, kHostBufferSize);
      return 0;
    case HostOpcode::GetPinCount:
      return pinCount();
    case HostOpcode::ProcessFunctionChanged:
      // Nothing to cache: process() reads word 6 before every call.
      return 0;
    default:
      return 0;
  }
}

}  // namespace host

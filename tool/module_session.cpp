/*
 * Loads a module library and creates one instance of it, turning every failure into a ToolError
 * that carries the loader's one-line reason. planPins then gives each settable pin a driver, from
 * the user's assignments or the pin's default. After the instance is open, applyPins writes the
 * static values and sends every status. While blocks run, RequestTally::collect reads the
 * instance's request log and empties it.
 */
#include "tool/module_session.h"

#include <algorithm>

#include "tool/tool_error.h"

namespace modhost {

std::unique_ptr<host::ModuleLibrary> loadLibrary(const std::string& path) {
  std::string error;
  std::unique_ptr<host::ModuleLibrary> library = host::ModuleLibrary::load(path, &error);
  if (!library) throw ToolError(error);
  return library;
}

std::unique_ptr<host::HostInstance> createInstance(host::ModuleLibrary& library,
                                                   int32_t blockSize) {
  host::InstanceOptions options;
  // The max keeps the buffer at least one sample long, so a block size of 0 or a negative one
  // still creates an instance with 1-sample buffers.
  options.bufferCapacity = std::max<int32_t>(blockSize, 1);
  // The log is emptied after every block: a few thousand entries are plenty.
  options.logCapacity = 4096;
  std::string error;
  std::unique_ptr<host::HostInstance> instance =
      host::HostInstance::create(library, options, &error);
  if (!instance) throw ToolError(error);
  return instance;
}

std::vector<PinDriver> planPins(const host::HostInstance& instance,
                                const std::vector<PinAssignment>& assignments) {
  std::vector<PinDriver> drivers;
  // Pins without a description, or that cannot be set, get no driver, so a driver's index in the
  // vector is not its pin number; driverOf looks drivers up by pin instead.
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    const host::PinDescription* pin = instance.pinDescription(n);
    if (pin == nullptr || !pin->isSettable()) continue;
    PinDriver driver;
    driver.pin = n;
    driver.value = defaultPinValue(*pin);
    driver.fromDefault = true;
    // There is no break, so every matching assignment overwrites the one before. For "--set A=1
    // --set A=2", pin A ends with 2.
    for (const PinAssignment& assignment : assignments) {
      if (assignment.pin != n) continue;
      driver.value = assignment.value;
      driver.fromDefault = false;
    }
    driver.status = driver.value.streaming() ? PinStatus::Streaming : PinStatus::Static;
    drivers.push_back(std::move(driver));
  }
  return drivers;
}

PinDriver* driverOf(std::vector<PinDriver>& drivers, int32_t pin) {
  for (PinDriver& driver : drivers) {
    if (driver.pin == pin) return &driver;
  }
  return nullptr;
}

void applyPins(host::HostInstance& instance, std::vector<PinDriver>& drivers) {
  for (PinDriver& driver : drivers) {
    // Generators and files get nothing here; their buffers are written block by block through the
    // driver's source.
    switch (driver.value.kind) {
      case PinValue::Kind::Item:
        instance.setListValue(driver.pin, driver.value.item);
        break;
      case PinValue::Kind::Constant:
        instance.fill(driver.pin, sampleFromVolts(driver.value.volts));
        break;
      default:
        break;
    }
  }
  // A second pass, so that every list item and constant is in place before the module hears any
  // status change.
  for (PinDriver& driver : drivers) instance.sendPinStatus(driver.pin, driver.status);
}

void RequestTally::collect(host::HostInstance& instance) {
  // Only these three opcodes are counted; any other request is dropped unread when the log is
  // cleared.
  for (const host::HostRequest& request : instance.requests()) {
    if (request.opcode == HostOpcode::ProcessFunctionChanged) ++routineChanges;
    if (request.opcode == HostOpcode::RequestSleep) ++sleepRequests;
    if (request.opcode == HostOpcode::SendPinStatus) ++statusReports;
  }
  instance.clearRequests();
}

}  // namespace modhost

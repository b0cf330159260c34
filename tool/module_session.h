// Loading a library, creating an instance and driving its pins the way a host does once a patch
// is wired: values first, then one status event per driven pin. Shared by render and response.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_instance.h"
#include "host/module_library.h"
#include "tool/pin_values.h"
#include "tool/signals.h"

namespace modhost {

// Throw ToolError with the stand-in host's one-line reason.
std::unique_ptr<host::ModuleLibrary> loadLibrary(const std::string& path);
// An instance whose Audio buffers hold one block of `blockSize` samples.
std::unique_ptr<host::HostInstance> createInstance(host::ModuleLibrary& library, int32_t blockSize);

// What drives one settable pin.
struct PinDriver {
  int32_t pin = -1;
  PinValue value;
  bool fromDefault = false;              // the module's default, not given by the user
  std::unique_ptr<SignalSource> source;  // streaming Audio pins, attached by the caller
  int32_t status = PinStatus::Static;    // the status to send, then the status last sent
};

// One driver per settable pin, in pin order: the user's assignment where there is one (a later
// assignment of the same pin wins), else the module's default. Files and generators are to be
// sent Streaming, everything else Static.
std::vector<PinDriver> planPins(const host::HostInstance& instance,
                                const std::vector<PinAssignment>& assignments);

// Finds the driver of `pin`, or null.
PinDriver* driverOf(std::vector<PinDriver>& drivers, int32_t pin);

// After open: writes list items and constant buffers, then sends every driven pin its status in
// pin order, as a host does when a patch starts. Streaming buffers are left for the caller to
// fill block by block.
void applyPins(host::HostInstance& instance, std::vector<PinDriver>& drivers);

// Tallies of what the module asked while it ran, read from the instance's request log (which
// this empties, so a long run never fills it).
struct RequestTally {
  int64_t routineChanges = 0;
  int64_t sleepRequests = 0;
  int64_t statusReports = 0;
  void collect(host::HostInstance& instance);
};

}  // namespace modhost

// The random host set-ups the validator's checks share: sample rates, block sizes, processing
// calls, pin values and events, and the loop that drives an instance through them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "host/host_instance.h"
#include "host/module_library.h"
#include "tool/validate/validate_driver.h"

namespace modhost::validation {

// Every pin buffer holds this many samples: room for a block of 8192 at an offset of 8192.
constexpr int32_t kCapacity = 16384;
constexpr int32_t kMaxBlock = 8192;

const std::vector<float>& standardRates();
const std::vector<float>& oddRates();
// Rates no host sends but a module must survive: only safety is judged with them.
const std::vector<float>& hostileRates();
float pickRate(Rng& rng, int strictness);

int32_t maxBlock(int strictness);
int32_t pickHostBlockSize(Rng& rng, int strictness);
const std::vector<int32_t>& hostileBlockSizes();

// One processing call's (offset, count): the awkward sizes often, any size up to the limit,
// the host's own block size, and offsets other than 0.
std::pair<int32_t, int32_t> pickCall(Rng& rng, int strictness, int32_t hostBlock, bool allowEmpty,
                                     int32_t capacity = kCapacity);

host::InstanceOptions instanceOptions(int32_t pinCount = -1, int32_t capacity = kCapacity);

int16_t pickListItem(Rng& rng, int32_t itemCount, bool outOfRange);
int32_t pickOutsidePin(Rng& rng, int32_t pinCount);
int32_t pickStatus(Rng& rng, bool hostile);

// Gives every audio input a source: a moderate one, or any kind at all.
void assignSources(Subject& subject, Rng& rng, bool hostile);
// Sets every List pin to an item (in range unless `outOfRange` allows otherwise) and tells the
// module; then gives every audio input a status.
void configurePins(Subject& subject, Rng& rng, bool outOfRange);

struct DriveOptions {
  int calls = 50;
  bool allowEmpty = true;
  double eventProbability = 0.15;
  bool outsidePins = false;      // status events for pin numbers the host did not create
  bool hostileStatus = false;    // status values other than 0, 1, 2
  bool outOfRangeLists = false;  // List values outside the items
  bool otherEvents = false;      // event type 2 and unknown types (never 21, see README)
  bool hostileSignals = false;   // NaN, inf, near-limit inputs
  double kindSwitchProbability = 0.05;
  bool wakeSleeping = true;   // a hostile host may keep calling a module that asked for sleep
  bool wideControls = false;  // sources span each pin's whole described range
};

void randomEvent(Subject& subject, Rng& rng, const DriveOptions& options);
void drive(Subject& subject, Rng& rng, int strictness, const DriveOptions& options);

// A fresh, opened instance with all its pins, a standard rate set before or after open, and
// in-range settings; outputs judged.
std::unique_ptr<Subject> saneSubject(host::ModuleLibrary& library, Rng& rng, int strictness);

}  // namespace modhost::validation

/*
 * Drives a module library through randomized checks that act as a demanding or hostile host, then
 * times its processing. runValidate parses the seeds and the check selection, loads the library,
 * and runs each selected check in a forked child under a time limit, unless --in-process is given.
 * Results go into an anonymous shared-memory CheckOutcome, so the counts and failures survive a
 * crash inside the module. Each case draws from a seed derived from the run seed and the check's
 * name, and a printed case seed replays that one case. Checks build Subject instances through
 * shared set-up helpers and exercise them with drive, which mixes random events, source switches,
 * wakes and processing calls.
 */
#include "validate.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host_instance.h"
#include "module_library.h"
#include "validate_driver.h"

namespace modhost {
namespace {

using namespace validation;
using Clock = std::chrono::steady_clock;

// Every pin buffer holds this many samples: room for a block of 8192 at an offset of 8192.
constexpr int32_t kCapacity = 16384;
// The largest count any single processing call uses; maxBlock lowers it at low strictness.
constexpr int32_t kMaxBlock = 8192;
// A check that runs longer than this (plus the time budget) is reported as hung.
constexpr unsigned kCheckTimeoutSeconds = 600;

// --- what a check case sees ----------------------------------------------------------------------

struct CaseContext {
  // The loaded library, shared by every case of the check.
  host::ModuleLibrary& library;
  // 1 to 10, as the command line allows; it scales case counts, block sizes and how hostile the
  // inputs are.
  int strictness;
  // The case's own seed; rng starts from it, so a case is replayed from this number alone.
  uint64_t caseSeed;
  Rng rng;
  std::string* note;  // a check may leave one line of information for the report
};

// caseCount gives a check's minimum number of cases for a strictness, and 0 makes runValidate skip
// the check. run signals a failed case by throwing CaseFailure, which runCheckCases catches.
struct Check {
  const char* name;
  const char* summary;
  int (*caseCount)(int strictness);
  void (*run)(CaseContext& context);
  // Reports what it finds without failing the run: it drives the module outside the conditions
  // under which its outputs are judged.
  bool informational = false;
  // Draws new random cases when given more time (--seconds).
  bool extendable = true;
};

// --- host set-ups shared by the checks
// --------------------------------------------------------------

const std::vector<float>& standardRates() {
  static const std::vector<float> rates = {8000.0f,   11025.0f,  16000.0f, 22050.0f, 32000.0f,
                                           44100.0f,  48000.0f,  88200.0f, 96000.0f, 176400.0f,
                                           192000.0f, 352800.0f, 384000.0f};
  return rates;
}
// Non-integer and unusual rates, drawn only from strictness 5 upward, in a quarter of the picks.
const std::vector<float>& oddRates() {
  static const std::vector<float> rates = {8000.5f,  11111.0f,  12345.67f, 37800.0f,
                                           44055.9f, 100000.0f, 383999.9f};
  return rates;
}
// Rates no host sends but a module must survive: only safety is judged with them.
const std::vector<float>& hostileRates() {
  static const std::vector<float> rates = {0.0f,
                                           -44100.0f,
                                           1.0f,
                                           1e-30f,
                                           7999.0f,
                                           384001.0f,
                                           1e9f,
                                           std::numeric_limits<float>::max(),
                                           std::numeric_limits<float>::min(),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<float>::quiet_NaN()};
  return rates;
}

// Up to strictness 2, only 44100 or 48000 Hz, each with even chance. From 5 upward, a quarter of
// the picks are odd rates. All other picks are standard rates.
float pickRate(Rng& rng, int strictness) {
  if (strictness <= 2) return rng.chance(0.5) ? 44100.0f : 48000.0f;
  if (strictness >= 5 && rng.chance(0.25)) return rng.pick(oddRates());
  return rng.pick(standardRates());
}

// 32 << strictness: 64 at 1, 256 at 3, and 8192 from 8 upward, where the kMaxBlock cap takes over.
int32_t maxBlock(int strictness) { return std::min(kMaxBlock, 32 << strictness); }

int32_t pickHostBlockSize(Rng& rng, int strictness) {
  static const std::vector<int32_t> sizes = {1,   2,   3,   4,    5,    17,   32,   64,
                                             128, 256, 512, 1000, 1024, 2048, 4096, 8192};
  // 80% of picks come from the listed sizes, the rest are uniform up to 8192. The cap means every
  // size above 64 becomes 64 at strictness 1.
  const int32_t size = rng.chance(0.8) ? rng.pick(sizes) : rng.between(1, kMaxBlock);
  return std::min(size, maxBlock(strictness));
}

// Zero, negative and very large sizes, used only after a subject is marked unconstrained.
const std::vector<int32_t>& hostileBlockSizes() {
  static const std::vector<int32_t> sizes = {0, -1, -1024, INT_MIN, INT_MAX, 1 << 30, 1 << 20};
  return sizes;
}

// One processing call's (offset, count): the awkward sizes often, any size up to the limit,
// the host's own block size, and offsets other than 0.
std::pair<int32_t, int32_t> pickCall(Rng& rng, int strictness, int32_t hostBlock, bool allowEmpty,
                                     int32_t capacity = kCapacity) {
  static const std::vector<int32_t> awkward = {1, 2, 3, 4, 5, 17};
  // With 4% chance, a zero or negative count at any offset, testing that empty calls are handled.
  if (allowEmpty && rng.chance(0.04)) {
    static const std::vector<int32_t> empty = {0, -1, -4, -1024, INT_MIN};
    return {rng.between(0, capacity), rng.pick(empty)};
  }
  // Limiting count to half the capacity leaves room for non-zero offsets, and offset ≤ capacity −
  // count keeps each call inside the buffer.
  const int32_t limit = std::min(maxBlock(strictness), capacity / 2);
  int32_t count;
  const double choice = rng.unit();
  if (choice < 0.35) {
    count = rng.pick(awkward);
  } else if (choice < 0.6 && hostBlock >= 1) {
    // The host's own block size, clipped to the limit: at strictness 4 a host block of 1000 gives
    // 512. A host block below 1 falls through to a random count.
    count = std::min(hostBlock, limit);
  } else {
    count = rng.between(1, limit);
  }
  const int32_t offset = rng.chance(0.3) ? 0 : rng.between(0, capacity - count);
  return {offset, count};
}

// pinCount is passed through unchanged; every check except pin-counts passes −1.
host::InstanceOptions instanceOptions(int32_t pinCount = -1, int32_t capacity = kCapacity) {
  host::InstanceOptions options;
  options.pinCount = pinCount;
  options.bufferCapacity = capacity;
  options.logCapacity = 1024;
  return options;
}

int16_t pickListItem(Rng& rng, int32_t itemCount, bool outOfRange) {
  // An in-range pick is uniform over the items. Without items, the out-of-range choices are not
  // used.
  if (!outOfRange || itemCount <= 0) return static_cast<int16_t>(rng.between(0, itemCount - 1));
  const int32_t choices[] = {-1, itemCount, itemCount + 1, 100, SHRT_MAX, SHRT_MIN, -itemCount};
  return static_cast<int16_t>(choices[rng.below(sizeof choices / sizeof choices[0])]);
}

int32_t pickOutsidePin(Rng& rng, int32_t pinCount) {
  // Pin numbers just outside the created range, far outside it, and one random 32-bit value, which
  // may rarely land inside.
  const int32_t choices[] = {-1,
                             -2,
                             pinCount,
                             pinCount + 1,
                             pinCount + 100,
                             INT_MIN,
                             INT_MAX,
                             static_cast<int32_t>(rng.next())};
  return choices[rng.below(sizeof choices / sizeof choices[0])];
}

int32_t pickStatus(Rng& rng, bool hostile) {
  // When hostile, a fifth of the picks are values outside the Static..Streaming span.
  if (hostile && rng.chance(0.2)) {
    const int32_t choices[] = {-1, 3, 7, 255, INT_MIN, INT_MAX};
    return choices[rng.below(sizeof choices / sizeof choices[0])];
  }
  return rng.between(PinStatus::Static, PinStatus::Streaming);
}

// Gives every audio input a source: a moderate one, or any kind at all.
void assignSources(Subject& subject, Rng& rng, bool hostile) {
  for (int32_t pin : subject.audioInputs()) {
    const SignalKind kind =
        hostile ? rng.pick(allKinds()) : rng.pick(moderateKindsWithin(subject.rangeOf(pin)));
    subject.setSource(pin, kind, rng.next());
  }
}

// Sets every List pin to an item (in range unless `outOfRange` allows otherwise) and tells the
// module; then gives every audio input a status.
void configurePins(Subject& subject, Rng& rng, bool outOfRange) {
  for (int32_t pin : subject.listPins()) {
    subject.changeListValue(
        pin, pickListItem(rng, subject.listItemCount(pin), outOfRange && rng.chance(0.3)));
  }
  for (int32_t pin : subject.audioInputs()) {
    // 70% of inputs stream; the rest get a status from Static to SingleChange.
    subject.sendStatus(pin, rng.chance(0.7)
                                ? PinStatus::Streaming
                                : rng.between(PinStatus::Static, PinStatus::SingleChange));
  }
}

struct DriveOptions {
  // The number of processing calls drive makes.
  int calls = 50;
  bool allowEmpty = true;
  // The chance, before each call, of one random event.
  double eventProbability = 0.15;
  bool outsidePins = false;      // status events for pin numbers the host did not create
  bool hostileStatus = false;    // status values other than 0, 1, 2
  bool outOfRangeLists = false;  // List values outside the items
  bool otherEvents = false;      // event type 2 and unknown types (never 21, see README)
  bool hostileSignals = false;   // NaN, inf, near-limit inputs
  // The chance, before each call, of switching one audio input to a new source.
  double kindSwitchProbability = 0.05;
  bool wakeSleeping = true;   // a hostile host may keep calling a module that asked for sleep
  bool wideControls = false;  // sources span each pin's whole described range
};

void randomEvent(Subject& subject, Rng& rng, const DriveOptions& options) {
  const int32_t pinCount = subject.host().pinCount();
  const double choice = rng.unit();
  // The choice splits into list change (< 0.35), outside-pin status (< 0.5), other event (< 0.6)
  // and in-range status. A branch whose option is off or whose pins are missing passes its share
  // on to the next test: with outsidePins off, choice 0.4 goes to other events if enabled,
  // otherwise to an in-range status.
  if (choice < 0.35 && !subject.listPins().empty()) {
    const int32_t pin = rng.pick(subject.listPins());
    subject.changeListValue(pin, pickListItem(rng, subject.listItemCount(pin),
                                              options.outOfRangeLists && rng.chance(0.3)));
  } else if (choice < 0.5 && options.outsidePins) {
    subject.sendStatus(pickOutsidePin(rng, pinCount), pickStatus(rng, options.hostileStatus));
  } else if (choice < 0.6 && options.otherEvents) {
    HostEvent event{};
    // Random types are redrawn while they hit the two types that have their own paths here.
    do {
      event.type = rng.chance(0.5) ? HostEventType::Event2 : static_cast<int32_t>(rng.next());
    } while (event.type == HostEventType::RoutineCall ||
             event.type == HostEventType::PinStatusChange);
    event.argA = static_cast<int32_t>(rng.next());
    event.argB = static_cast<int32_t>(rng.next());
    event.argC = static_cast<int32_t>(rng.next());
    event.argD = static_cast<int32_t>(rng.next());
    subject.sendEvent(event);
  } else if (pinCount > 0) {
    subject.sendStatus(rng.between(0, pinCount - 1), pickStatus(rng, options.hostileStatus));
  }
}

void drive(Subject& subject, Rng& rng, int strictness, const DriveOptions& options) {
  // The host block size and capacity are read once, so the call sizes follow the settings in force
  // when drive began.
  const int32_t hostBlock = subject.host().blockSize();
  const int32_t capacity = subject.host().bufferCapacity();
  for (int call = 0; call < options.calls; ++call) {
    if (rng.chance(options.eventProbability)) randomEvent(subject, rng, options);
    if (rng.chance(options.kindSwitchProbability) && !subject.audioInputs().empty()) {
      const int32_t pin = rng.pick(subject.audioInputs());
      const SignalKind kind = options.hostileSignals
                                  ? rng.pick(allKinds())
                                  : rng.pick(moderateKindsWithin(subject.rangeOf(pin)));
      subject.setSource(pin, kind, rng.next(), options.wideControls);
    }
    // Each call has a 10% chance of waking a sleeping module, unless wakeSleeping is off.
    if (options.wakeSleeping && subject.host().sleeping() && rng.chance(0.1)) {
      subject.host().wake();
    }
    const auto [offset, count] = pickCall(rng, strictness, hostBlock, options.allowEmpty, capacity);
    subject.process(offset, count);
  }
}

// A fresh, opened instance with all its pins, a standard rate set before or after open, and
// in-range settings; outputs judged.
std::unique_ptr<Subject> saneSubject(CaseContext& c) {
  auto subject = std::make_unique<Subject>(c.library, instanceOptions(), c.rng.next());
  const float rate = pickRate(c.rng, c.strictness);
  const int32_t block = pickHostBlockSize(c.rng, c.strictness);
  // In 30% of cases the rate is set only after open.
  const bool rateAfterOpen = c.rng.chance(0.3);
  if (!rateAfterOpen) subject->setSampleRate(rate);
  subject->setBlockSize(block);
  subject->open();
  if (rateAfterOpen) {
    subject->setSampleRate(rate);
    if (c.rng.chance(0.5)) subject->open();  // the new rate reaches the module at its next open
  }
  subject->setCheckOutputs(true);
  assignSources(*subject, c.rng, false);
  configurePins(*subject, c.rng, false);
  return subject;
}

// --- the checks ------------------------------------------------------------------------------

void checkIdentity(CaseContext& c) {
  host::ModuleLibrary& library = c.library;
  char text[256];
  constexpr uint32_t kPattern = 0xA5A5A5A5;
  // The struct is filled with 0xA5 bytes (kPattern per 32-bit word), so any field the library
  // writes shows up as changed.
  auto prefilled = [] {
    ModuleProperties properties;
    std::memset(&properties, 0xA5, sizeof properties);
    return properties;
  };
  ModuleProperties properties = prefilled();
  // Index 0 must answer 1 and fill in the version and non-empty texts, but must leave words 3 and
  // 4 alone.
  if (library.getModuleProperties(0, &properties) != 1) fail("getModuleProperties(0) is not 1");
  if (properties.interfaceVersion != 2230) fail("getModuleProperties(0): version is not 2230");
  if (properties.unusedA != kPattern || properties.unusedB != kPattern) {
    fail("getModuleProperties(0) wrote words 3 or 4, which belong to the host");
  }
  for (const char* textField :
       {properties.identifier, properties.displayName, properties.aboutText}) {
    if (textField == nullptr || textField[0] == '\0') {
      fail("getModuleProperties(0) left a text empty");
    }
  }
  const int32_t refusedIndexes[] = {1, 2, -1, INT_MIN, INT_MAX, static_cast<int32_t>(c.rng.next())};
  for (int32_t index : refusedIndexes) {
    // Skips the random index only if it happened to draw 0, the one index that must succeed.
    if (index == 0) continue;
    properties = prefilled();
    const int32_t result = library.getModuleProperties(index, &properties);
    std::snprintf(text, sizeof text, "getModuleProperties(%d)", index);
    if (result != 0) fail(std::string(text) + " did not refuse");
    if (properties.interfaceVersion != 2230) fail(std::string(text) + ": version is not 2230");
    // A refused index must still write the version, and leave the first five 32-bit words holding
    // the pattern.
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&properties);
    for (int w = 0; w < 5; ++w) {
      if (words[w] != kPattern) fail(std::string(text) + " wrote more than the version");
    }
  }
  const std::pair<int32_t, int32_t> refusedMakes[] = {
      {1, 1}, {-1, 1}, {0, 0}, {0, 2}, {0, -1}, {INT_MAX, 1}, {0, INT_MIN}, {INT_MIN, INT_MIN}};
  for (const auto& [moduleIndex, objectKind] : refusedMakes) {
    HostModuleRecord* record = library.makeModule(moduleIndex, objectKind, nullptr, 0);
    if (record != nullptr) {
      // A record handed out wrongly is closed through its own dispatcher before the failure is
      // raised.
      record->dispatcher(record, DispatcherOpcode::Close, 0, 0, nullptr, 0.0f);
      std::snprintf(text, sizeof text, "makeModule(%d, %d) did not refuse", moduleIndex,
                    objectKind);
      fail(text);
    }
  }
  // The record of a fresh instance.
  Subject subject(library, instanceOptions(), c.rng.next());
  const HostModuleRecord* record = subject.host().record();
  if (record->formatWord != 1) fail("record word 1 is not 1");
  // The host's address, truncated to 32 bits, is the value the record's word 2 must carry.
  if (record->hostValue != static_cast<int32_t>(reinterpret_cast<intptr_t>(&subject.host()))) {
    fail("record word 2 does not carry makeModule's host value");
  }
  if (record->object == nullptr || record->dispatcher == nullptr ||
      record->processFunction == nullptr || record->eventEntry == nullptr) {
    fail("record of a new instance has a null object or entry");
  }
  // Descriptions outside the described ones are refused without touching the record.
  const int32_t described = static_cast<int32_t>(subject.host().descriptions().size());
  // Indexes just outside the described pins, and both extremes, must answer 0 and leave the first
  // eight words of the struct holding the pattern.
  for (int32_t index : {-1, -2, described, described + 1, INT_MIN, INT_MAX}) {
    PinProperties pin;
    std::memset(&pin, 0xA5, sizeof pin);
    const int32_t result =
        subject.dispatch(DispatcherOpcode::GetPinProperties, index, 0, &pin, 0.0f);
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&pin);
    bool untouched = true;
    for (int w = 0; w < 8; ++w) untouched = untouched && words[w] == kPattern;
    if (result != 0 || !untouched) {
      std::snprintf(text, sizeof text,
                    "GetPinProperties(%d) answered or wrote for a pin it does "
                    "not describe",
                    index);
      fail(text);
    }
  }
  for (const host::PinDescription& description : subject.host().descriptions()) {
    if (description.datatype == PinDatatype::List && description.listItems().empty()) {
      fail("List pin \"" + description.name + "\" names no items");
    }
  }
}

// Ten cases per strictness level.
int lifecycleCases(int s) { return 10 * s; }
void checkLifecycle(CaseContext& c) {
  // Each case runs 2 + strictness lives, each with its own Subject and buffers of 4096 samples.
  const int lives = 2 + c.strictness;
  for (int life = 0; life < lives; ++life) {
    host::InstanceOptions options = instanceOptions(-1, 4096);
    // One life in five has no callback.
    options.withCallback = !c.rng.chance(0.2);
    Subject subject(c.library, options, c.rng.next());
    // Shapes: 0 never opens, 1 processes before open, 2 stops right after open, and 1, 3 and 4 go
    // on through a full driven life.
    const int shape = static_cast<int>(c.rng.below(5));
    if (shape == 0) continue;  // created and closed without ever opening
    if (c.rng.chance(0.5)) subject.setSampleRate(pickRate(c.rng, c.strictness));
    if (c.rng.chance(0.5)) subject.setBlockSize(pickHostBlockSize(c.rng, c.strictness));
    // A processing call before open reaches the routine every instance starts with.
    if (shape == 1) subject.process(0, c.rng.between(1, 64));
    subject.open();
    if (shape == 2) continue;  // closed right after open
    assignSources(subject, c.rng, false);
    configurePins(subject, c.rng, false);
    DriveOptions lifeDrive;
    lifeDrive.calls = c.rng.between(1, 10 + 2 * c.strictness);
    drive(subject, c.rng, c.strictness, lifeDrive);
    subject.close();
  }
}

int manyInstancesCases(int s) { return s; }
void checkManyInstances(CaseContext& c) {
  struct Member {
    std::unique_ptr<Subject> subject;
    int twin = -1;
  };
  // 4 + 12·strictness instances, of which members 0–1 and 2–3 are twin pairs.
  const int count = 4 + 12 * c.strictness;
  std::vector<Member> members;
  // Twins share configuration and input seeds; interleaved with everything else they must still
  // produce identical outputs (no state leaks between instances).
  const int twinPairs = 2;
  members.resize(static_cast<size_t>(count));
  for (int pair = 0; pair < twinPairs; ++pair) {
    members[static_cast<size_t>(2 * pair)].twin = 2 * pair + 1;
    members[static_cast<size_t>(2 * pair + 1)].twin = 2 * pair;
  }
  std::vector<uint64_t> setupSeeds(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int twin = members[static_cast<size_t>(i)].twin;
    // The later twin copies the earlier twin's seed; every other member draws its own.
    setupSeeds[static_cast<size_t>(i)] =
        (twin >= 0 && twin < i) ? setupSeeds[static_cast<size_t>(twin)] : c.rng.next();
  }
  for (int i = 0; i < count; ++i) {
    // Set-up draws from the member's seed and not from c.rng, so twins get the same instance seed,
    // rate and block size.
    Rng setup(setupSeeds[static_cast<size_t>(i)]);
    auto subject = std::make_unique<Subject>(c.library, instanceOptions(-1, 2048), setup.next());
    subject->setSampleRate(pickRate(setup, c.strictness));
    subject->setBlockSize(pickHostBlockSize(setup, c.strictness));
    members[static_cast<size_t>(i)].subject = std::move(subject);
  }
  // Every instance is opened before any processing: library-wide tables built by open are then
  // the same for every later call.
  for (int i = 0; i < count; ++i) {
    // A second stream derived from the same seed, so twins also get identical sources and pin
    // settings.
    Rng setup(mixSeed(setupSeeds[static_cast<size_t>(i)], 1));
    Subject& subject = *members[static_cast<size_t>(i)].subject;
    subject.open();
    subject.setCheckOutputs(true);
    assignSources(subject, setup, false);
    configurePins(subject, setup, false);
  }
  const int rounds = 40 * count;
  for (int round = 0; round < rounds; ++round) {
    // A random member processes; its twin, if it has one, repeats the same call at once, while the
    // other instances run between these pairs.
    const int i = static_cast<int>(c.rng.below(static_cast<uint32_t>(count)));
    Member& member = members[static_cast<size_t>(i)];
    const auto [offset, callCount] =
        pickCall(c.rng, c.strictness, member.subject->host().blockSize(), true, 2048);
    member.subject->process(offset, callCount);
    if (member.twin < 0) continue;
    Subject& twin = *members[static_cast<size_t>(member.twin)].subject;
    twin.process(offset, callCount);
    for (size_t p = 0; p < member.subject->audioOutputs().size(); ++p) {
      const float* a = member.subject->outputBuffer(member.subject->audioOutputs()[p]);
      const float* b = twin.outputBuffer(twin.audioOutputs()[p]);
      // Outputs are compared byte for byte over the processed range, so even NaN bit patterns must
      // match. Empty and negative calls are not compared.
      if (callCount > 0 && std::memcmp(a + offset, b + offset, sizeof(float) * callCount) != 0) {
        fail(
            "two instances with the same settings and inputs produced different outputs while "
            "other instances ran in between (state shared between instances)");
      }
    }
  }
  // Closed in random order.
  while (!members.empty()) {
    // Instances are closed in a random order, each removed from the list after closing.
    const size_t i = c.rng.below(static_cast<uint32_t>(members.size()));
    members[i].subject->close();
    members.erase(members.begin() + static_cast<ptrdiff_t>(i));
  }
}

void expectDescriptionMatches(Subject& subject) {
  // The dispatcher's answer is taken as the address of a ProcessDescription. It must be non-null
  // with the expected fields, and must point to the same code as the record's processFunction.
  const int32_t answer =
      subject.dispatch(DispatcherOpcode::DescribeProcessFunction, 0, 0, nullptr, 0.0f);
  const auto* description =
      reinterpret_cast<const ProcessDescription*>(static_cast<intptr_t>(answer));
  if (description == nullptr) fail("DescribeProcessFunction returned null");
  if (description->kind != 1 || description->referenceSize != 16 ||
      description->processFunctionRef == nullptr) {
    fail("DescribeProcessFunction's record is not (1, 16, reference, 0)");
  }
  if (description->processFunctionRef->code != subject.host().record()->processFunction) {
    fail("DescribeProcessFunction names a routine other than record word 6");
  }
}

int secondOpenCases(int s) { return 5 * s; }
// Drives first, then 1 to 3 reopens, each possibly with a new rate and block size. The description
// is checked right after each open and again after driving.
void checkSecondOpen(CaseContext& c) {
  auto subject = saneSubject(c);
  DriveOptions options;
  options.calls = 10 + c.strictness;
  drive(*subject, c.rng, c.strictness, options);
  const int reopens = c.rng.between(1, 3);
  for (int r = 0; r < reopens; ++r) {
    if (c.rng.chance(0.5)) subject->setSampleRate(pickRate(c.rng, c.strictness));
    if (c.rng.chance(0.5)) subject->setBlockSize(pickHostBlockSize(c.rng, c.strictness));
    subject->open();
    expectDescriptionMatches(*subject);
    if (c.rng.chance(0.7)) configurePins(*subject, c.rng, false);
    drive(*subject, c.rng, c.strictness, options);
    expectDescriptionMatches(*subject);
  }
}

int opcodeCases(int s) { return 5 * s; }
void checkOpcodes(CaseContext& c) {
  auto subject = saneSubject(c);
  const int calls = 20 * c.strictness;
  uint8_t scratch[256];
  for (int k = 0; k < calls; ++k) {
    int32_t opcode;
    // Opcodes from 0 to DescribeProcessFunction are redrawn unless they are 4, 5, 7, 9, 10 or 11,
    // so each call uses one of those six, a negative opcode, or one above the table.
    do {
      const int32_t known[] = {4,  5,  7,   9,   10, 11,  14,      15,
                               21, 22, 100, 255, -1, -13, INT_MIN, INT_MAX};
      opcode = c.rng.chance(0.6) ? known[c.rng.below(sizeof known / sizeof known[0])]
                                 : static_cast<int32_t>(c.rng.next());
    } while (opcode >= 0 && opcode <= DispatcherOpcode::DescribeProcessFunction && opcode != 4 &&
             opcode != 5 && opcode != 7 && opcode != 9 && opcode != 10 && opcode != 11);
    const int32_t index = static_cast<int32_t>(c.rng.next());
    const int32_t value = static_cast<int32_t>(c.rng.next());
    // Scratch is refilled each time, and ptr is null half the time. Any byte that is no longer
    // 0x5A means the module wrote through ptr.
    std::memset(scratch, 0x5A, sizeof scratch);
    void* ptr = c.rng.chance(0.5) ? scratch : nullptr;
    const float opt = c.rng.uniform(-1e6f, 1e6f);
    // A snapshot of the record, which the call must leave unchanged along with answering 0.
    HostModuleRecord before;
    std::memcpy(&before, subject->host().record(), sizeof before);
    const int32_t result = subject->dispatch(opcode, index, value, ptr, opt);
    char text[160];
    if (result != 0) {
      std::snprintf(text, sizeof text, "dispatcher opcode %d answered %d instead of 0", opcode,
                    result);
      fail(text);
    }
    if (std::memcmp(&before, subject->host().record(), sizeof before) != 0) {
      std::snprintf(text, sizeof text, "dispatcher opcode %d changed the record", opcode);
      fail(text);
    }
    for (uint8_t byte : scratch) {
      if (byte != 0x5A) {
        std::snprintf(text, sizeof text, "dispatcher opcode %d wrote through ptr", opcode);
        fail(text);
      }
    }
    // The hooks without behaviour, with any arguments.
    if (c.rng.chance(0.3)) {
      // The two hooks must answer 0 whatever arguments they get.
      if (subject->dispatch(DispatcherOpcode::Dispatch8, index, value, ptr, opt) != 0 ||
          subject->dispatch(DispatcherOpcode::Dispatch12, index, value, ptr, opt) != 0) {
        fail("dispatcher opcode 8 or 12 answered other than 0");
      }
    }
    if (c.rng.chance(0.3)) expectDescriptionMatches(*subject);
    if (c.rng.chance(0.3)) {
      const auto [offset, count] = pickCall(c.rng, c.strictness, subject->host().blockSize(), true);
      subject->process(offset, count);
    }
  }
}

int noCallbackCases(int s) { return 3 * s; }
void checkNoCallback(CaseContext& c) {
  host::InstanceOptions options = instanceOptions();
  options.withCallback = false;
  Subject subject(c.library, options, c.rng.next());
  if (c.rng.chance(0.7)) subject.setSampleRate(pickRate(c.rng, c.strictness));
  if (c.rng.chance(0.7)) subject.setBlockSize(pickHostBlockSize(c.rng, c.strictness));
  // Asks for every pin from −1 through one past the described count; the answers are ignored,
  // since only getting through these calls matters here.
  for (int32_t index = -1; index <= static_cast<int32_t>(subject.host().descriptions().size());
       ++index) {
    PinProperties properties{};
    subject.dispatch(DispatcherOpcode::GetPinProperties, index, 0, &properties, 0.0f);
  }
  subject.open();
  subject.setCheckOutputs(true);
  assignSources(subject, c.rng, false);
  DriveOptions lifeDrive;
  lifeDrive.calls = 20 + 5 * c.strictness;
  // Events are more frequent than by default and include pins outside the host's range, all on an
  // instance without a callback.
  lifeDrive.outsidePins = true;
  lifeDrive.eventProbability = 0.3;
  drive(subject, c.rng, c.strictness, lifeDrive);
  expectDescriptionMatches(subject);
  // Opens a second time mid-life, then drives again before closing.
  subject.open();
  drive(subject, c.rng, c.strictness, lifeDrive);
  subject.close();
}

int ratesAndBlocksCases(int s) { return 10 * s; }
void checkRatesAndBlocks(CaseContext& c) {
  auto subject = saneSubject(c);
  DriveOptions options;
  // A long moderate drive with few events, so rate and block size dominate.
  options.calls = 20 + 8 * c.strictness;
  options.eventProbability = 0.05;
  drive(*subject, c.rng, c.strictness, options);
  // Hostile host settings: only safety is judged from here on.
  if (c.strictness >= 6 && c.rng.chance(0.5)) {
    subject->markUnconstrained();
    if (c.rng.chance(0.6)) subject->setSampleRate(c.rng.pick(hostileRates()));
    if (c.rng.chance(0.6)) subject->setBlockSize(c.rng.pick(hostileBlockSizes()));
    // 80% of the time the instance is reopened, so the hostile rate or block size also reaches
    // open.
    if (c.rng.chance(0.8)) subject->open();
    configurePins(*subject, c.rng, false);
    drive(*subject, c.rng, c.strictness, options);
  }
}

int pinEventCases(int s) { return 10 * s; }
void checkPinEvents(CaseContext& c) {
  auto subject = saneSubject(c);
  DriveOptions options;
  options.calls = 30 + 10 * c.strictness;
  options.eventProbability = 0.6;
  options.outsidePins = c.strictness >= 3;
  options.outOfRangeLists = c.strictness >= 3;
  options.hostileStatus = c.strictness >= 5;
  options.otherEvents = c.strictness >= 5;
  // Bursts: several events in random order between two processing calls.
  for (int burst = 0; burst < options.calls; ++burst) {
    const int events = c.rng.between(0, 6);
    for (int e = 0; e < events; ++e) randomEvent(*subject, c.rng, options);
    DriveOptions one = options;
    one.calls = 1;
    one.eventProbability = 0.0;
    drive(*subject, c.rng, c.strictness, one);
  }
}

int pinCountCases(int s) { return 5 * s; }
void checkPinCounts(CaseContext& c) {
  // Create one instance only to learn how many pins the module describes.
  int32_t described;
  {
    Subject probe(c.library, instanceOptions(-1, 64), c.rng.next());
    described = probe.host().pinCount();
  }
  const int32_t extra = c.strictness >= 3 ? 4 : 0;
  // The pin count is drawn from 0 to described + extra; a draw equal to the described count is
  // replaced by 0 or described + 1, so the host never creates exactly the described number.
  int32_t pins = c.rng.between(0, described + extra);
  if (pins == described) pins = c.rng.chance(0.5) ? 0 : described + 1;
  Subject subject(c.library, instanceOptions(pins), c.rng.next());
  if (c.rng.chance(0.5)) subject.setSampleRate(pickRate(c.rng, c.strictness));
  subject.open();
  // Hostile sources from strictness 4, out-of-range list items from 3.
  assignSources(subject, c.rng, c.strictness >= 4);
  configurePins(subject, c.rng, c.strictness >= 3);
  DriveOptions options;
  options.calls = 20 + 5 * c.strictness;
  options.eventProbability = 0.4;
  options.outsidePins = true;
  options.outOfRangeLists = c.strictness >= 3;
  options.hostileSignals = c.strictness >= 4;
  drive(subject, c.rng, c.strictness, options);
  if (c.rng.chance(0.5)) {
    subject.open();
    drive(subject, c.rng, c.strictness, options);
  }
}

int signalCases(int s) { return 10 * s; }
void checkSignals(CaseContext& c) {
  auto subject = saneSubject(c);
  const bool hostile = c.strictness >= 4;
  // Replaces the moderate sources saneSubject chose, with any kind of signal from strictness 4.
  assignSources(*subject, c.rng, hostile);
  DriveOptions options;
  options.calls = 20 + 6 * c.strictness;
  options.hostileSignals = hostile;
  options.kindSwitchProbability = 0.1;
  drive(*subject, c.rng, c.strictness, options);
}

// No cases below strictness 5, which makes runValidate skip the check unless a case seed is given.
int fpStateCases(int s) { return s >= 5 ? 4 * s : 0; }
void checkFpState(CaseContext& c) {
  auto subject = saneSubject(c);
  host::FpControlState state = defaultFpState();
  // Replaces the MXCSR rounding-control bits (13–14) with a random mode, and may turn on both
  // flushing modes or set the exception flags.
  state.mxcsr = (state.mxcsr & ~host::kMxcsrRoundingMask) | (c.rng.below(4) << 13);
  if (c.rng.chance(0.5)) state.mxcsr |= host::kMxcsrFlushToZero | host::kMxcsrDenormalsAreZero;
  if (c.rng.chance(0.3)) state.mxcsr |= host::kMxcsrExceptionFlags;  // flags already raised
  const uint16_t x87Words[] = {0x037F, 0x027F, 0x007F, 0x0F7F, 0x077F};
  state.x87ControlWord = x87Words[c.rng.below(5)];
  subject->setCallerFpState(state);
  // Another rounding mode or flushing is the host's choice; outputs are not judged under it.
  if (state.mxcsr != defaultFpState().mxcsr) subject->markUnconstrained();
  DriveOptions options;
  options.calls = 20 + 4 * c.strictness;
  options.eventProbability = 0.3;
  drive(*subject, c.rng, c.strictness, options);
}

int outputSanityCases(int s) { return 10 * s; }
void checkOutputSanity(CaseContext& c) {
  // Outputs are judged through setCheckOutputs in saneSubject; this is the longest moderate drive
  // of the checks.
  auto subject = saneSubject(c);
  DriveOptions options;
  options.calls = 40 + 16 * c.strictness;
  options.eventProbability = 0.1;
  options.kindSwitchProbability = 0.08;
  drive(*subject, c.rng, c.strictness, options);
}

// Controls swept across their whole described range, not only the moderate part: with recursive
// filters whose coefficients follow audio-rate controls, outputs may grow without bound there;
// the sweep tells how often, so a change in that behaviour is visible.
int controlSweepCases(int s) { return 4 * s; }
void checkControlSweep(CaseContext& c) {
  auto subject = saneSubject(c);
  bool anyWide = false;
  // Only inputs with a described range take part, each given a source within range.wide() with the
  // wide-control flag set.
  for (int32_t pin : subject->audioInputs()) {
    const ValueRange range = subject->rangeOf(pin);
    if (!range.described) continue;
    anyWide = true;
    subject->setSource(pin, c.rng.pick(moderateKindsWithin(range.wide())), c.rng.next(), true);
  }
  if (!anyWide) {
    *c.note = "no input describes a range";
    return;
  }
  DriveOptions options;
  options.calls = 40 + 8 * c.strictness;
  options.eventProbability = 0.05;
  options.kindSwitchProbability = 0.0;
  options.wideControls = true;
  drive(*subject, c.rng, c.strictness, options);
  // The check is informational, so this failure is counted and reported as "went beyond" without
  // failing the run.
  if (subject->nonFiniteOutputs() > 0) {
    fail("outputs left the finite range with controls swept across their described range " +
         subject->describeSetup());
  }
}

// --- settling -----------------------------------------------------------------------------------

enum class Quiet { Announced, Streaming };

// Runs an instance into silence: every plain input carries zeros, every input with a described
// range holds its default value. With `Quiet::Announced` the host also sends Static for every
// input. Returns the samples processed until the module slept or reported all its outputs as
// no longer changing, or -1 when it did not within `limit` samples.
int64_t samplesToSettle(Subject& subject, Rng& rng, int strictness, Quiet quiet, int64_t limit) {
  for (int32_t pin : subject.audioInputs()) {
    const host::PinDescription* description = subject.host().pinDescription(pin);
    if (subject.rangeOf(pin).described) {
      subject.holdInput(pin, static_cast<float>(description->defaultValue()));
    } else {
      subject.setSource(pin, SignalKind::Silence, 0);
    }
  }
  if (quiet == Quiet::Announced) {
    for (int32_t pin : subject.audioInputs()) subject.sendStatus(pin, PinStatus::Static);
  }
  // At least 1, so a host block size of 0 still advances.
  const int32_t hostBlock = std::max(1, subject.host().blockSize());
  int64_t samples = 0;
  // Settling is tested before each call, so a module that is already asleep returns 0. After the
  // last call has run, the loop ends with −1 without testing again.
  while (samples <= limit) {
    if (subject.host().sleeping() || subject.settledReported()) return samples;
    const int32_t count = rng.chance(0.7) ? std::min(hostBlock, kMaxBlock)
                                          : pickCall(rng, strictness, hostBlock, false).second;
    subject.process(0, count);
    samples += count;
  }
  return -1;
}

int settleCases(int s) { return 3 * s; }
void checkSettles(CaseContext& c) {
  // Whether the module settles at all is learnt from a plain instance first: defaults, 44100 Hz,
  // 1024-sample blocks. Only a module that does is held to it in the random cases.
  bool settles[2] = {false, false};
  for (Quiet quiet : {Quiet::Announced, Quiet::Streaming}) {
    // Fixed seeds make the probe the same in every case, so both answers are learnt the same way
    // each time.
    Rng probeRng(7);
    Subject probe(c.library, instanceOptions(), 1);
    probe.open();
    // Inputs are first announced Streaming, so Quiet::Announced then sends a real change to
    // Static.
    for (int32_t pin : probe.audioInputs()) probe.sendStatus(pin, PinStatus::Streaming);
    // The index follows the enum order: 0 is Announced and 1 is Streaming.
    settles[static_cast<int>(quiet)] =
        samplesToSettle(probe, probeRng, c.strictness, quiet, 1 << 20) >= 0;
  }
  std::string note;
  note += settles[0] ? "settles when its inputs are announced Static"
                     : "never settles with inputs announced Static (not held to it)";
  note += settles[1] ? "; settles while its inputs stream zeros"
                     : "; does not settle while its inputs stream zeros (not held to it)";
  *c.note = note;
  for (Quiet quiet : {Quiet::Announced, Quiet::Streaming}) {
    if (!settles[static_cast<int>(quiet)]) continue;
    Subject subject(c.library, instanceOptions(), c.rng.next());
    subject.setSampleRate(pickRate(c.rng, c.strictness));
    // The block size is at least 16.
    subject.setBlockSize(std::max(16, pickHostBlockSize(c.rng, c.strictness)));
    subject.open();
    subject.setCheckOutputs(true);
    configurePins(subject, c.rng, false);
    // A stretch of moderate signal at the default control values, then quiet.
    for (int32_t pin : subject.audioInputs()) {
      subject.sendStatus(pin, PinStatus::Streaming);
      const host::PinDescription* description = subject.host().pinDescription(pin);
      if (subject.rangeOf(pin).described) {
        subject.holdInput(pin, static_cast<float>(description->defaultValue()));
      } else {
        subject.setSource(pin, c.rng.pick(moderateKinds()), c.rng.next());
      }
    }
    DriveOptions options;
    // 0 to 20 calls of signal with no events, no empty calls and no wakes, so the stretch runs
    // uninterrupted.
    options.calls = c.rng.between(0, 20);
    options.eventProbability = 0.0;
    options.allowEmpty = false;
    options.kindSwitchProbability = 0.0;
    options.wakeSleeping = false;
    drive(subject, c.rng, c.strictness, options);
    // Woken before going quiet, so a sleep request from the signal stretch does not count as
    // settling.
    subject.host().wake();
    // About a hundred host blocks plus a fixed 4,194,304 samples: a block of 1024 gives 4,296,704.
    const int64_t limit = 100LL * subject.host().blockSize() + (1 << 22);
    const int64_t samples = samplesToSettle(subject, c.rng, c.strictness, quiet, limit);
    if (samples < 0) {
      char text[720];
      std::snprintf(text, sizeof text,
                    "inputs went quiet (%s) at %.1f Hz, block size %d: no sleep request and no "
                    "settled output status within %" PRId64 " samples %s",
                    quiet == Quiet::Announced ? "announced Static" : "still streaming",
                    static_cast<double>(subject.host().sampleRate()), subject.host().blockSize(),
                    limit, subject.describeSetup().c_str());
      fail(text);
    }
  }
}

// The order here is the run order and the --list order. identity runs one case and is not
// extended; control-sweep is the only informational check.
const Check kChecks[] = {
    {"identity", "module properties and makeModule refusals, a new record, pin descriptions",
     [](int) { return 1; }, checkIdentity, false, false},
    {"lifecycle", "create, open, process, close many times, with and without a callback",
     lifecycleCases, checkLifecycle},
    {"many-instances", "many instances alive at once, interleaved; twins stay identical",
     manyInstancesCases, checkManyInstances},
    {"second-open", "open again (after new rates and block sizes) while running", secondOpenCases,
     checkSecondOpen},
    {"opcodes", "dispatcher opcodes outside the table and the hooks without behaviour", opcodeCases,
     checkOpcodes},
    {"no-callback", "an instance without callback through a whole life", noCallbackCases,
     checkNoCallback},
    {"rates-and-blocks", "sample rates 8000..384000 and odd ones, block sizes 1..8192, offsets",
     ratesAndBlocksCases, checkRatesAndBlocks},
    {"pin-events", "status events on every pin and outside, List values in and out of range",
     pinEventCases, checkPinEvents},
    {"pin-counts", "hosts that create fewer or more pins than described", pinCountCases,
     checkPinCounts},
    {"signals", "silence, noise, square, DC, clicks, subnormals, -0, NaN, inf, float limits",
     signalCases, checkSignals},
    {"fp-state", "callers with other rounding modes, flushing and x87 precision", fpStateCases,
     checkFpState},
    {"output-sanity", "finite, non-subnormal outputs from moderate inputs and in-range settings",
     outputSanityCases, checkOutputSanity},
    {"settles", "quiet inputs lead to a sleep request or a settled output", settleCases,
     checkSettles},
    {"control-sweep", "report: controls swept across their whole described range",
     controlSweepCases, checkControlSweep, true},
};

// --- timing
// ----------------------------------------------------------------------------------------

struct TimingRow {
  // Fixed-size text so the row can live in shared memory.
  char label[40];
  double nsPerSample;  // negative: not measured
};

// Returns nanoseconds per sample. It returns −1 when no instance can be created or when variant 2
// finds no input with a described range, and only the latter sets *applicable to false. Variant 0
// uses defaults, 1 selects the last item of each list pin that has a variable, and 2 streams noise
// into controls as well.
double timeConfiguration(host::ModuleLibrary& library, int variant, bool* applicable) {
  constexpr int32_t kBlock = 1024;
  std::string error;
  host::InstanceOptions options = instanceOptions(-1, kBlock);
  auto instance = host::HostInstance::create(library, options, &error);
  if (!instance) return -1.0;
  instance->setSampleRate(44100.0f);
  instance->setBlockSize(kBlock);
  instance->open();
  // A fixed seed, so every run times the same input.
  Rng rng(99);
  *applicable = true;
  bool anyControl = false;
  for (int32_t n = 0; n < instance->pinCount(); ++n) {
    const host::PinDescription* description = instance->pinDescription(n);
    if (description == nullptr) continue;
    if (description->datatype == PinDatatype::List && description->variable != nullptr &&
        variant == 1) {
      instance->setListValue(n, static_cast<int16_t>(description->listItems().size() - 1));
      instance->sendPinStatus(n, PinStatus::SingleChange);
    }
    // Output pins are skipped. Plain inputs get noise in every variant, while inputs with a
    // described range get it only in variant 2. The buffer is filled once and reused for every
    // timed block.
    if (description->datatype != PinDatatype::Audio || description->direction == PinDirection::Out)
      continue;
    const ValueRange range = pinRange(*description);
    float* samples = instance->buffer(n);
    if (!range.described) {
      SignalSource(SignalKind::Noise, range, rng.next()).generate(samples, kBlock);
    } else if (variant == 2) {
      anyControl = true;
      SignalSource(SignalKind::Noise, range, rng.next()).generate(samples, kBlock);
    }
    instance->sendPinStatus(n, PinStatus::Streaming);
  }
  if (variant == 2 && !anyControl) {
    *applicable = false;
    return -1.0;
  }
  // Twenty untimed warm-up blocks.
  for (int k = 0; k < 20; ++k) instance->process(0, kBlock);
  int64_t blocks = 0;
  const Clock::time_point start = Clock::now();
  Clock::duration elapsed{};
  // Runs at least 100 blocks and at least 150 ms, in batches of ten.
  while (blocks < 100 || elapsed < std::chrono::milliseconds(150)) {
    for (int k = 0; k < 10; ++k) {
      // Woken before every call so that a module that asked to sleep still computes every timed
      // block.
      instance->wake();
      instance->process(0, kBlock);
    }
    blocks += 10;
    elapsed = Clock::now() - start;
  }
  // For example, 150 ms over 200 blocks is 150e6 / 204800 ≈ 732 ns per sample.
  return std::chrono::duration<double, std::nano>(elapsed).count() /
         static_cast<double>(blocks * kBlock);
}

// --- running checks, each in its own process -----------------------------------------------------

constexpr int kReportedFailures = 3;

// Written by the process that runs a check, read by the parent (shared memory), so the report
// survives a crash of the module.
struct CheckOutcome {
  // The seed of the case in progress, reported when the process ends abnormally.
  uint64_t currentCase;
  int32_t casesRun;
  // Counts every failed case, though only the first kReportedFailures keep a seed and a message.
  int32_t casesFailed;
  uint64_t failedSeeds[kReportedFailures];
  char failures[kReportedFailures][720];
  // The last note any case of the check left.
  char note[240];
  // One row per timing variant; nsPerSample −2 marks a variant that does not apply.
  TimingRow timing[3];
};

void runCheckCases(const Check& check, host::ModuleLibrary& library, const ValidateOptions& options,
                   uint64_t runSeed, bool hasCaseSeed, uint64_t caseSeed, double budgetSeconds,
                   CheckOutcome& outcome) {
  // Case seeds come from the run seed mixed with a hash of the check's name, so a check's sequence
  // does not depend on which other checks run.
  Rng caseSeeds(mixSeed(runSeed, std::hash<std::string>{}(check.name)));
  const int minimum = check.caseCount(options.strictness);
  const Clock::time_point start = Clock::now();
  std::string note;
  for (int k = 0;; ++k) {
    const uint64_t seed = hasCaseSeed ? caseSeed : caseSeeds.next();
    // With a case seed, exactly one case runs.
    if (hasCaseSeed && k > 0) break;
    // Past the minimum, extendable checks keep drawing cases until their share of --seconds is
    // spent. The time is checked only between cases.
    if (!hasCaseSeed && k >= minimum) {
      if (!check.extendable) break;
      const double spent = std::chrono::duration<double>(Clock::now() - start).count();
      if (spent >= budgetSeconds) break;
    }
    outcome.currentCase = seed;
    // Every case writes to the same note string, so the last one set is what gets reported.
    CaseContext context{library, options.strictness, seed, Rng(seed), &note};
    try {
      check.run(context);
    } catch (const CaseFailure& failure) {
      // Only the first three failures keep their seed and message; the count keeps rising.
      if (outcome.casesFailed < kReportedFailures) {
        outcome.failedSeeds[outcome.casesFailed] = seed;
        std::snprintf(outcome.failures[outcome.casesFailed], sizeof outcome.failures[0], "%s",
                      failure.what());
      }
      ++outcome.casesFailed;
    }
    ++outcome.casesRun;
    // Restores the default FP control state after each case, so a case that changed it does not
    // affect the next one.
    host::writeFpControlState(defaultFpState());
  }
  std::snprintf(outcome.note, sizeof outcome.note, "%s", note.c_str());
}

void runTiming(host::ModuleLibrary& library, CheckOutcome& outcome) {
  const char* labels[] = {"defaults", "last list items", "controls every sample"};
  for (int variant = 0; variant < 3; ++variant) {
    bool applicable = true;
    std::snprintf(outcome.timing[variant].label, sizeof outcome.timing[0].label, "%s",
                  labels[variant]);
    outcome.timing[variant].nsPerSample = timeConfiguration(library, variant, &applicable);
    // −2 means "not applicable" and is hidden in the report, while −1 stays "not measured".
    if (!applicable) outcome.timing[variant].nsPerSample = -2.0;
  }
}

// Runs `work` in a child process (unless in-process), with a time limit. Returns a description
// of an abnormal end, or an empty string.
template <class Work>
std::string isolate(bool inProcess, unsigned timeoutSeconds, Work work) {
  if (inProcess) {
    work();
    return {};
  }
  // Flushed before fork so output still sitting in the buffers is not written by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  // If fork fails, the work runs in this process, with no crash or time protection.
  if (child < 0) {
    work();
    return {};
  }
  if (child == 0) {
    // SIGALRM's default action ends the child, which the parent reports as not finishing in time.
    alarm(timeoutSeconds);
    work();
    std::fflush(stdout);
    // _exit leaves without running the copied process's exit handlers, so stdout is flushed by
    // hand first.
    _exit(0);
  }
  int status = 0;
  // waitpid is retried until it succeeds, for example after an interrupted wait.
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGALRM) return "did not finish within " + std::to_string(timeoutSeconds) + " s";
    return std::string("crashed (signal ") + std::to_string(signal) + ", " + strsignal(signal) +
           ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return {};
}

// Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. *ok requires non-empty text, every
// character consumed, and no range error.
uint64_t parseSeed(const std::string& text, bool* ok) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  *ok = !text.empty() && end != nullptr && *end == '\0' && errno == 0;
  return value;
}

std::string fileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Returns 0 when every selected check passes, 1 when any fails, and 2 for usage or loading errors.
int runValidate(const ValidateOptions& options) {
  if (options.listChecks) {
    for (const Check& check : kChecks) std::printf("%-17s %s\n", check.name, check.summary);
    return 0;
  }
  if (options.libraryPath.empty()) {
    std::fprintf(stderr, "modhost validate: LIB is required\n");
    return 2;
  }
  bool ok = true;
  uint64_t runSeed = 0;
  if (options.seed.empty()) {
    // Without --seed, the run seed comes from the clock, reduced below 1000000007; it is printed
    // so the run can be repeated.
    runSeed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) % 1000000007ull;
  } else {
    runSeed = parseSeed(options.seed, &ok);
    if (!ok) {
      std::fprintf(stderr, "modhost validate: --seed '%s' is not a number\n", options.seed.c_str());
      return 2;
    }
  }
  uint64_t caseSeed = 0;
  const bool hasCaseSeed = !options.caseSeed.empty();
  if (hasCaseSeed) {
    caseSeed = parseSeed(options.caseSeed, &ok);
    // A case seed only makes sense for a single check, since each check derives its own seeds.
    if (!ok || options.only.size() != 1) {
      std::fprintf(stderr,
                   "modhost validate: --case-seed needs a number and exactly one --only "
                   "check\n");
      return 2;
    }
  }
  std::vector<const Check*> selected;
  for (const Check& check : kChecks) {
    if (options.only.empty() ||
        std::find(options.only.begin(), options.only.end(), check.name) != options.only.end()) {
      selected.push_back(&check);
    }
  }
  // Every --only name must be a known check; an unknown one stops the run before the library
  // loads.
  for (const std::string& name : options.only) {
    const bool known = std::any_of(std::begin(kChecks), std::end(kChecks),
                                   [&](const Check& check) { return name == check.name; });
    if (!known) {
      std::fprintf(stderr, "modhost validate: no check named '%s' (--list shows them)\n",
                   name.c_str());
      return 2;
    }
  }

  std::string error;
  auto library = host::ModuleLibrary::load(options.libraryPath, &error);
  if (!library) {
    std::fprintf(stderr, "modhost validate: %s\n", error.c_str());
    return 2;
  }
  std::printf("validating %s (%s), strictness %d, ", fileName(options.libraryPath).c_str(),
              library->identity().identifier.c_str(), options.strictness);
  if (hasCaseSeed) {
    std::printf("case seed 0x%016" PRIx64 "\n", caseSeed);
  } else {
    std::printf("seed %" PRIu64 "\n", runSeed);
  }
  if (!allocationsCounted()) {
    std::printf(
        "  note: heap operations cannot be counted in this process; the allocation "
        "check is off\n");
  }

  // A shared anonymous mapping stays shared across fork, so the parent sees what the child wrote
  // even if the child dies.
  auto* outcome = static_cast<CheckOutcome*>(mmap(
      nullptr, sizeof(CheckOutcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (outcome == MAP_FAILED) {
    std::fprintf(stderr, "modhost validate: cannot map shared memory\n");
    return 2;
  }
  // --seconds is split evenly across the selected checks: 60 s over 14 checks gives about 4.29 s
  // each. The time limit is then 600 + 4 = 604 s.
  const double budget = selected.empty() ? 0.0 : options.seconds / selected.size();
  const unsigned timeout = kCheckTimeoutSeconds + static_cast<unsigned>(budget);
  int failedChecks = 0;
  for (const Check* check : selected) {
    // Zeroed for each check, so counts, notes and seeds never carry over.
    std::memset(outcome, 0, sizeof *outcome);
    if (check->caseCount(options.strictness) == 0 && !hasCaseSeed) {
      std::printf("  skip  %-17s (from strictness 5)\n", check->name);
      continue;
    }
    const std::string abnormal = isolate(options.inProcess, timeout, [&] {
      runCheckCases(*check, *library, options, runSeed, hasCaseSeed, caseSeed, budget, *outcome);
    });
    // Failed cases of an informational check do not fail it, but an abnormal end always does.
    const bool failed = (outcome->casesFailed > 0 && !check->informational) || !abnormal.empty();
    failedChecks += failed ? 1 : 0;
    const char* verdict = failed ? "FAIL" : (check->informational ? "info" : "pass");
    std::printf("  %s  %-17s %d case%s", verdict, check->name,
                outcome->casesRun + (abnormal.empty() ? 0 : 1),
                outcome->casesRun == 1 && abnormal.empty() ? "" : "s");
    if (outcome->casesFailed > 0) {
      std::printf(check->informational ? ", %d went beyond" : ", %d failed", outcome->casesFailed);
    }
    std::printf("\n");
    if (outcome->note[0] != '\0') std::printf("        %s\n", outcome->note);
    auto reproduce = [&](uint64_t seed) {
      std::printf(
          "        repeat: modhost validate %s --strictness %d --only %s --case-seed "
          "0x%016" PRIx64 "\n",
          options.libraryPath.c_str(), options.strictness, check->name, seed);
    };
    // An informational check lists at most one case.
    const int listed = check->informational ? 1 : kReportedFailures;
    for (int k = 0; k < std::min(outcome->casesFailed, listed); ++k) {
      std::printf("        case 0x%016" PRIx64 ": %s\n", outcome->failedSeeds[k],
                  outcome->failures[k]);
      reproduce(outcome->failedSeeds[k]);
    }
    if (!abnormal.empty()) {
      std::printf("        case 0x%016" PRIx64 ": the validating process %s\n",
                  outcome->currentCase, abnormal.c_str());
      reproduce(outcome->currentCase);
    }
  }

  // Timing runs only for a full run, in its own isolated process.
  if (options.only.empty()) {
    std::memset(outcome, 0, sizeof *outcome);
    const std::string abnormal =
        isolate(options.inProcess, timeout, [&] { runTiming(*library, *outcome); });
    std::printf(
        "  timing (ns per sample, 1024-sample blocks at 44100 Hz, all inputs streaming):\n");
    if (!abnormal.empty()) {
      std::printf("        the timing run %s\n", abnormal.c_str());
      // A crashed or hung timing run counts as a failed check, although the total printed below is
      // out of the selected checks.
      ++failedChecks;
    }
    for (const TimingRow& row : outcome->timing) {
      // Rows with an empty label were never reached, and −2 marks an inapplicable variant; both
      // are left out.
      if (row.label[0] == '\0' || row.nsPerSample == -2.0) continue;
      if (row.nsPerSample < 0.0) {
        std::printf("        %-22s  (not measured)\n", row.label);
      } else {
        std::printf("        %-22s %8.2f\n", row.label, row.nsPerSample);
      }
    }
  }
  munmap(outcome, sizeof(CheckOutcome));
  std::printf("%s: %d of %zu checks failed\n", failedChecks == 0 ? "PASSED" : "FAILED",
              failedChecks, selected.size());
  return failedChecks == 0 ? 0 : 1;
}

void addValidateCommand(CLI::App& app) {
  // Shared so the options outlive this function; the callback captures them and fills them at
  // parse time.
  auto options = std::make_shared<ValidateOptions>();
  CLI::App* command = app.add_subcommand(
      "validate", "Drive a module library as a hostile host and report every check");
  command->add_option("LIB", options->libraryPath, "Module library (.so)");
  command->add_option("--strictness", options->strictness, "1..10: case counts and ranges")
      ->check(CLI::Range(1, 10))
      ->capture_default_str();
  command->add_option("--seed", options->seed, "Run seed (default: from the clock, printed)");
  command
      ->add_option("--seconds", options->seconds,
                   "Extra time in seconds for more random cases, spread over the checks")
      ->check(CLI::NonNegativeNumber);
  command->add_option("--only", options->only, "Run only these checks (see --list)")
      ->delimiter(',');
  command->add_option("--case-seed", options->caseSeed,
                      "With one --only check: run just the case with this seed");
  command->add_flag("--in-process", options->inProcess,
                    "Run checks in this process instead of one child process per check");
  command->add_flag("--list", options->listChecks, "List the checks and exit");
  command->callback([options] {
    const int status = runValidate(*options);
    // A non-zero status is thrown as CLI::RuntimeError so that CLI11 exits with that code.
    if (status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace modhost

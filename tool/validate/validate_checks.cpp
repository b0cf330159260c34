/*
 * Defines the validation checks and the table that lists them in running order. Each check pairs a
 * function giving its case count at a strictness with a function that takes a CaseContext
 * (library, rng, strictness, note). That function builds Subjects, drives them with the setup
 * helpers (assignSources, configurePins, drive, pickCall) and reports misbehaviour through fail.
 * Checks that call entry points directly first fill the structure or buffer with a known byte
 * pattern, so any write the call makes shows up as a changed word. Random choices are drawn from
 * c.rng or from Rng values seeded by it.
 */
#include "tool/validate/validate_checks.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/host_interface.h"
#include "host/host_instance.h"
#include "tool/validate/validate_setups.h"

namespace modhost::validation {
namespace {

std::unique_ptr<Subject> saneSubject(CaseContext& c) {
  return saneSubject(c.library, c.rng, c.strictness);
}

// The word that four bytes of 0xA5, as written by prefilledProperties, form.
constexpr uint32_t kPattern = 0xA5A5A5A5;

ModuleProperties prefilledProperties() {
  ModuleProperties properties;
  std::memset(&properties, 0xA5, sizeof properties);
  return properties;
}

// Index 0 answers with the version and three texts and leaves the host's words alone; every
// other index is refused with only the version written.
void checkModuleProperties(host::ModuleLibrary& library, Rng& rng) {
  const std::string notTheVersion = "version is not " + std::to_string(kInterfaceVersion);
  ModuleProperties properties = prefilledProperties();
  // Index 0 must answer 1, the one accepted index.
  if (library.getModuleProperties(0, &properties) != 1) fail("getModuleProperties(0) is not 1");
  if (properties.interfaceVersion != kInterfaceVersion) {
    fail("getModuleProperties(0): " + notTheVersion);
  }
  if (properties.unusedA != kPattern || properties.unusedB != kPattern) {
    fail("getModuleProperties(0) wrote words 3 or 4, which belong to the host");
  }
  for (const char* textField :
       {properties.identifier, properties.displayName, properties.aboutText}) {
    if (textField == nullptr || textField[0] == '\0') {
      fail("getModuleProperties(0) left a text empty");
    }
  }
  // The last entry is random; if it happens to be 0, it is skipped below.
  const int32_t refusedIndexes[] = {1, 2, -1, INT_MIN, INT_MAX, static_cast<int32_t>(rng.next())};
  for (int32_t index : refusedIndexes) {
    if (index == 0) continue;
    properties = prefilledProperties();
    const int32_t result = library.getModuleProperties(index, &properties);
    const std::string call = "getModuleProperties(" + std::to_string(index) + ")";
    if (result != 0) fail(call + " did not refuse");
    if (properties.interfaceVersion != kInterfaceVersion) fail(call + ": " + notTheVersion);
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&properties);
    for (int w = 0; w < 5; ++w) {
      if (words[w] != kPattern) fail(call + " wrote more than the version");
    }
  }
}

void checkMakeModuleRefusals(host::ModuleLibrary& library) {
  // Each pair differs from (0, 1) in the module index, the object kind or both.
  const std::pair<int32_t, int32_t> refusedMakes[] = {
      {1, 1}, {-1, 1}, {0, 0}, {0, 2}, {0, -1}, {INT_MAX, 1}, {0, INT_MIN}, {INT_MIN, INT_MIN}};
  for (const auto& [moduleIndex, objectKind] : refusedMakes) {
    HostModuleRecord* record = library.makeModule(moduleIndex, objectKind, nullptr, 0);
    if (record != nullptr) {
      // A record that came back anyway is closed through its own dispatcher before the failure is
      // reported.
      record->dispatcher(record, DispatcherOpcode::Close, 0, 0, nullptr, 0.0f);
      fail("makeModule(" + std::to_string(moduleIndex) + ", " + std::to_string(objectKind) +
           ") did not refuse");
    }
  }
}

void checkNewRecord(Subject& subject) {
  const HostModuleRecord* record = subject.host().record();
  if (record->formatWord != 1) fail("record word 1 is not 1");
  // The host value must equal the host object's address cut to 32 bits.
  if (record->hostValue != static_cast<int32_t>(reinterpret_cast<intptr_t>(&subject.host()))) {
    fail("record word 2 does not carry makeModule's host value");
  }
  if (record->object == nullptr || record->dispatcher == nullptr ||
      record->processFunction == nullptr || record->eventEntry == nullptr) {
    fail("record of a new instance has a null object or entry");
  }
}

// Descriptions outside the described ones are refused without touching the record; every List
// pin names its items.
void checkPinDescriptions(Subject& subject) {
  const int32_t described = static_cast<int32_t>(subject.host().descriptions().size());
  // These indexes lie just outside both ends of the described range and at the int32 extremes.
  for (int32_t index : {-1, -2, described, described + 1, INT_MIN, INT_MAX}) {
    PinProperties pin;
    std::memset(&pin, 0xA5, sizeof pin);
    const int32_t result =
        subject.dispatch(DispatcherOpcode::GetPinProperties, index, 0, &pin, 0.0f);
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&pin);
    bool untouched = true;
    // All of the first eight 32-bit words of the structure must still hold the fill pattern.
    for (int w = 0; w < 8; ++w) untouched = untouched && words[w] == kPattern;
    if (result != 0 || !untouched) {
      fail("GetPinProperties(" + std::to_string(index) +
           ") answered or wrote for a pin it does not describe");
    }
  }
  for (const host::PinDescription& description : subject.host().descriptions()) {
    if (description.datatype == PinDatatype::List && description.listItems().empty()) {
      fail("List pin \"" + description.name + "\" names no items");
    }
  }
}

void checkIdentity(CaseContext& c) {
  checkModuleProperties(c.library, c.rng);
  checkMakeModuleRefusals(c.library);
  Subject subject(c.library, instanceOptions(), c.rng.next());
  checkNewRecord(subject);
  checkPinDescriptions(subject);
}

int lifecycleCases(int s) { return 10 * s; }
void checkLifecycle(CaseContext& c) {
  // With strictness 5 that makes 7 lives per case.
  const int lives = 2 + c.strictness;
  for (int life = 0; life < lives; ++life) {
    host::InstanceOptions options = instanceOptions(-1, 4096);
    options.withCallback = !c.rng.chance(0.2);
    Subject subject(c.library, options, c.rng.next());
    // Shapes: 0 never opens; 1 processes before open and then lives fully; 2 closes right after
    // open; 3 and 4 live a full life.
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
  // With strictness 5 that makes 64 instances alive at once.
  const int count = 4 + 12 * c.strictness;
  std::vector<Member> members;
  // Twins share configuration and input seeds; interleaved with everything else they must still
  // produce identical outputs (no state leaks between instances).
  const int twinPairs = 2;
  // Members 0 and 1, and members 2 and 3, are twins; every other member has twin -1.
  members.resize(static_cast<size_t>(count));
  for (int pair = 0; pair < twinPairs; ++pair) {
    members[static_cast<size_t>(2 * pair)].twin = 2 * pair + 1;
    members[static_cast<size_t>(2 * pair + 1)].twin = 2 * pair;
  }
  std::vector<uint64_t> setupSeeds(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int twin = members[static_cast<size_t>(i)].twin;
    // The later twin copies the earlier twin's seed, so both draw the same rate, block size and
    // creation seed.
    setupSeeds[static_cast<size_t>(i)] =
        (twin >= 0 && twin < i) ? setupSeeds[static_cast<size_t>(twin)] : c.rng.next();
  }
  for (int i = 0; i < count; ++i) {
    // Each member draws its setup from its own Rng, so the number of draws one member takes cannot
    // shift another member's settings.
    Rng setup(setupSeeds[static_cast<size_t>(i)]);
    auto subject = std::make_unique<Subject>(c.library, instanceOptions(-1, 2048), setup.next());
    subject->setSampleRate(pickRate(setup, c.strictness));
    subject->setBlockSize(pickHostBlockSize(setup, c.strictness));
    members[static_cast<size_t>(i)].subject = std::move(subject);
  }
  // Every instance is opened before any processing: library-wide tables built by open are then
  // the same for every later call.
  for (int i = 0; i < count; ++i) {
    // Sources and pins come from a second stream keyed by the member's setup seed and 1. Twins
    // pass identical arguments here and get the same inputs.
    Rng setup(mixSeed(setupSeeds[static_cast<size_t>(i)], 1));
    Subject& subject = *members[static_cast<size_t>(i)].subject;
    subject.open();
    subject.setCheckOutputs(true);
    assignSources(subject, setup, false);
    configurePins(subject, setup, false);
  }
  // Each instance gets about 40 processing calls on average, in random order.
  const int rounds = 40 * count;
  for (int round = 0; round < rounds; ++round) {
    const int i = static_cast<int>(c.rng.below(static_cast<uint32_t>(count)));
    Member& member = members[static_cast<size_t>(i)];
    const auto [offset, callCount] =
        pickCall(c.rng, c.strictness, member.subject->host().blockSize(), true, 2048);
    member.subject->process(offset, callCount);
    // Only members with a twin have a comparison to make.
    if (member.twin < 0) continue;
    Subject& twin = *members[static_cast<size_t>(member.twin)].subject;
    // The twin processes the same offset and count right after its partner, so the two output
    // spans cover the same samples.
    twin.process(offset, callCount);
    for (size_t p = 0; p < member.subject->audioOutputs().size(); ++p) {
      const float* a = member.subject->outputBuffer(member.subject->audioOutputs()[p]);
      const float* b = twin.outputBuffer(twin.audioOutputs()[p]);
      // Only the span just written is compared, and an empty call is skipped.
      if (callCount > 0 && std::memcmp(a + offset, b + offset, sizeof(float) * callCount) != 0) {
        fail(
            "two instances with the same settings and inputs produced different outputs while "
            "other instances ran in between (state shared between instances)");
      }
    }
  }
  // Closed in random order.
  while (!members.empty()) {
    const size_t i = c.rng.below(static_cast<uint32_t>(members.size()));
    members[i].subject->close();
    // Erasing the member destroys its Subject after the close.
    members.erase(members.begin() + static_cast<ptrdiff_t>(i));
  }
}

void expectDescriptionMatches(Subject& subject) {
  // The dispatcher's 32-bit answer is taken as the address of a ProcessDescription. The routine it
  // names must be the routine in the record.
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
void checkSecondOpen(CaseContext& c) {
  auto subject = saneSubject(c);
  DriveOptions options;
  options.calls = 10 + c.strictness;
  drive(*subject, c.rng, c.strictness, options);
  // Between one and three extra opens, each optionally after a new rate or block size. The
  // description is checked right after each open and again after each drive.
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
    do {
      const int32_t known[] = {4,  5,  7,   9,   10, 11,  14,      15,
                               21, 22, 100, 255, -1, -13, INT_MIN, INT_MAX};
      opcode = c.rng.chance(0.6) ? known[c.rng.below(sizeof known / sizeof known[0])]
                                 : static_cast<int32_t>(c.rng.next());
    } while (opcode >= 0 && opcode <= DispatcherOpcode::DescribeProcessFunction && opcode != 4 &&
             opcode != 5 && opcode != 7 && opcode != 9 && opcode != 10 && opcode != 11);
    const int32_t index = static_cast<int32_t>(c.rng.next());
    const int32_t value = static_cast<int32_t>(c.rng.next());
    // The scratch buffer is refilled before every call, and ptr points at it half the time. Any
    // byte other than 0x5A afterwards means the dispatcher wrote through ptr.
    std::memset(scratch, 0x5A, sizeof scratch);
    void* ptr = c.rng.chance(0.5) ? scratch : nullptr;
    const float opt = c.rng.uniform(-1e6f, 1e6f);
    HostModuleRecord before;
    // A byte copy of the record taken before the call; any difference afterwards fails the check.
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
      if (subject->dispatch(DispatcherOpcode::Dispatch8, index, value, ptr, opt) != 0 ||
          subject->dispatch(DispatcherOpcode::Dispatch12, index, value, ptr, opt) != 0) {
        fail("dispatcher opcode 8 or 12 answered other than 0");
      }
    }
    if (c.rng.chance(0.3)) expectDescriptionMatches(*subject);
    if (c.rng.chance(0.3)) {
      // Processing calls are mixed in, so the random opcodes land on an instance that is actively
      // running.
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
  // Asks for pin properties from -1 through one past the last description, before open. The
  // answers are not judged; the calls only have to survive without a callback.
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
  lifeDrive.outsidePins = true;
  lifeDrive.eventProbability = 0.3;
  drive(subject, c.rng, c.strictness, lifeDrive);
  expectDescriptionMatches(subject);
  // A second open followed by another full drive, still without a callback.
  subject.open();
  drive(subject, c.rng, c.strictness, lifeDrive);
  subject.close();
}

int ratesAndBlocksCases(int s) { return 10 * s; }
void checkRatesAndBlocks(CaseContext& c) {
  auto subject = saneSubject(c);
  DriveOptions options;
  options.calls = 20 + 8 * c.strictness;
  options.eventProbability = 0.05;
  drive(*subject, c.rng, c.strictness, options);
  // Hostile host settings: only safety is judged from here on.
  if (c.strictness >= 6 && c.rng.chance(0.5)) {
    subject->markUnconstrained();
    if (c.rng.chance(0.6)) subject->setSampleRate(c.rng.pick(hostileRates()));
    if (c.rng.chance(0.6)) subject->setBlockSize(c.rng.pick(hostileBlockSizes()));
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
  // Events outside the pins and List values out of range begin at strictness 3; hostile status
  // values and other event kinds begin at 5.
  options.outsidePins = c.strictness >= 3;
  options.outOfRangeLists = c.strictness >= 3;
  options.hostileStatus = c.strictness >= 5;
  options.otherEvents = c.strictness >= 5;
  // Bursts: several events in random order between two processing calls.
  for (int burst = 0; burst < options.calls; ++burst) {
    // Each burst sends 0 to 6 events, then one processing call that sends no further events of its
    // own.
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
    // The probe is destroyed at the end of this block, before the instance under test is created.
    Subject probe(c.library, instanceOptions(-1, 64), c.rng.next());
    described = probe.host().pinCount();
  }
  const int32_t extra = c.strictness >= 3 ? 4 : 0;
  // With 6 described pins and strictness 3 or more, the draw lies in 0..10. A draw of exactly 6
  // becomes 0 or 7, so the count differs from the description unless the module describes no pins.
  int32_t pins = c.rng.between(0, described + extra);
  if (pins == described) pins = c.rng.chance(0.5) ? 0 : described + 1;
  Subject subject(c.library, instanceOptions(pins), c.rng.next());
  if (c.rng.chance(0.5)) subject.setSampleRate(pickRate(c.rng, c.strictness));
  subject.open();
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
  assignSources(*subject, c.rng, hostile);
  DriveOptions options;
  options.calls = 20 + 6 * c.strictness;
  options.hostileSignals = hostile;
  options.kindSwitchProbability = 0.1;
  drive(*subject, c.rng, c.strictness, options);
}

// No cases below strictness 5, so runValidate skips this check there unless a case seed is given.
int fpStateCases(int s) { return s >= 5 ? 4 * s : 0; }
void checkFpState(CaseContext& c) {
  auto subject = saneSubject(c);
  host::FpControlState state = defaultFpState();
  // Replaces the rounding field with one of its four modes, drawn at random.
  state.mxcsr = (state.mxcsr & ~kMxcsrRoundingMask) | (c.rng.below(4) << kMxcsrRoundingShift);
  if (c.rng.chance(0.5)) state.mxcsr |= kMxcsrFlushToZero | kMxcsrDenormalsAreZero;
  if (c.rng.chance(0.3)) state.mxcsr |= kMxcsrExceptionFlags;  // flags already raised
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
  // Only inputs whose range is described get a sweeping source. The flag records whether there was
  // at least one.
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
  // Any non-finite output during the drive fails the check. The message carries the setup, so the
  // failure can be reproduced.
  if (subject->nonFiniteOutputs() > 0) {
    fail("outputs left the finite range with controls swept across their described range " +
         subject->describeSetup());
  }
}

}  // namespace

const std::vector<Check>& allChecks() {
  // Built once on first use; the row order is the order checks run and are listed in. Identity
  // always has one case. Only its row and the control-sweep row set the trailing fields beyond the
  // case-count and check functions.
  static const std::vector<Check> checks = {
      {"identity", "module properties and makeModule refusals, a new record, pin descriptions",
       [](int) { return 1; }, checkIdentity, false, false},
      {"lifecycle", "create, open, process, close many times, with and without a callback",
       lifecycleCases, checkLifecycle},
      {"many-instances", "many instances alive at once, interleaved; twins stay identical",
       manyInstancesCases, checkManyInstances},
      {"second-open", "open again (after new rates and block sizes) while running", secondOpenCases,
       checkSecondOpen},
      {"opcodes", "dispatcher opcodes outside the table and the hooks without behaviour",
       opcodeCases, checkOpcodes},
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
  return checks;
}

}  // namespace modhost::validation

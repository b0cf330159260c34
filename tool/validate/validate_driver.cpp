/*
 * Drives one module instance through the host and checks every call into it. The constructor sorts
 * the pins into audio inputs, audio outputs and List pins. Each process call runs three steps.
 * prepareCall feeds each fed input from its SignalSource, snapshots the inputs around the block
 * and fills the outputs' region with the sentinel. runOnAudioPath makes the call under the
 * caller's floating-point state while counting heap operations. verifyCall compares the region
 * against the snapshot and the sentinel. A fault throws CaseFailure through fail. setSource,
 * changeListValue and sendStatus clear `constrained` when an input or setting leaves the described
 * range, which stops the judging of output values.
 */
#include "tool/validate/validate_driver.h"

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host/allocation_tracker.h"

namespace modhost::validation {
namespace {

// Written around every block of an output buffer before a call: a signalling NaN no arithmetic
// produces, so a changed sample was written by the module.
constexpr uint32_t kSentinelBits = 0x7FA5A5A5;
// Samples checked on each side of a block for stray writes.
constexpr int32_t kMargin = 64;
// memcpy reads the representation without breaking aliasing rules. Comparisons below use bit
// patterns because a NaN, the sentinel included, never compares equal to itself.
uint32_t toBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
bool isSubnormal(float value) { return std::fpclassify(value) == FP_SUBNORMAL; }

// Prints the bit pattern beside the value because %g shows every NaN alike, whatever its payload.
std::string describeFloat(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g (bits 0x%08" PRIx32 ")", static_cast<double>(value),
                toBits(value));
  return text;
}

}  // namespace

// Throws instead of returning so a check stops at its first fault; runCheckCases catches the
// CaseFailure and records its message.
void fail(const std::string& message) { throw CaseFailure(message); }

host::FpControlState defaultFpState() {
  host::FpControlState state;
  state.mxcsr = kDefaultMxcsr;
  state.x87ControlWord = 0x037F;
  return state;
}

// Asked once and kept in a function-local static, so every later call gets the same answer.
bool allocationsCounted() {
  static const bool counted = host::allocationTrackingActive();
  return counted;
}

// Fails the case with the creation error when create returns null. Pins without a description are
// skipped. An audio pin counts only if it has a host buffer, and a List pin only if it has a
// variable and a number below the size of descriptions(). sources and fed are indexed by pin
// number, so they are sized by pinCount.
Subject::Subject(host::ModuleLibrary& library, host::InstanceOptions options, uint64_t seed)
    : rng(seed), callerState(defaultFpState()) {
  std::string error;
  instance = host::HostInstance::create(library, options, &error);
  if (!instance) fail(error);
  const int32_t count = instance->pinCount();
  sources.resize(static_cast<size_t>(count));
  fed.resize(static_cast<size_t>(count), false);
  for (int32_t n = 0; n < count; ++n) {
    const host::PinDescription* description = instance->pinDescription(n);
    if (description == nullptr) continue;
    if (description->datatype == PinDatatype::Audio && instance->buffer(n) != nullptr) {
      (description->direction == PinDirection::Out ? outputPins : inputPins).push_back(n);
    } else if (description->datatype == PinDatatype::List && description->variable != nullptr &&
               n < static_cast<int32_t>(instance->descriptions().size())) {
      listPinNumbers.push_back(n);
    }
  }
  // There is one copy per audio input, each as long as a pin buffer, so prepareCall can snapshot
  // any region up to the capacity.
  inputCopies.resize(inputPins.size());
  for (std::vector<float>& copy : inputCopies) {
    copy.resize(static_cast<size_t>(instance->bufferCapacity()));
  }
}

Subject::~Subject() = default;

void Subject::open() {
  instance->open();
  // A successful open must install a processing routine; a null one fails the case here rather
  // than later inside process.
  if (instance->record()->processFunction == nullptr) {
    fail("open left record word 6 (the processing routine) null");
  }
}

void Subject::close() { instance->close(); }

int32_t Subject::listItemCount(int32_t pin) const {
  const host::PinDescription* description = instance->pinDescription(pin);
  return description != nullptr ? static_cast<int32_t>(description->listItems().size()) : 0;
}

ValueRange Subject::rangeOf(int32_t pin) const {
  const host::PinDescription* description = instance->pinDescription(pin);
  return description != nullptr ? pinRange(*description) : ValueRange{};
}

// A wide source uses range.wide(). The case stops being constrained if the kind is not among the
// moderate kinds for this range, or if it is wide and the full range reaches past lo..hi. Example:
// lo 0, hi 1, fullLo -1 fed wide leaves outputs unjudged.
void Subject::setSource(int32_t pin, SignalKind kind, uint64_t seed, bool wide) {
  const ValueRange range = rangeOf(pin);
  sources[static_cast<size_t>(pin)] = SignalSource(kind, wide ? range.wide() : range, seed);
  fed[static_cast<size_t>(pin)] = true;
  const std::vector<SignalKind>& within = moderateKindsWithin(range);
  if (std::find(within.begin(), within.end(), kind) == within.end() ||
      (wide && (range.fullLo < range.lo || range.fullHi > range.hi))) {
    constrained = false;
  }
}

// The buffer keeps this value from now on. prepareCall no longer overwrites it, though it is still
// snapshotted and checked for writes.
void Subject::holdInput(int32_t pin, float value) {
  fed[static_cast<size_t>(pin)] = false;
  instance->fill(pin, value);
}

// An item outside 0..count-1 is still written so the module can be driven out of range, but its
// outputs are no longer judged.
void Subject::changeListValue(int32_t pin, int16_t item) {
  if (item < 0 || item >= listItemCount(pin)) constrained = false;
  instance->setListValue(pin, item);
  sendStatus(pin, PinStatus::SingleChange);
}

// The checked region reaches kMargin samples past each end of the block, clamped to the buffer.
// Example: capacity 512, offset 10 and count 100 give region 0..174. A negative count acts as an
// empty block, so only the margins are checked. Inputs are generated only inside the block. The
// whole region of every input, fed or held, is then copied for verifyCall.
void Subject::prepareCall(int32_t startOffset, int32_t sampleCount) {
  const int32_t capacity = instance->bufferCapacity();
  const int32_t blockEnd = startOffset + std::max(sampleCount, 0);
  regionStart = std::max(0, startOffset - kMargin);
  regionEnd = std::min(capacity, blockEnd + kMargin);
  if (sampleCount > 0) {
    for (int32_t pin : inputPins) {
      if (!fed[static_cast<size_t>(pin)]) continue;
      sources[static_cast<size_t>(pin)].generate(instance->buffer(pin) + startOffset, sampleCount);
    }
  }
  for (size_t i = 0; i < inputPins.size(); ++i) {
    const float* samples = instance->buffer(inputPins[i]);
    std::copy(samples + regionStart, samples + regionEnd, inputCopies[i].begin() + regionStart);
  }
  // After the call, any output sample whose bits differ from the sentinel was written by the
  // module.
  const float sentinel = floatFromBits(kSentinelBits);
  for (int32_t pin : outputPins) {
    float* samples = instance->buffer(pin);
    std::fill(samples + regionStart, samples + regionEnd, sentinel);
  }
}

// The caller's state is written inside the scope and read back just before and after body, so any
// change the call makes is seen. The default is restored before the scope ends. checkRealTime runs
// after the scope closes, so building a failure message happens outside the counted span.
template <class Body>
void Subject::runOnAudioPath(const char* call, Body&& body) {
  host::FpControlState before;
  host::FpControlState after;
  int64_t allocations;
  int64_t releases;
  {
    host::AllocationScope scope;
    host::writeFpControlState(callerState);
    before = host::readFpControlState();
    body();
    after = host::readFpControlState();
    host::writeFpControlState(defaultFpState());
    allocations = scope.allocations();
    releases = scope.releases();
  }
  checkRealTime(before, after, allocations, releases, call);
}

// Tests heap operations first, then the MXCSR control bits, then the x87 control word; only the
// first fault found is reported.
void Subject::checkRealTime(const host::FpControlState& before, const host::FpControlState& after,
                            int64_t allocations, int64_t releases, const char* call) {
  char text[256];
  if (allocations != 0 || releases != 0) {
    std::snprintf(text, sizeof text,
                  "%s allocated %" PRId64 " and released %" PRId64 " heap blocks on the audio path",
                  call, allocations, releases);
    fail(text);
  }
  // The sticky exception flags that arithmetic sets by itself are not part of the control state a
  // routine must preserve.
  if ((before.mxcsr & ~kMxcsrExceptionFlags) != (after.mxcsr & ~kMxcsrExceptionFlags)) {
    std::snprintf(text, sizeof text,
                  "%s changed MXCSR control bits: 0x%04" PRIx32 " on entry, 0x%04" PRIx32
                  " on return",
                  call, before.mxcsr, after.mxcsr);
    fail(text);
  }
  if (before.x87ControlWord != after.x87ControlWord) {
    std::snprintf(text, sizeof text,
                  "%s changed the x87 control word: 0x%04x on entry, 0x%04x "
                  "on return",
                  call, before.x87ControlWord, after.x87ControlWord);
    fail(text);
  }
}

// Checks, in order, the buffer guards, the unchanged inputs over the whole region, then each
// output sample of the region. A written sample outside the block always fails. Inside the block
// it is counted when non-finite. Only while outputs are judged does it fail when non-finite or
// subnormal.
void Subject::verifyCall(int32_t startOffset, int32_t sampleCount, const char* call) {
  char text[512];
  if (!instance->guardsIntact()) {
    std::snprintf(text, sizeof text, "%s wrote past the end of a %d-sample pin buffer", call,
                  instance->bufferCapacity());
    fail(text);
  }
  const int32_t blockEnd = startOffset + std::max(sampleCount, 0);
  for (size_t i = 0; i < inputPins.size(); ++i) {
    const float* samples = instance->buffer(inputPins[i]);
    for (int32_t k = regionStart; k < regionEnd; ++k) {
      if (toBits(samples[k]) != toBits(inputCopies[i][static_cast<size_t>(k)])) {
        std::snprintf(text, sizeof text, "%s wrote into input pin %d at sample %d", call,
                      inputPins[i], k);
        fail(text);
      }
    }
  }
  // A subnormal input on any pin anywhere in the block excuses subnormal output on every pin. The
  // scan runs only when outputs are judged, and each inner loop stops once one is found.
  bool inputSubnormal = false;
  if (outputsJudged()) {
    for (int32_t pin : inputPins) {
      const float* samples = instance->buffer(pin);
      for (int32_t k = startOffset; k < blockEnd && !inputSubnormal; ++k) {
        inputSubnormal = isSubnormal(samples[k]);
      }
    }
  }
  for (int32_t pin : outputPins) {
    const float* samples = instance->buffer(pin);
    for (int32_t k = regionStart; k < regionEnd; ++k) {
      const bool written = toBits(samples[k]) != kSentinelBits;
      const bool inBlock = k >= startOffset && k < blockEnd;
      if (written && !inBlock) {
        std::snprintf(text, sizeof text, "%s wrote output pin %d at sample %d, outside its block",
                      call, pin, k);
        fail(text);
      }
      // Unwritten block samples are allowed; the count and the judging cover only what the module
      // wrote.
      if (!written || !inBlock) continue;
      if (!std::isfinite(samples[k])) ++nonFinite;
      if (!outputsJudged()) continue;
      if (!std::isfinite(samples[k])) {
        std::snprintf(text, sizeof text,
                      "%s: output pin %d sample %d is %s although every input was finite and "
                      "moderate and every setting in range",
                      call, pin, k, describeFloat(samples[k]).c_str());
        fail(text + (" " + describeSetup()));
      }
      if (isSubnormal(samples[k]) && !inputSubnormal) {
        std::snprintf(text, sizeof text,
                      "%s: output pin %d sample %d is subnormal (%s) while no input of the "
                      "block is",
                      call, pin, k, describeFloat(samples[k]).c_str());
        fail(text + (" " + describeSetup()));
      }
    }
  }
}

// Returns the host instance's answer, false while the module sleeps; verifyCall runs either way.
bool Subject::process(int32_t startOffset, int32_t sampleCount) {
  char call[96];
  std::snprintf(call, sizeof call, "process(offset %d, count %d)", startOffset, sampleCount);
  prepareCall(startOffset, sampleCount);
  bool called = false;
  runOnAudioPath(call, [&] { called = instance->process(startOffset, sampleCount); });
  verifyCall(startOffset, sampleCount, call);
  return called;
}

// A pin status change goes through sendPinStatus with argD as the pin and argB as the status; any
// other type goes to sendEvent. Events get only the heap and floating-point checks, not the buffer
// checks.
void Subject::sendEvent(const HostEvent& event) {
  char call[128];
  std::snprintf(call, sizeof call, "event (type %d, argB %d, argD %d)", event.type, event.argB,
                event.argD);
  runOnAudioPath(call, [&] {
    if (event.type == HostEventType::PinStatusChange) {
      instance->sendPinStatus(event.argD, event.argB);
    } else {
      instance->sendEvent(event);
    }
  });
}

// A status outside Static..Streaming is still sent, but the case becomes unconstrained.
void Subject::sendStatus(int32_t pin, int32_t status) {
  if (status < PinStatus::Static || status > PinStatus::Streaming) constrained = false;
  HostEvent event{};
  event.type = HostEventType::PinStatusChange;
  event.argB = status;
  event.argD = pin;
  sendEvent(event);
}

int32_t Subject::dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
  return instance->dispatch(opcode, index, value, ptr, opt);
}

// The result is rate and block size, then each List pin's item, then each input's kind name or
// held value. A held input shows its buffer's first sample, which holdInput filled.
std::string Subject::describeSetup() const {
  char text[96];
  std::snprintf(text, sizeof text, "[%.1f Hz, block size %d",
                static_cast<double>(instance->sampleRate()), instance->blockSize());
  std::string setup = text;
  for (int32_t pin : listPinNumbers) {
    std::snprintf(text, sizeof text, ", pin %d item %d", pin, instance->listValue(pin));
    setup += text;
  }
  for (int32_t pin : inputPins) {
    setup += ", pin " + std::to_string(pin) + " ";
    if (!fed[static_cast<size_t>(pin)]) {
      std::snprintf(text, sizeof text, "held at %g", static_cast<double>(instance->buffer(pin)[0]));
      setup += text;
    } else {
      setup += signalName(sources[static_cast<size_t>(pin)].kind());
    }
  }
  return setup + "]";
}

// True only when there is at least one output and each reports Static or SingleChange; a module
// with no outputs never counts as settled.
bool Subject::settledReported() const {
  if (outputPins.empty()) return false;
  for (int32_t pin : outputPins) {
    const int32_t status = instance->reportedStatus(pin);
    if (status != PinStatus::Static && status != PinStatus::SingleChange) return false;
  }
  return true;
}

}  // namespace modhost::validation

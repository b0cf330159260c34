/*
 * Builds the test subjects the validator drives: a seeded random generator, the test signals fed
 * to a module's audio inputs, and Subject, which wraps one module instance and checks every call
 * into it. A caller feeds inputs with setSource or holdInput, then calls process, which runs
 * prepareCall, the timed call, checkRealTime and verifyCall in that order. Any broken rule throws
 * a CaseFailure through fail, which ends the case. The constrained flag and the nonFinite count,
 * both kept by Subject, record whether a case left moderate input and how many outputs were not
 * finite.
 */
#include "validate_driver.h"

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "allocation_tracker.h"

namespace modhost::validation {
namespace {

// Written around every block of an output buffer before a call: a signalling NaN no arithmetic
// produces, so a changed sample was written by the module.
constexpr uint32_t kSentinelBits = 0x7FA5A5A5;
// Samples checked on each side of a block for stray writes.
constexpr int32_t kMargin = 64;
// MXCSR bits that arithmetic sets by itself (sticky exception flags) are not part of the
// control state a routine must preserve.
constexpr uint32_t kMxcsrControlMask = ~host::kMxcsrExceptionFlags;

// Copies the bits with memcpy rather than a pointer cast, so NaN payloads and the sign of zero
// come through unchanged.
float fromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
uint32_t toBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
bool isSubnormal(float value) { return std::fpclassify(value) == FP_SUBNORMAL; }

// Prints the bits as well as the number, because NaNs that print alike can differ in their bits.
std::string describeFloat(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g (bits 0x%08" PRIx32 ")", static_cast<double>(value),
                toBits(value));
  return text;
}

}  // namespace

// The state moves by the same constant on every call and the result is mixed from it, so one seed
// always gives one sequence; that is what lets a case seed repeat a failure.
uint64_t Rng::next() {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Scales the top 32 bits into [0, n) with a multiply and a shift, with no division. For example, n
// = 17 and top bits 0x80000000 give 8. When n is 0 the result is always 0.
uint32_t Rng::below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }

// The span is counted in 64 bits, so the full int32 range (a span of 2^32) cannot overflow. The
// bounds are inclusive and lo must not exceed hi.
int32_t Rng::between(int32_t lo, int32_t hi) {
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
  return static_cast<int32_t>(lo + static_cast<int64_t>(next() % span));
}

// Keeps the top 53 bits and divides by 2^53, giving a double in [0, 1) in which every value is
// exact.
double Rng::unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

// Works in double and then rounds to float, which can land just past an end; the clamp keeps the
// result within [lo, hi].
float Rng::uniform(float lo, float hi) {
  const float value = static_cast<float>(lo + (static_cast<double>(hi) - lo) * unit());
  return std::min(std::max(value, lo), hi);
}

// Derives a seed for a sub-case from two seeds. The first output is thrown away so that nearby
// inputs give unrelated seeds. Swapping a and b gives another seed.
uint64_t mixSeed(uint64_t a, uint64_t b) {
  Rng rng(a ^ (b * 0xD6E8FEB86659FD93ull));
  rng.next();
  return rng.next();
}

// Every check reports failure by throwing, so code after a failed check in the same case never
// runs.
void fail(const std::string& message) { throw CaseFailure(message); }

const char* signalName(SignalKind kind) {
  switch (kind) {
    case SignalKind::Silence:
      return "silence";
    case SignalKind::NegativeZero:
      return "-0.0";
    case SignalKind::Noise:
      return "noise";
    case SignalKind::Square:
      return "square";
    case SignalKind::Dc:
      return "dc";
    case SignalKind::ZeroRunThenClick:
      return "zero run then click";
    case SignalKind::Subnormal:
      return "subnormals";
    case SignalKind::Stepped:
      return "stepped";
    case SignalKind::Ramp:
      return "ramp";
    case SignalKind::NotANumber:
      return "NaN";
    case SignalKind::PositiveInfinity:
      return "+inf";
    case SignalKind::NegativeInfinity:
      return "-inf";
    case SignalKind::NearLimits:
      return "near float limits";
    case SignalKind::HostileMix:
      return "hostile mix";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Depends on the enum's declaration order: every kind declared before NotANumber counts as
// moderate.
bool isModerate(SignalKind kind) { return kind < SignalKind::NotANumber; }

const std::vector<SignalKind>& moderateKinds() {
  static const std::vector<SignalKind> kinds = {
      SignalKind::Silence,   SignalKind::NegativeZero, SignalKind::Noise,
      SignalKind::Square,    SignalKind::Dc,           SignalKind::ZeroRunThenClick,
      SignalKind::Subnormal, SignalKind::Stepped,      SignalKind::Ramp};
  return kinds;
}

// The moderate kinds come first, then the non-finite and extreme ones. The list is built once, on
// first use.
const std::vector<SignalKind>& allKinds() {
  static const std::vector<SignalKind> kinds = [] {
    std::vector<SignalKind> all = moderateKinds();
    for (SignalKind kind :
         {SignalKind::NotANumber, SignalKind::PositiveInfinity, SignalKind::NegativeInfinity,
          SignalKind::NearLimits, SignalKind::HostileMix}) {
      all.push_back(kind);
    }
    return all;
  }();
  return kinds;
}

// Reads rangeText as comma-separated numbers, only for audio pins that declare a range. Text that
// is not a number, a value that is not finite, a stray character, fewer than two numbers, or a
// minimum not below the maximum all return the default range with described left false. For
// example, "0,1,0.5" gives fullLo 0 and fullHi 1. "1," ends after one number and is rejected.
ValueRange pinRange(const host::PinDescription& description) {
  ValueRange range;
  if (!description.hasRange || description.datatype != PinDatatype::Audio) return range;
  std::vector<double> numbers;
  const char* text = description.rangeText.c_str();
  while (*text != '\0') {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text) return range;  // not a numeric range
    if (!std::isfinite(value)) return range;
    numbers.push_back(value);
    text = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return range;
  }
  if (numbers.size() < 2) return range;
  const auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
  if (*lo >= *hi) return range;
  range.fullLo = static_cast<float>(*lo);
  range.fullHi = static_cast<float>(*hi);
  range.described = true;
  // Moderate and inside the range; a range that lies wholly beyond magnitude 10 keeps its end
  // nearest to it.
  range.lo = std::min(std::max(range.fullLo, -10.0f), 10.0f);
  range.hi = std::max(std::min(range.fullHi, 10.0f), -10.0f);
  if (range.fullLo > 10.0f) range.lo = range.hi = range.fullLo;
  if (range.fullHi < -10.0f) range.lo = range.hi = range.fullHi;
  return range;
}

// When the range excludes zero, only the kinds whose values come from the range stay. Silence,
// -0.0, zero runs and subnormals would put values outside it.
const std::vector<SignalKind>& moderateKindsWithin(const ValueRange& range) {
  static const std::vector<SignalKind> nonZero = {
      SignalKind::Noise, SignalKind::Square, SignalKind::Dc, SignalKind::Stepped, SignalKind::Ramp};
  return range.lo <= 0.0f && range.hi >= 0.0f ? moderateKinds() : nonZero;
}

// level comes from the range; level2 is one end of the range half the time, otherwise another
// value from it. In 30% of cases period is 1..4 so the square wave flips very fast. zeroRun is
// short half the time, otherwise 1000..200000 samples. rampStep crosses the range in 16 to 65536
// steps.
SignalSource::SignalSource(SignalKind kind, ValueRange valueRange, uint64_t seed)
    : signalKind(kind), range(valueRange), rng(seed) {
  level = moderateValue();
  level2 = rng.chance(0.5) ? (rng.chance(0.5) ? range.lo : range.hi) : moderateValue();
  if (kind == SignalKind::Square && !range.described) {
    // Full scale: +-1 or the whole +-10.
    const float amplitude = rng.chance(0.5) ? 1.0f : range.hi;
    level = amplitude;
    level2 = -amplitude;
  }
  period = rng.chance(0.3) ? rng.between(1, 4) : rng.between(1, 4096);
  zeroRun = rng.chance(0.5) ? rng.between(1, 64) : rng.between(1000, 200000);
  rampValue = range.lo;
  rampStep = (range.hi - range.lo) / static_cast<float>(rng.between(16, 1 << 16));
}

float SignalSource::moderateValue() {
  // A plain signal spans +-10; a described range is used as it stands.
  return rng.uniform(range.lo, range.hi);
}

// Picks uniformly from a fixed table that includes NaNs, infinities, float limits, large
// magnitudes, the smallest subnormal and zero.
float SignalSource::hostileValue() {
  static const float values[] = {
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::quiet_NaN(),
      fromBits(0x7F800001),  // signalling NaN
      fromBits(0xFFFFFFFF),
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      FLT_MAX,
      -FLT_MAX,
      FLT_MAX / 2,
      FLT_MIN,
      -FLT_MIN,
      1e30f,
      -1e30f,
      2147483648.0f,
      -2147483904.0f,
      fromBits(0x00000001),  // smallest subnormal
      0.0f,
  };
  return values[rng.below(sizeof values / sizeof values[0])];
}

// position, level and rampValue carry over between calls, so a square wave, a step or a zero run
// continues across block boundaries.
void SignalSource::generate(float* out, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    float value = 0.0f;
    switch (signalKind) {
      case SignalKind::Silence:
        value = 0.0f;
        break;
      case SignalKind::NegativeZero:
        value = -0.0f;
        break;
      case SignalKind::Noise:
        value = moderateValue();
        break;
      case SignalKind::Square:
        // With period 3 the output runs level, level, level, level2, level2, level2 and repeats.
        value = (position / period) % 2 == 0 ? level : level2;
        ++position;
        break;
      case SignalKind::Dc:
        value = level;
        break;
      case SignalKind::ZeroRunThenClick:
        // After zeroRun zeros there is one click sample, then a new run of 1000..200000 zeros;
        // only the first run can be short.
        if (position < zeroRun) {
          value = 0.0f;
          ++position;
        } else {
          value = range.described ? range.hi : (rng.chance(0.5) ? 1.0f : 10.0f);
          position = 0;
          zeroRun = rng.between(1000, 200000);
        }
        break;
      case SignalKind::Subnormal: {
        const uint32_t mantissa = static_cast<uint32_t>(rng.next()) & 0x007FFFFF;
        // The exponent bits stay zero and the sign is random. The max with 1 keeps the mantissa
        // nonzero, so the value is never zero and always subnormal.
        value = fromBits((rng.chance(0.5) ? 0x80000000u : 0u) | std::max(mantissa, 1u));
        break;
      }
      case SignalKind::Stepped:
        // Once position reaches period it restarts at zero and a new level is drawn, so each later
        // level lasts period + 1 samples.
        if (position++ >= period) {
          position = 0;
          level = moderateValue();
        }
        value = level;
        break;
      case SignalKind::Ramp:
        value = rampValue;
        rampValue += rampStep;
        // On overshoot the step reverses and the value is clamped, so the ramp bounces between lo
        // and hi. When lo equals hi the step is zero and the ramp stays still.
        if (rampValue > range.hi || rampValue < range.lo) {
          rampStep = -rampStep;
          rampValue = std::min(std::max(rampValue, range.lo), range.hi);
        }
        break;
      case SignalKind::NotANumber:
        // Either a quiet NaN or a NaN with its sign bit set and a payload, so a module sees more
        // than one NaN pattern.
        value = rng.chance(0.5) ? std::numeric_limits<float>::quiet_NaN() : fromBits(0xFF800123);
        break;
      case SignalKind::PositiveInfinity:
        value = std::numeric_limits<float>::infinity();
        break;
      case SignalKind::NegativeInfinity:
        value = -std::numeric_limits<float>::infinity();
        break;
      case SignalKind::NearLimits: {
        const float limits[] = {FLT_MAX,  -FLT_MAX,         FLT_MIN,
                                -FLT_MIN, FLT_MAX * 0.999f, std::nextafter(FLT_MIN, 0.0f),
                                3.0e38f,  -3.0e38f};
        value = limits[rng.below(sizeof limits / sizeof limits[0])];
        break;
      }
      case SignalKind::HostileMix:
        value = rng.chance(0.5) ? hostileValue() : moderateValue();
        break;
    }
    out[k] = value;
  }
}

// Loaded after every timed call, so each call starts from the same state, whatever the one before
// left behind.
host::FpControlState defaultFpState() {
  host::FpControlState state;
  state.mxcsr = 0x1F80;
  state.x87ControlWord = 0x037F;
  return state;
}

// Asked once and cached for the rest of the process.
bool allocationsCounted() {
  static const bool counted = host::allocationTrackingActive();
  return counted;
}

// Only audio pins with a buffer are driven and checked, split by direction. List pins count only
// when they have a variable and their number lies within descriptions(). Pins without a
// description are skipped. Each input gets a snapshot buffer as large as the pin buffers.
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
  inputCopies.resize(inputPins.size());
  for (std::vector<float>& copy : inputCopies) {
    copy.resize(static_cast<size_t>(instance->bufferCapacity()));
  }
}

Subject::~Subject() = default;

// A missing processing routine after open fails the case at once, before any process call.
void Subject::open() {
  instance->open();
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

// Clears constrained when the kind can leave the range's moderate kinds, or when wide values reach
// past the moderate slice. Nothing here sets it back.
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

// Marks the pin as not fed, so prepareCall leaves the held value in place.
void Subject::holdInput(int32_t pin, float value) {
  fed[static_cast<size_t>(pin)] = false;
  instance->fill(pin, value);
}

// An item outside the list clears constrained. The value is still set, then announced with a
// SingleChange status event.
void Subject::changeListValue(int32_t pin, int16_t item) {
  if (item < 0 || item >= listItemCount(pin)) constrained = false;
  instance->setListValue(pin, item);
  sendStatus(pin, PinStatus::SingleChange);
}

// The checked region is the block plus kMargin samples each side, clipped to the buffer. For
// offset 10, count 100 and capacity 1024 it is 0..174. Fed inputs are generated into the block
// only. All inputs are then snapshot over the region and outputs are filled with the sentinel.
// This must run right before the call that verifyCall judges.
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
  const float sentinel = fromBits(kSentinelBits);
  for (int32_t pin : outputPins) {
    float* samples = instance->buffer(pin);
    std::fill(samples + regionStart, samples + regionEnd, sentinel);
  }
}

// Any heap block taken or given back inside the call fails it. MXCSR is compared without its
// sticky exception flags; the x87 control word is compared whole.
void Subject::checkRealTime(const host::FpControlState& before, const host::FpControlState& after,
                            int64_t allocations, int64_t releases, const char* call) {
  char text[256];
  if (allocations != 0 || releases != 0) {
    std::snprintf(text, sizeof text,
                  "%s allocated %" PRId64 " and released %" PRId64 " heap blocks on the audio path",
                  call, allocations, releases);
    fail(text);
  }
  if ((before.mxcsr & kMxcsrControlMask) != (after.mxcsr & kMxcsrControlMask)) {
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

// Checks run in this order: the buffer guards, then inputs unchanged over the region, then
// outputs. Inputs are compared by bits so that NaN inputs still match their snapshot.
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
  bool inputSubnormal = false;
  // Subnormal input is looked for only when outputs are judged. The scan stops at the first one
  // found, since that alone excuses a subnormal output.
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
      // An output sample the module wrote with exactly the sentinel bits counts as unwritten.
      const bool written = toBits(samples[k]) != kSentinelBits;
      const bool inBlock = k >= startOffset && k < blockEnd;
      if (written && !inBlock) {
        std::snprintf(text, sizeof text, "%s wrote output pin %d at sample %d, outside its block",
                      call, pin, k);
        fail(text);
      }
      if (!written || !inBlock) continue;
      // Non-finite outputs are counted even when the case is not judged.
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

// Inside the scope the caller's state is loaded, read back, the module called, the state read
// again and the default restored. The checks run after the scope closes, so the allocations their
// messages make are not counted against the module.
bool Subject::process(int32_t startOffset, int32_t sampleCount) {
  char call[96];
  std::snprintf(call, sizeof call, "process(offset %d, count %d)", startOffset, sampleCount);
  prepareCall(startOffset, sampleCount);
  bool called;
  host::FpControlState before;
  host::FpControlState after;
  int64_t allocations;
  int64_t releases;
  {
    host::AllocationScope scope;
    host::writeFpControlState(callerState);
    before = host::readFpControlState();
    called = instance->process(startOffset, sampleCount);
    after = host::readFpControlState();
    host::writeFpControlState(defaultFpState());
    allocations = scope.allocations();
    releases = scope.releases();
  }
  checkRealTime(before, after, allocations, releases, call);
  verifyCall(startOffset, sampleCount, call);
  return called;
}

void Subject::sendEvent(const HostEvent& event) {
  char call[128];
  std::snprintf(call, sizeof call, "event (type %d, argB %d, argD %d)", event.type, event.argB,
                event.argD);
  host::FpControlState before;
  host::FpControlState after;
  int64_t allocations;
  int64_t releases;
  {
    host::AllocationScope scope;
    host::writeFpControlState(callerState);
    before = host::readFpControlState();
    // A status change goes through sendPinStatus, with argD as the pin and argB as the status.
    // Events get the real-time checks but no buffer checks.
    if (event.type == HostEventType::PinStatusChange) {
      instance->sendPinStatus(event.argD, event.argB);
    } else {
      instance->sendEvent(event);
    }
    after = host::readFpControlState();
    host::writeFpControlState(defaultFpState());
    allocations = scope.allocations();
    releases = scope.releases();
  }
  checkRealTime(before, after, allocations, releases, call);
}

void Subject::sendStatus(int32_t pin, int32_t status) {
  // A status outside Static..Streaming clears constrained but is still sent.
  if (status < PinStatus::Static || status > PinStatus::Streaming) constrained = false;
  HostEvent event{};
  event.type = HostEventType::PinStatusChange;
  event.argB = status;
  event.argD = pin;
  sendEvent(event);
}

// Passed straight through, with no real-time or buffer checks.
int32_t Subject::dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
  return instance->dispatch(opcode, index, value, ptr, opt);
}

// Appended to judged failures so the report shows what the case was: sample rate, block size, each
// list pin's item, and for each input either its signal kind or its held value (read from its
// first sample).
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

// False when there are no outputs; otherwise true only if every output reports Static or
// SingleChange.
bool Subject::settledReported() const {
  if (outputPins.empty()) return false;
  for (int32_t pin : outputPins) {
    const int32_t status = instance->reportedStatus(pin);
    if (status != PinStatus::Static && status != PinStatus::SingleChange) return false;
  }
  return true;
}

}  // namespace modhost::validation

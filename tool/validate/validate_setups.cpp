/*
 * Builds the random host conditions the checks share and applies them to a Subject. Rates, block
 * sizes and processing calls come from fixed tables or ranges, and strictness narrows them through
 * maxBlock, so a low strictness keeps calls small and rates ordinary. configurePins and
 * assignSources give an opened instance its starting pin values. drive then loops over events,
 * occasional source switches, wakes and one process call per iteration. Every choice comes from
 * the one Rng passed in, in a fixed order, so the same seed replays the same sequence.
 */
#include "tool/validate/validate_setups.h"

#include <algorithm>
#include <climits>
#include <limits>

namespace modhost::validation {

const std::vector<float>& standardRates() {
  static const std::vector<float> rates = {8000.0f,   11025.0f,  16000.0f, 22050.0f, 32000.0f,
                                           44100.0f,  48000.0f,  88200.0f, 96000.0f, 176400.0f,
                                           192000.0f, 352800.0f, 384000.0f};
  return rates;
}
const std::vector<float>& oddRates() {
  static const std::vector<float> rates = {8000.5f,  11111.0f,  12345.67f, 37800.0f,
                                           44055.9f, 100000.0f, 383999.9f};
  return rates;
}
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

// Strictness 2 or below only ever gives 44100 or 48000 Hz. From strictness 5 up, a quarter of the
// picks come from the odd rates, and the rest come from the standard list.
float pickRate(Rng& rng, int strictness) {
  if (strictness <= 2) return rng.chance(0.5) ? 44100.0f : 48000.0f;
  if (strictness >= 5 && rng.chance(0.25)) return rng.pick(oddRates());
  return rng.pick(standardRates());
}

// Doubles with each strictness step from 32 and stops at kMaxBlock: strictness 0 gives 32, 3 gives
// 256 and 8 gives 8192.
int32_t maxBlock(int strictness) { return std::min(kMaxBlock, 32 << strictness); }

int32_t pickHostBlockSize(Rng& rng, int strictness) {
  static const std::vector<int32_t> sizes = {1,   2,   3,   4,    5,    17,   32,   64,
                                             128, 256, 512, 1000, 1024, 2048, 4096, 8192};
  // Four picks in five come from the table and the rest from anywhere in 1..kMaxBlock. The result
  // is then clamped, so at strictness 2 a drawn 8192 becomes 128.
  const int32_t size = rng.chance(0.8) ? rng.pick(sizes) : rng.between(1, kMaxBlock);
  return std::min(size, maxBlock(strictness));
}

const std::vector<int32_t>& hostileBlockSizes() {
  static const std::vector<int32_t> sizes = {0, -1, -1024, INT_MIN, INT_MAX, 1 << 30, 1 << 20};
  return sizes;
}

std::pair<int32_t, int32_t> pickCall(Rng& rng, int strictness, int32_t hostBlock, bool allowEmpty,
                                     int32_t capacity) {
  static const std::vector<int32_t> awkward = {1, 2, 3, 4, 5, 17};
  // When allowed, about one call in twenty-five is a zero or negative count at an offset anywhere
  // in 0..capacity.
  if (allowEmpty && rng.chance(0.04)) {
    static const std::vector<int32_t> empty = {0, -1, -4, -1024, INT_MIN};
    return {rng.between(0, capacity), rng.pick(empty)};
  }
  // Half the capacity caps the count so the offset drawn below always has room; with the default
  // 16384 that cap is 8192.
  const int32_t limit = std::min(maxBlock(strictness), capacity / 2);
  int32_t count;
  const double choice = rng.unit();
  // The bands are cumulative. Below 0.35 gives an awkward small size. Below 0.6 gives the host's
  // block, clamped to the limit, when that block is at least 1. Otherwise the count is any size in
  // 1..limit, and a host block below 1 also sends its band to this last case.
  if (choice < 0.35) {
    count = rng.pick(awkward);
  } else if (choice < 0.6 && hostBlock >= 1) {
    count = std::min(hostBlock, limit);
  } else {
    count = rng.between(1, limit);
  }
  // Keeps offset + count within capacity. For example, count 1000 at capacity 16384 gives an
  // offset in 0..15384, and three calls in ten use offset 0.
  const int32_t offset = rng.chance(0.3) ? 0 : rng.between(0, capacity - count);
  return {offset, count};
}

host::InstanceOptions instanceOptions(int32_t pinCount, int32_t capacity) {
  host::InstanceOptions options;
  options.pinCount = pinCount;
  options.bufferCapacity = capacity;
  options.logCapacity = 1024;
  return options;
}

int16_t pickListItem(Rng& rng, int32_t itemCount, bool outOfRange) {
  // In range, the item is uniform over 0..itemCount - 1; out of range, one of seven fixed edge
  // values is picked and cast to int16_t.
  if (!outOfRange || itemCount <= 0) return static_cast<int16_t>(rng.between(0, itemCount - 1));
  const int32_t choices[] = {-1, itemCount, itemCount + 1, 100, SHRT_MAX, SHRT_MIN, -itemCount};
  return static_cast<int16_t>(choices[rng.below(sizeof choices / sizeof choices[0])]);
}

int32_t pickOutsidePin(Rng& rng, int32_t pinCount) {
  // rng.next() is drawn on every call, whichever entry is then chosen, so each call advances the
  // generator by exactly two draws. The last entry is an arbitrary 32-bit value.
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
  // One hostile call in five takes a value from the out-of-band table; the rest are uniform from
  // Static to Streaming.
  if (hostile && rng.chance(0.2)) {
    const int32_t choices[] = {-1, 3, 7, 255, INT_MIN, INT_MAX};
    return choices[rng.below(sizeof choices / sizeof choices[0])];
  }
  return rng.between(PinStatus::Static, PinStatus::Streaming);
}

void assignSources(Subject& subject, Rng& rng, bool hostile) {
  for (int32_t pin : subject.audioInputs()) {
    const SignalKind kind =
        hostile ? rng.pick(allKinds()) : rng.pick(moderateKindsWithin(subject.rangeOf(pin)));
    subject.setSource(pin, kind, rng.next());
  }
}

void configurePins(Subject& subject, Rng& rng, bool outOfRange) {
  for (int32_t pin : subject.listPins()) {
    subject.changeListValue(
        pin, pickListItem(rng, subject.listItemCount(pin), outOfRange && rng.chance(0.3)));
  }
  // Runs after the List values are set. Seven inputs in ten are told Streaming, and the rest get a
  // status between Static and SingleChange.
  for (int32_t pin : subject.audioInputs()) {
    subject.sendStatus(pin, rng.chance(0.7)
                                ? PinStatus::Streaming
                                : rng.between(PinStatus::Static, PinStatus::SingleChange));
  }
}

void randomEvent(Subject& subject, Rng& rng, const DriveOptions& options) {
  const int32_t pinCount = subject.host().pinCount();
  const double choice = rng.unit();
  // The bands fall through. With no List pins, or with an option off, the draw moves on to the
  // next test, so anything not taken ends as a status for an in-range pin. Nothing is sent when
  // there are no pins.
  if (choice < 0.35 && !subject.listPins().empty()) {
    const int32_t pin = rng.pick(subject.listPins());
    subject.changeListValue(pin, pickListItem(rng, subject.listItemCount(pin),
                                              options.outOfRangeLists && rng.chance(0.3)));
  } else if (choice < 0.5 && options.outsidePins) {
    subject.sendStatus(pickOutsidePin(rng, pinCount), pickStatus(rng, options.hostileStatus));
  } else if (choice < 0.6 && options.otherEvents) {
    HostEvent event{};
    // Redrawn until the type is neither RoutineCall nor PinStatusChange, so these generic events
    // never carry either type. Half the tries are Event2 and the rest are any 32-bit value.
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
  const int32_t hostBlock = subject.host().blockSize();
  const int32_t capacity = subject.host().bufferCapacity();
  // Block size and capacity are read once above. Each iteration then runs in this order: maybe an
  // event, maybe a new source for one audio input, maybe a wake of a sleeping module (one chance
  // in ten), and exactly one process call. This order fixes the draw sequence for a given seed.
  for (int call = 0; call < options.calls; ++call) {
    if (rng.chance(options.eventProbability)) randomEvent(subject, rng, options);
    if (rng.chance(options.kindSwitchProbability) && !subject.audioInputs().empty()) {
      const int32_t pin = rng.pick(subject.audioInputs());
      const SignalKind kind = options.hostileSignals
                                  ? rng.pick(allKinds())
                                  : rng.pick(moderateKindsWithin(subject.rangeOf(pin)));
      subject.setSource(pin, kind, rng.next(), options.wideControls);
    }
    if (options.wakeSleeping && subject.host().sleeping() && rng.chance(0.1)) {
      subject.host().wake();
    }
    const auto [offset, count] = pickCall(rng, strictness, hostBlock, options.allowEmpty, capacity);
    subject.process(offset, count);
  }
}

std::unique_ptr<Subject> saneSubject(host::ModuleLibrary& library, Rng& rng, int strictness) {
  auto subject = std::make_unique<Subject>(library, instanceOptions(), rng.next());
  const float rate = pickRate(rng, strictness);
  const int32_t block = pickHostBlockSize(rng, strictness);
  // Three instances in ten get their rate after open. Half of those are opened a second time, and
  // the other half keep running without a second open.
  const bool rateAfterOpen = rng.chance(0.3);
  if (!rateAfterOpen) subject->setSampleRate(rate);
  subject->setBlockSize(block);
  subject->open();
  if (rateAfterOpen) {
    subject->setSampleRate(rate);
    if (rng.chance(0.5)) subject->open();  // the new rate reaches the module at its next open
  }
  subject->setCheckOutputs(true);
  assignSources(*subject, rng, false);
  configurePins(*subject, rng, false);
  return subject;
}

}  // namespace modhost::validation

// The validator's random source and the signals it feeds a module's inputs: finite ones within a
// pin's described range, and hostile ones (NaN, infinities, values near the float limits).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/host_instance.h"

namespace modhost::validation {

// splitmix64: small, fast and identical on every platform, so a case seed reproduces a case.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next();
  // Uniform in 0 .. n - 1 (n > 0).
  uint32_t below(uint32_t n);
  // Uniform in lo .. hi, both included.
  int32_t between(int32_t lo, int32_t hi);
  double unit();  // [0, 1)
  float uniform(float lo, float hi);
  bool chance(double probability) { return unit() < probability; }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(static_cast<uint32_t>(items.size()))];
  }

 private:
  uint64_t state;
};

// Mixes two values into a seed (used to derive case seeds from the run seed).
uint64_t mixSeed(uint64_t a, uint64_t b);

enum class SignalKind {
  // Finite, moderate: magnitude up to 10, or inside the pin's described range.
  Silence,
  NegativeZero,
  Noise,
  Square,
  Dc,
  ZeroRunThenClick,
  Subnormal,
  Stepped,
  Ramp,
  // Hostile.
  NotANumber,
  PositiveInfinity,
  NegativeInfinity,
  NearLimits,
  HostileMix,
};
const char* signalName(SignalKind kind);
bool isModerate(SignalKind kind);
const std::vector<SignalKind>& moderateKinds();
const std::vector<SignalKind>& allKinds();

// Values an input is meant to carry. A moderate input keeps to magnitude 10 and, when the pin
// describes a numeric range, to that range too (`lo`..`hi`, the intersection); `fullLo`..`fullHi`
// is the described range alone.
struct ValueRange {
  float lo = -10.0f;
  float hi = 10.0f;
  float fullLo = -10.0f;
  float fullHi = 10.0f;
  bool described = false;  // taken from the pin's range text
  // The whole described range, for sweeps outside the judged conditions.
  ValueRange wide() const {
    ValueRange range = *this;
    range.lo = fullLo;
    range.hi = fullHi;
    return range;
  }
};
// The moderate kinds whose values stay inside `range` (zeros only where the range holds 0).
const std::vector<SignalKind>& moderateKindsWithin(const ValueRange& range);

// The ranges of an Audio pin's range text ("20000,10,20000,10" -> 10 .. 20000, moderate part
// 10 .. 10); a pin without a usable range text gets +-10.
ValueRange pinRange(const host::PinDescription& description);

// One input stream, continued across processing calls.
class SignalSource {
 public:
  SignalSource() = default;
  SignalSource(SignalKind kind, ValueRange range, uint64_t seed);
  SignalKind kind() const { return signalKind; }
  void generate(float* out, int32_t count);

 private:
  float moderateValue();
  float hostileValue();

  SignalKind signalKind = SignalKind::Silence;
  ValueRange range;
  Rng rng{0};
  float level = 0.0f;    // Dc, Stepped, Square amplitude
  float level2 = 0.0f;   // Square: the other level
  int32_t period = 1;    // Square half period, Stepped hold length
  int32_t position = 0;  // samples into the current period or run
  int32_t zeroRun = 0;   // ZeroRunThenClick: zeros before the click
  float rampStep = 0.0f;
  float rampValue = 0.0f;
};

inline float floatFromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace modhost::validation

/*
 * Implements the seeded generator and the input signals the validator feeds to modules. Rng turns
 * its 64-bit state into integers, doubles and floats in given ranges. SignalSource draws its
 * levels, period, run length and ramp step from its own Rng at construction. generate then
 * continues the same stream across calls by keeping position, level and ramp value between them.
 * pinRange turns a pin's numeric range into the moderate band that Noise, Dc, Stepped and Ramp
 * stay inside, and moderateKindsWithin drops the zero-producing kinds when that band excludes 0.
 */
#include "tool/validate/validate_signals.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace modhost::validation {

uint64_t Rng::next() {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Multiplies the top 32 bits by n and keeps the high half, which maps a draw onto 0..n - 1 without
// a division; n = 0 gives 0.
uint32_t Rng::below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }

int32_t Rng::between(int32_t lo, int32_t hi) {
  // The span is computed in 64 bits, so between(INT_MIN, INT_MAX) gives a span of 2^32 without
  // overflow; the modulo then picks 0..span - 1.
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
  return static_cast<int32_t>(lo + static_cast<int64_t>(next() % span));
}

// Takes the top 53 bits of a draw and scales them by 2^-53, which a double holds exactly, so the
// result stays below 1.
double Rng::unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

float Rng::uniform(float lo, float hi) {
  const float value = static_cast<float>(lo + (static_cast<double>(hi) - lo) * unit());
  // The clamp keeps float rounding of the double result from landing just outside lo..hi.
  return std::min(std::max(value, lo), hi);
}

uint64_t mixSeed(uint64_t a, uint64_t b) {
  // b is scaled by a constant before the xor, so a and b do not enter alike. One output is skipped
  // and the second is returned.
  Rng rng(a ^ (b * 0xD6E8FEB86659FD93ull));
  rng.next();
  return rng.next();
}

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
  return "?";
}

// Relies on the enum's order: every hostile kind is declared after Ramp.
bool isModerate(SignalKind kind) { return kind < SignalKind::NotANumber; }

const std::vector<SignalKind>& moderateKinds() {
  static const std::vector<SignalKind> kinds = {
      SignalKind::Silence,   SignalKind::NegativeZero, SignalKind::Noise,
      SignalKind::Square,    SignalKind::Dc,           SignalKind::ZeroRunThenClick,
      SignalKind::Subnormal, SignalKind::Stepped,      SignalKind::Ramp};
  return kinds;
}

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

ValueRange pinRange(const host::PinDescription& description) {
  ValueRange range;
  double lowest = 0.0;
  double highest = 0.0;
  if (!description.numericRange(&lowest, &highest)) return range;
  range.fullLo = static_cast<float>(lowest);
  range.fullHi = static_cast<float>(highest);
  range.described = true;
  // Moderate and inside the range; a range that lies wholly beyond magnitude 10 keeps its end
  // nearest to it.
  range.lo = std::min(std::max(range.fullLo, -10.0f), 10.0f);
  range.hi = std::max(std::min(range.fullHi, 10.0f), -10.0f);
  // For example, with fullLo 20 and fullHi 20000 the clamps above give lo = hi = 10, which lies
  // outside the range, and this line makes both 20.
  if (range.fullLo > 10.0f) range.lo = range.hi = range.fullLo;
  if (range.fullHi < -10.0f) range.lo = range.hi = range.fullHi;
  return range;
}

const std::vector<SignalKind>& moderateKindsWithin(const ValueRange& range) {
  static const std::vector<SignalKind> nonZero = {
      SignalKind::Noise, SignalKind::Square, SignalKind::Dc, SignalKind::Stepped, SignalKind::Ramp};
  // A range without 0, such as 20..20000, loses Silence, -0.0, the zero run and subnormals, since
  // each of these would put values outside it.
  return range.lo <= 0.0f && range.hi >= 0.0f ? moderateKinds() : nonZero;
}

SignalSource::SignalSource(SignalKind kind, ValueRange valueRange, uint64_t seed)
    : signalKind(kind), range(valueRange), rng(seed) {
  level = moderateValue();
  // The draw order here is fixed (level, level2, Square amplitude, period, run, step), so one seed
  // always rebuilds the same source. level2 is an end of the moderate band half the time.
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
  // The ramp crosses the band in 16 to 65536 steps; for example, -10..10 over 16 steps moves 1.25
  // per sample.
  rampStep = (range.hi - range.lo) / static_cast<float>(rng.between(16, 1 << 16));
}

float SignalSource::moderateValue() {
  // A plain signal spans +-10; a described range is used as it stands.
  return rng.uniform(range.lo, range.hi);
}

float SignalSource::hostileValue() {
  static const float values[] = {
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::quiet_NaN(),
      floatFromBits(0x7F800001),  // signalling NaN
      floatFromBits(0xFFFFFFFF),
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
      floatFromBits(0x00000001),  // smallest subnormal
      0.0f,
  };
  return values[rng.below(sizeof values / sizeof values[0])];
}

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
        // position / period counts half periods. With period 3, samples 0-2 give level and samples
        // 3-5 give level2.
        value = (position / period) % 2 == 0 ? level : level2;
        ++position;
        break;
      case SignalKind::Dc:
        value = level;
        break;
      case SignalKind::ZeroRunThenClick:
        // The first run uses the constructor's length, often 1..64. Every later run after a click
        // is 1000..200000 zeros.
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
        // The exponent bits stay 0 and the mantissa is forced to at least 1, so every value is a
        // nonzero subnormal of random sign.
        value = floatFromBits((rng.chance(0.5) ? 0x80000000u : 0u) | std::max(mantissa, 1u));
        break;
      }
      case SignalKind::Stepped:
        // The counter is tested before its increment and reset to 0 when a new level is drawn.
        // Because it is a member, the hold carries across generate calls.
        if (position++ >= period) {
          position = 0;
          level = moderateValue();
        }
        value = level;
        break;
      case SignalKind::Ramp:
        value = rampValue;
        rampValue += rampStep;
        // On overshoot the step reverses and the value is clamped back, so the ramp bounces
        // between lo and hi. With lo == hi the step is 0 and the value holds.
        if (rampValue > range.hi || rampValue < range.lo) {
          rampStep = -rampStep;
          rampValue = std::min(std::max(rampValue, range.lo), range.hi);
        }
        break;
      case SignalKind::NotANumber:
        value =
            rng.chance(0.5) ? std::numeric_limits<float>::quiet_NaN() : floatFromBits(0xFF800123);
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

}  // namespace modhost::validation

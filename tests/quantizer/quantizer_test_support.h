// Shared by the pw:Quantizer tests: the library loaded once, instances made through the stand-in
// host, the plain scalar definition of the quantizer's arithmetic and a generator of inputs that
// favour the awkward cases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "host/host_instance.h"
#include "host/module_library.h"

namespace quantizer_test {

enum QuantizerPin : int32_t { SignalIn = 0, StepSize = 1, SignalOut = 2, Resolution = 3 };

inline host::ModuleLibrary& quantizerLibrary() {
  // Loaded once and kept for the whole run: instances of every test share it.
  static host::ModuleLibrary* library = [] {
    std::string error;
    auto loaded = host::ModuleLibrary::load(STEP_QUANTIZER_LIBRARY, &error);
    if (!loaded) {
      ADD_FAILURE() << error;
      std::abort();
    }
    return loaded.release();
  }();
  return *library;
}

inline std::unique_ptr<host::HostInstance> makeQuantizer(host::InstanceOptions options = {}) {
  std::string error;
  auto instance = host::HostInstance::create(quantizerLibrary(), options, &error);
  EXPECT_NE(instance, nullptr) << error;
  return instance;
}

inline uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline float floatOf(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

constexpr uint32_t kMinimumStepBits = 0x3089705F;

// The quantizer's arithmetic written out one operation at a time, each result a float, with the
// rounding to the nearest integer (ties to even) spelled out rather than left to the processor.
// Valid under the default rounding mode, which the test thread keeps.
inline float referenceQuantize(float sample, float step) {
  if (!(step > 0.0f)) step = floatOf(kMinimumStepBits);
  const float reciprocal = 1.0f / step;
  const float scaled = sample * reciprocal;
  int32_t multiple = std::numeric_limits<int32_t>::min();
  if (scaled >= -2147483648.0f && scaled < 2147483648.0f) {
    multiple = static_cast<int32_t>(scaled);  // toward zero
    // Exact: the integer part of a float is a float, and the difference loses no bits.
    const float fraction = scaled - static_cast<float>(multiple);
    const bool odd = (multiple & 1) != 0;
    if (fraction > 0.5f || (fraction == 0.5f && odd)) ++multiple;
    if (fraction < -0.5f || (fraction == -0.5f && odd)) --multiple;
  }
  return static_cast<float>(multiple) * step;
}

inline float referenceReciprocal(float step) {
  if (!(step > 0.0f)) step = floatOf(kMinimumStepBits);
  return 1.0f / step;
}

// Randomized loops run `count` times, scaled by MODULES_TEST_SCALE when it is set (the valgrind
// run sets 0.1, memcheck being some thirty times slower).
inline int64_t scaledCount(int64_t count) {
  const char* scale = std::getenv("MODULES_TEST_SCALE");
  const double factor = scale != nullptr ? std::atof(scale) : 1.0;
  if (!(factor > 0.0)) return count;
  return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(count) * factor));
}

// splitmix64: small, fast and good enough to spread bit patterns.
class Random {
 public:
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t limit) { return static_cast<uint32_t>(next() % limit); }
  int32_t between(int32_t low, int32_t high) {
    return low + static_cast<int32_t>(below(static_cast<uint32_t>(high - low + 1)));
  }
  uint32_t bits() { return static_cast<uint32_t>(next() >> 32); }
  // Uniform in [0, 1).
  float unit() { return static_cast<float>(bits() >> 8) * (1.0f / 16777216.0f); }

 private:
  uint64_t state;
};

inline float powerOfTwo(int32_t exponent) {
  return floatOf(static_cast<uint32_t>(exponent + 127) << 23);  // normal exponents only
}

// Steps: ordinary ones of every magnitude, and every kind the module must replace or that makes
// the reciprocal overflow or vanish.
inline float randomStep(Random& random) {
  switch (random.below(10)) {
    case 0: {
      static const float kSpecial[] = {0.0f,
                                       -0.0f,
                                       -1.0f,
                                       std::numeric_limits<float>::quiet_NaN(),
                                       -std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       floatOf(0x00200000),  // 2^-128: reciprocal overflows
                                       floatOf(0x00400000),  // 2^-127: the last that does not
                                       floatOf(0x00000001),
                                       floatOf(kMinimumStepBits),
                                       std::numeric_limits<float>::max(),
                                       0.1f,
                                       0.35f,
                                       1.0f / 3.0f};
      return kSpecial[random.below(sizeof kSpecial / sizeof kSpecial[0])];
    }
    case 1:
      return floatOf(random.bits());  // any bit pattern, sign and NaNs included
    case 2:
      return floatOf(random.bits() & 0x007FFFFFu);  // subnormal (or zero)
    case 3:
      return powerOfTwo(random.between(-30, 10));  // exact reciprocal
    default:
      return (1.0f + random.unit()) * powerOfTwo(random.between(-12, 4));
  }
}

// Samples for a given step: arbitrary bit patterns, exact and near ties, products close to the
// ends of the 32-bit range, subnormals and ordinary audio.
inline float randomSample(Random& random, float step) {
  const float usable = step > 0.0f ? step : floatOf(kMinimumStepBits);
  switch (random.below(8)) {
    case 0:
      return floatOf(random.bits());
    case 1:
      return floatOf((random.bits() & 0x807FFFFFu));  // subnormal of either sign
    case 2: {
      // Half-way between two multiples, computed in float: exact for power-of-two steps, within
      // rounding of a tie otherwise.
      const float half = static_cast<float>(random.between(-100000, 100000)) + 0.5f;
      return half * usable;
    }
    case 3: {
      // Products near +-2^31, where the conversion leaves the 32-bit range.
      const float limit = random.below(2) ? 2147483648.0f : -2147483648.0f;
      const float near = limit + static_cast<float>(random.between(-4, 4)) * 128.0f;
      return near * usable;
    }
    case 4: {
      // One unit in the last place either side of a tie.
      const float half = (static_cast<float>(random.between(-1000, 1000)) + 0.5f) * usable;
      return floatOf(bitsOf(half) + (random.below(2) ? 1u : -1u));
    }
    default:
      return (random.unit() * 2.0f - 1.0f) * 8.0f;
  }
}

}  // namespace quantizer_test

/*
 * Implements the signal sources that feed a module's Audio pins, plus the text that names
 * generators. A generator computes each sample from its absolute index, so it can start at any
 * sample, but noise draws from internal state and so relies on blocks arriving in order. A file
 * source reads stored samples and gives zeros past their end. A limited source renders another
 * source and then zeroes every sample from its limit on. The factory functions hand each source
 * out as a unique_ptr<SignalSource>.
 */
#include "tool/signals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace modhost {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// "%g" gives a short form: 440 becomes "440", 0.5 becomes "0.5", and 1234567 becomes
// "1.23457e+06".
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

class GeneratorSource final : public SignalSource {
 public:
  // The total is raised to at least 1, so the sweep's duration in sweepCycles is never zero.
  GeneratorSource(const GeneratorSpec& spec, double sampleRate, int64_t totalSamples)
      : spec(spec), rate(sampleRate), total(std::max<int64_t>(totalSamples, 1)) {}

  void render(int64_t first, int32_t count, float* out) override {
    for (int32_t k = 0; k < count; ++k) {
      // A sine at level 5 and offset 0 peaks at 5 V here, which sampleFromVolts turns into a
      // buffer sample.
      out[k] = sampleFromVolts(spec.offset + spec.level * waveform(first + k));
    }
  }

 private:
  double waveform(int64_t n) {
    // Phase is the fractional part of the cycles elapsed. With 440 Hz at 48000 Hz and n = 100:
    // 44000 / 48000 = 0.9167.
    const double phase = std::fmod(spec.frequency * static_cast<double>(n) / rate, 1.0);
    switch (spec.waveform) {
      case Waveform::Sine:
        return std::sin(kTwoPi * phase);
      case Waveform::Saw:
        // Rises from -1 at phase 0 toward +1 just before the cycle wraps.
        return 2.0 * phase - 1.0;
      case Waveform::Square:
        return phase < 0.5 ? 1.0 : -1.0;
      case Waveform::Noise:
        // Ignores n and takes the next value of the shared sequence, so the output depends on how
        // many samples were rendered before.
        return nextNoise();
      case Waveform::Sweep:
        return std::sin(kTwoPi * sweepCycles(n));
    }
    return 0.0;
  }

  // Cycles completed by an exponential sweep at sample n: the integral of
  // f(t) = f0 * (f1 / f0)^(t / T), taken modulo 1.
  double sweepCycles(int64_t n) const {
    const double duration = static_cast<double>(total) / rate;
    const double t = static_cast<double>(n) / rate;
    const double growth = std::log(spec.endFrequency / spec.frequency);
    // When both frequencies are equal, growth is zero and the integral below would divide by it.
    // The sweep then becomes a steady tone at the start frequency.
    if (std::fabs(growth) < 1e-12) return std::fmod(spec.frequency * t, 1.0);
    // At t = duration this gives f0 * T * (f1 / f0 - 1) / ln(f1 / f0) cycles in total.
    const double cycles =
        spec.frequency * duration / growth * (std::exp(t / duration * growth) - 1.0);
    return std::fmod(cycles, 1.0);
  }

  // xorshift32: cheap, and the same sequence on every platform.
  double nextNoise() {
    noiseState ^= noiseState << 13;
    noiseState ^= noiseState >> 17;
    noiseState ^= noiseState << 5;
    // Divides the 32-bit state by 2^31 and subtracts 1, mapping [0, 2^32) onto [-1, 1).
    return static_cast<double>(noiseState) / 2147483648.0 - 1.0;
  }

  GeneratorSpec spec;
  double rate;
  int64_t total;
  // The fixed start value makes every generator instance produce the same noise sequence.
  uint32_t noiseState = 0x9E3779B9u;
};

class FileSource final : public SignalSource {
 public:
  explicit FileSource(std::shared_ptr<const SoundFile> file) : file(std::move(file)) {}

  void render(int64_t first, int32_t count, float* out) override {
    const int64_t size = length();
    for (int32_t k = 0; k < count; ++k) {
      const int64_t n = first + k;
      // Samples at or past the end of the stored data read as silence.
      out[k] = n < size ? file->samples[static_cast<size_t>(n)] : 0.0f;
    }
  }
  int64_t length() const override { return static_cast<int64_t>(file->samples.size()); }

 private:
  std::shared_ptr<const SoundFile> file;
};

class LimitedSource final : public SignalSource {
 public:
  LimitedSource(std::unique_ptr<SignalSource> source, int64_t limit)
      : source(std::move(source)), limit(limit) {}

  void render(int64_t first, int32_t count, float* out) override {
    // The inner source renders the whole block first, so it keeps receiving every block in order
    // even after the limit has passed.
    source->render(first, count, out);
    for (int32_t k = 0; k < count; ++k) {
      if (first + k >= limit) out[k] = 0.0f;
    }
  }
  int64_t length() const override {
    const int64_t inner = source->length();
    // An endless inner source (-1) ends at the limit; a finite one ends at whichever comes first.
    return inner < 0 ? limit : std::min(inner, limit);
  }

 private:
  std::unique_ptr<SignalSource> source;
  int64_t limit;
};

}  // namespace

const char* waveformName(Waveform waveform) {
  switch (waveform) {
    case Waveform::Sine:
      return "sine";
    case Waveform::Saw:
      return "saw";
    case Waveform::Square:
      return "square";
    case Waveform::Noise:
      return "noise";
    case Waveform::Sweep:
      return "sweep";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::string describeGenerator(const GeneratorSpec& spec) {
  std::string text = waveformName(spec.waveform);
  if (spec.waveform == Waveform::Sweep) {
    // Noise has no frequency, so it gets none. A square wave at 100 Hz, level 2 and offset 1 reads
    // "square 100 Hz, level 2 around 1".
    text += " " + number(spec.frequency) + "-" + number(spec.endFrequency) + " Hz";
  } else if (spec.waveform != Waveform::Noise) {
    text += " " + number(spec.frequency) + " Hz";
  }
  text += ", level " + number(spec.level);
  if (spec.offset != 0.0) text += " around " + number(spec.offset);
  return text;
}

std::unique_ptr<SignalSource> makeGeneratorSource(const GeneratorSpec& spec, double sampleRate,
                                                  int64_t totalSamples) {
  return std::make_unique<GeneratorSource>(spec, sampleRate, totalSamples);
}

std::unique_ptr<SignalSource> makeFileSource(std::shared_ptr<const SoundFile> file) {
  return std::make_unique<FileSource>(std::move(file));
}

std::unique_ptr<SignalSource> makeLimitedSource(std::unique_ptr<SignalSource> source,
                                                int64_t length) {
  return std::make_unique<LimitedSource>(std::move(source), length);
}

}  // namespace modhost

// Signals that drive a module's Audio pins while modhost renders: constants, built-in generators
// and sound files.
//
// Values are in volts, the unit the modules' own pin texts use ("1000" on a cutoff pin is
// 1000 Hz, "5" on a pitch pin is 5 V). A sample of 1.0, full scale in a sound file, is 10 V, so
// a buffer sample is volts / 10.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/volts.h"

namespace modhost {

using host::kVoltsPerSample;
using host::sampleFromVolts;

enum class Waveform { Sine, Saw, Square, Noise, Sweep };

// A built-in generator: offset + level * waveform(n), in volts.
//   sine    sin(2*pi*phase)           phase = frac(frequency * n / rate)
//   saw     2*phase - 1               (rising, not band-limited)
//   square  +1 for phase < 0.5, else -1
//   noise   uniform white noise in [-1, 1), the same sequence on every run
//   sweep   exponential sine sweep from `frequency` to `endFrequency` over the whole render
struct GeneratorSpec {
  Waveform waveform = Waveform::Sine;
  double frequency = 440.0;       // Hz; the sweep's start
  double endFrequency = 20000.0;  // Hz; sweep only
  double level = 5.0;             // volts, peak
  double offset = 0.0;            // volts
};

const char* waveformName(Waveform waveform);
// "sine 440 Hz, level 5", "sweep 20-20000 Hz, level 5 around 1", ...
std::string describeGenerator(const GeneratorSpec& spec);

// A sound file's first channel, samples as they are (1.0 = full scale = 10 V).
struct SoundFile {
  std::string path;
  double sampleRate = 0.0;
  int32_t channels = 0;
  std::vector<float> samples;
};

// What drives one Audio pin during a render.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // Writes samples first .. first + count - 1 of the signal. Calls come in order, without gaps.
  virtual void render(int64_t first, int32_t count, float* out) = 0;
  // Samples the source has; -1 when it never ends. After its end it gives zeros.
  virtual int64_t length() const { return -1; }
};

std::unique_ptr<SignalSource> makeGeneratorSource(const GeneratorSpec& spec, double sampleRate,
                                                  int64_t totalSamples);
std::unique_ptr<SignalSource> makeFileSource(std::shared_ptr<const SoundFile> file);
// A source that ends after `length` samples (zeros from then on).
std::unique_ptr<SignalSource> makeLimitedSource(std::unique_ptr<SignalSource> source,
                                                int64_t length);

}  // namespace modhost

// Sound files through libsndfile: reading a file that drives a pin, writing the rendered output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output_file.h"
#include "signals.h"

typedef struct sf_private_tag SNDFILE;

namespace modhost {

// Reads the first channel of any file libsndfile understands (WAV, AIFF, FLAC, ...). Throws
// ToolError when the file cannot be read or has no frames.
std::shared_ptr<const SoundFile> readSoundFile(const std::string& path);

// How an output file is written, chosen by its extension.
struct OutputFormat {
  int sndfileFormat = 0;
  const char* description = "";  // "32-bit float WAV"
  // Largest number of samples (frames times channels) the format's headers can count.
  int64_t maxSamples = 0;
  bool clipsAtFullScale = false;  // integer and lossy formats cannot hold samples beyond 1.0
  // FLAC holds integers, and a NaN in Ogg Vorbis's transform comes out as silence or noise: only
  // the float formats keep samples that are not finite numbers.
  bool holdsNonFinite = true;
};

// .wav/.wave (also a name without extension), .flac, .ogg/.oga, .aif/.aiff. Throws ToolError
// naming the formats for any other extension.
OutputFormat outputFormatFor(const std::string& path);

// Throws ToolError when `frames` of `channels` would not fit the format of `path`.
void checkOutputSize(const std::string& path, int64_t frames, int32_t channels, double rate);

// A sound file written block by block into `pending`'s temporary file, in the format its target's
// name asks for; the caller commits `pending` once finish() has returned. Every failure throws
// ToolError "cannot write 'TARGET': reason" with the reason libsndfile or the system gives.
class SoundFileWriter {
 public:
  SoundFileWriter(const PendingOutput& pending, int32_t channels, double sampleRate);
  ~SoundFileWriter();
  SoundFileWriter(const SoundFileWriter&) = delete;
  SoundFileWriter& operator=(const SoundFileWriter&) = delete;

  const OutputFormat& format() const { return fileFormat; }
  // `interleaved` holds frames * channels samples. A sample that is not a finite number is refused
  // for a format that cannot hold it.
  void write(const float* interleaved, int64_t frames);
  // Completes the file (its headers written, the file closed).
  void finish();

 private:
  [[noreturn]] void fail(const std::string& reason) const;
  void refuseNonFinite(const float* interleaved, int64_t frames) const;

  OutputFormat fileFormat;
  std::string target;
  int32_t channelCount = 0;
  double rate = 0.0;
  int64_t framesWritten = 0;
  SNDFILE* file = nullptr;
};

}  // namespace modhost

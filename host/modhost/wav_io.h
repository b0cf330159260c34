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
};

// .wav/.wave (also a name without extension), .flac, .ogg/.oga, .aif/.aiff. Throws ToolError
// naming the formats for any other extension.
OutputFormat outputFormatFor(const std::string& path);

// Throws ToolError when `frames` of `channels` would not fit the format of `path`.
void checkOutputSize(const std::string& path, int64_t frames, int32_t channels, double rate);

// A sound file written block by block under a temporary name and renamed over `path` by finish().
// The constructor creates the temporary file, so a path that cannot be written fails before any
// work is done; a writer destroyed without finish() (or an interrupt) leaves no file.
class SoundFileWriter {
 public:
  SoundFileWriter(const std::string& path, int32_t channels, double sampleRate);
  ~SoundFileWriter();
  SoundFileWriter(const SoundFileWriter&) = delete;
  SoundFileWriter& operator=(const SoundFileWriter&) = delete;

  const OutputFormat& format() const { return fileFormat; }
  // `interleaved` holds frames * channels samples.
  void write(const float* interleaved, int64_t frames);
  void finish();

 private:
  OutputFormat fileFormat;
  PendingOutput pending;
  SNDFILE* file = nullptr;
};

}  // namespace modhost

// Sound files through libsndfile: reading a file that drives a pin, writing the rendered output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signals.h"

typedef struct sf_private_tag SNDFILE;

namespace modhost {

// Reads the first channel of any file libsndfile understands (WAV, AIFF, FLAC, ...). Throws
// ToolError when the file cannot be read or has no frames.
std::shared_ptr<const SoundFile> readSoundFile(const std::string& path);

// A 32-bit float WAV file written block by block. The constructor creates the file, so a path
// that cannot be written fails before any work is done; a writer that is destroyed without
// finish() removes its half-written file.
class WavWriter {
 public:
  WavWriter(const std::string& path, int32_t channels, double sampleRate);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // `interleaved` holds frames * channels samples.
  void write(const float* interleaved, int64_t frames);
  void finish();

 private:
  std::string filePath;
  SNDFILE* file = nullptr;
};

}  // namespace modhost

#include "wav_io.h"

#include <sndfile.h>

#include <cstdio>

#include "tool_error.h"

namespace modhost {
namespace {

// libsndfile's message for the last failure, without its "System error : " prefix.
std::string sndfileMessage(SNDFILE* file) {
  std::string message = oneLine(sf_strerror(file));
  const std::string prefix = "System error : ";
  if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
  return message;
}

}  // namespace

std::shared_ptr<const SoundFile> readSoundFile(const std::string& path) {
  SF_INFO info{};
  SNDFILE* input = sf_open(path.c_str(), SFM_READ, &info);
  if (input == nullptr) {
    throw ToolError("cannot read sound file " + quoted(path) + ": " + sndfileMessage(nullptr));
  }
  auto file = std::make_shared<SoundFile>();
  file->path = path;
  file->sampleRate = info.samplerate;
  file->channels = info.channels;
  if (info.frames <= 0 || info.channels <= 0) {
    sf_close(input);
    throw ToolError("sound file " + quoted(path) + " has no frames");
  }
  std::vector<float> interleaved(static_cast<size_t>(info.frames) *
                                 static_cast<size_t>(info.channels));
  const sf_count_t read = sf_readf_float(input, interleaved.data(), info.frames);
  sf_close(input);
  if (read <= 0) throw ToolError("sound file " + quoted(path) + " has no frames");
  file->samples.resize(static_cast<size_t>(read));
  for (sf_count_t n = 0; n < read; ++n) {
    file->samples[static_cast<size_t>(n)] =
        interleaved[static_cast<size_t>(n) * static_cast<size_t>(info.channels)];
  }
  return file;
}

WavWriter::WavWriter(const std::string& path, int32_t channels, double sampleRate)
    : filePath(path) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(sampleRate + 0.5);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    throw ToolError("cannot write " + quoted(path) + ": " + sndfileMessage(nullptr));
  }
}

WavWriter::~WavWriter() {
  if (file == nullptr) return;
  sf_close(file);
  std::remove(filePath.c_str());
}

void WavWriter::write(const float* interleaved, int64_t frames) {
  if (sf_writef_float(file, interleaved, frames) != frames) {
    throw ToolError("cannot write " + quoted(filePath) + ": " + sndfileMessage(file));
  }
}

void WavWriter::finish() {
  if (file == nullptr) return;
  const int status = sf_close(file);
  file = nullptr;
  if (status != 0) {
    std::remove(filePath.c_str());
    throw ToolError("cannot write " + quoted(filePath) + ": " + sf_error_number(status));
  }
}

}  // namespace modhost

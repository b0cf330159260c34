/*
 * Reads sound files into a single channel of samples and writes rendered output through
 * libsndfile, choosing the container and encoding from the output path's extension.
 * outputFormatFor maps an extension to an OutputFormat, and both checkOutputSize and
 * SoundFileWriter take their limits and encoding from it, so the size check before rendering and
 * the writer agree. A SoundFileWriter opens the pending output's temporary path, takes blocks
 * through write(), and finish() closes the file and reports any close error. Every failure throws
 * ToolError, and the writer's messages always name the target path.
 */
#include "wav_io.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tool_error.h"

namespace modhost {
namespace {

// libsndfile's message for the last failure, without its "System error : " prefix.
std::string sndfileMessage(SNDFILE* file) {
  std::string message = oneLine(sf_strerror(file));
  const std::string prefix = "System error : ";
  // The prefix is removed only when the message starts with it; any other message passes through
  // unchanged.
  if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
  return message;
}

}  // namespace

std::shared_ptr<const SoundFile> readSoundFile(const std::string& path) {
  SF_INFO info{};
  // On failure there is no handle yet, so the message is fetched with a null file, which
  // libsndfile answers with the last open error.
  SNDFILE* input = sf_open(path.c_str(), SFM_READ, &info);
  if (input == nullptr) {
    throw ToolError("cannot read sound file " + quoted(path) + ": " + sndfileMessage(nullptr));
  }
  auto file = std::make_shared<SoundFile>();
  file->path = path;
  file->sampleRate = info.samplerate;
  file->channels = info.channels;
  // A file without frames or channels is refused before allocating anything, and the handle is
  // closed first because the throw leaves nothing that owns it.
  if (info.frames <= 0 || info.channels <= 0) {
    sf_close(input);
    throw ToolError("sound file " + quoted(path) + " has no frames");
  }
  std::vector<float> interleaved(static_cast<size_t>(info.frames) *
                                 static_cast<size_t>(info.channels));
  // read may be fewer than info.frames, and only the frames actually read are kept.
  const sf_count_t read = sf_readf_float(input, interleaved.data(), info.frames);
  sf_close(input);
  if (read <= 0) throw ToolError("sound file " + quoted(path) + " has no frames");
  file->samples.resize(static_cast<size_t>(read));
  for (sf_count_t n = 0; n < read; ++n) {
    // Frame n's first sample sits at n * channels: with 2 channels, frame 3 comes from index 6,
    // and the other channels are dropped.
    file->samples[static_cast<size_t>(n)] =
        interleaved[static_cast<size_t>(n) * static_cast<size_t>(info.channels)];
  }
  return file;
}

OutputFormat outputFormatFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  std::string extension;
  // Only a dot after the last slash starts an extension, so 'takes.v2/out' has none and is written
  // as WAV. The extension is lowercased, so 'OUT.FLAC' matches 'flac'.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // RIFF and AIFF count their bytes in 32 bits; FLAC counts frames in 36 bits, and Ogg streams
  // are held to the same count.
  constexpr int64_t kFourGigabytes = int64_t{1} << 32;
  constexpr int64_t kHeaderRoom = 4096;
  // (2^32 - 4096) / 4 = 1073740800 four-byte float samples fit under a 32-bit byte count with room
  // left for headers, while FLAC and Ogg allow 2^36 = 68719476736.
  const int64_t floatSamples32Bit = (kFourGigabytes - kHeaderRoom) / 4;
  const int64_t manyFrames = int64_t{1} << 36;
  if (extension.empty() || extension == "wav" || extension == "wave") {
    // The extensible header: readers that insist on it for float data accept the file.
    return {SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, "32-bit float WAV", floatSamples32Bit, false};
  }
  if (extension == "aif" || extension == "aiff") {
    return {SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "32-bit float AIFF", floatSamples32Bit, false};
  }
  // FLAC and Ogg set clipsAtFullScale and clear holdsNonFinite, while WAV and AIFF keep the
  // defaults and so hold NaN and infinities.
  if (extension == "flac")
    return {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "24-bit FLAC", manyFrames, true, false};
  if (extension == "ogg" || extension == "oga") {
    return {SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis", manyFrames, true, false};
  }
  throw ToolError("cannot write " + quoted(path) + ": modhost writes .wav, .flac, .ogg and .aiff " +
                  "files; name the output with one of those extensions");
}

void checkOutputSize(const std::string& path, int64_t frames, int32_t channels, double rate) {
  const OutputFormat format = outputFormatFor(path);
  // The limit counts samples across all channels, so frames are compared with maxSamples /
  // channels, and channels below 1 count as 1. For a 2-channel WAV that is 536870400 frames, which
  // at 48000 Hz is reported as '11184 s'.
  if (frames <= format.maxSamples / std::max(channels, 1)) return;
  char limit[64];
  std::snprintf(limit, sizeof limit, "%.0f s",
                std::floor(static_cast<double>(format.maxSamples) / std::max(channels, 1) / rate));
  throw ToolError(std::string("a ") + format.description + " file holds at most " + limit + " of " +
                  std::to_string(channels) + " channel" + (channels == 1 ? "" : "s") + " at " +
                  std::to_string(static_cast<int64_t>(rate)) + " Hz; render less for " +
                  quoted(path) + " (--length)");
}

SoundFileWriter::SoundFileWriter(const PendingOutput& pending, int32_t channels, double sampleRate)
    : fileFormat(outputFormatFor(pending.target())),
      target(pending.target()),
      channelCount(channels),
      rate(sampleRate) {
  SF_INFO info{};
  // libsndfile takes an integer rate, so the rate is rounded to the nearest whole number: 44100.4
  // and 44099.6 both become 44100.
  info.samplerate = static_cast<int>(sampleRate + 0.5);
  info.channels = channels;
  info.format = fileFormat.sndfileFormat;
  // Checking the combination first gives a message that names the format, channels and rate,
  // rather than a generic open failure.
  if (!sf_format_check(&info)) {
    fail(std::string("this libsndfile cannot write ") + fileFormat.description + " with " +
         std::to_string(channels) + " channels at " + std::to_string(info.samplerate) + " Hz");
  }
  // The temporary path of pending is opened here, while fail() messages name the target.
  file = sf_open(pending.path().c_str(), SFM_WRITE, &info);
  if (file == nullptr) fail(sndfileMessage(nullptr));
  // Formats that cannot hold samples beyond full scale clip them instead of wrapping around.
  if (fileFormat.clipsAtFullScale) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

SoundFileWriter::~SoundFileWriter() {
  // Closes only a file that finish() has not already closed.
  if (file != nullptr) sf_close(file);
}

void SoundFileWriter::fail(const std::string& reason) const {
  throw ToolError("cannot write " + quoted(target) + ": " + reason);
}

void SoundFileWriter::refuseNonFinite(const float* interleaved, int64_t frames) const {
  const int64_t count = frames * channelCount;
  for (int64_t k = 0; k < count; ++k) {
    if (std::isfinite(interleaved[k])) continue;
    char where[96];
    std::snprintf(where, sizeof where, "channel %d has one at %.3f s",
                  static_cast<int>(k % channelCount) + 1,
                  static_cast<double>(framesWritten + k / channelCount) / rate);
    fail(std::string(fileFormat.description) +
         " cannot hold samples that are not finite numbers (" + where +
         "); a .wav or .aiff file keeps them");
  }
}

void SoundFileWriter::write(const float* interleaved, int64_t frames) {
  if (!fileFormat.holdsNonFinite) refuseNonFinite(interleaved, frames);
  // errno is cleared so that a value left over from an earlier call is not reported as this
  // write's reason.
  errno = 0;
  const sf_count_t written = sf_writef_float(file, interleaved, frames);
  if (written != frames) {
    // libsndfile does not record every failure (an encoder's refusal leaves "No Error"): then the
    // system's reason, or at least what was lost.
    if (sf_error(file) != SF_ERR_NO_ERROR) fail(sndfileMessage(file));
    if (errno != 0) fail(std::strerror(errno));
    fail("libsndfile took " + std::to_string(written) + " of " + std::to_string(frames) +
         " frames and gave no reason");
  }
  // Advanced only after a complete write, and used by refuseNonFinite as the time offset of the
  // next block.
  framesWritten += frames;
}

void SoundFileWriter::finish() {
  if (file == nullptr) return;
  errno = 0;
  const int status = sf_close(file);
  // Cleared before any throw, so the destructor never closes the handle again and a later finish()
  // returns at once.
  file = nullptr;
  if (status != 0) {
    // The close status becomes libsndfile's message, with the system's reason added when errno was
    // set during the close.
    const std::string reason = oneLine(sf_error_number(status));
    fail(errno != 0 ? reason + " (" + std::strerror(errno) + ")" : reason);
  }
}

}  // namespace modhost

#include "render.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "progress.h"
#include "tool_error.h"
#include "wav_io.h"

namespace modhost {
namespace {

constexpr int32_t kDefaultSampleRate = 44100;
constexpr double kDefaultSeconds = 3.0;
constexpr int32_t kMaxBlockSize = 1 << 16;

std::string secondsText(int64_t frames, int32_t rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(frames) / rate);
  return text;
}

int32_t mainInputPin(const host::HostInstance& instance) {
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    const host::PinDescription* pin = instance.pinDescription(n);
    if (pin != nullptr && isAudioInput(*pin)) return n;
  }
  return -1;
}

std::vector<int32_t> outputPinsOf(const host::HostInstance& instance,
                                  const RenderOptions& options) {
  std::vector<int32_t> pins;
  if (options.outputPins.empty()) {
    for (int32_t n = 0; n < instance.pinCount(); ++n) {
      const host::PinDescription* pin = instance.pinDescription(n);
      if (pin != nullptr && isAudioOutput(*pin)) pins.push_back(n);
    }
    if (pins.empty()) {
      throw ToolError(quoted(options.library) + " has no audio output pin to render");
    }
    return pins;
  }
  for (const std::string& name : options.outputPins) {
    const int32_t n = findPinByName(instance, name);
    if (!isAudioOutput(*instance.pinDescription(n))) {
      throw ToolError("pin " + quoted(instance.pinDescription(n)->name) +
                      " is not an audio output");
    }
    pins.push_back(n);
  }
  return pins;
}

}  // namespace

const char* statusName(int32_t status) {
  switch (status) {
    case PinStatus::Static:
      return "Static";
    case PinStatus::SingleChange:
      return "SingleChange";
    case PinStatus::Streaming:
      return "Streaming";
    default:
      return "none";
  }
}

RenderReport render(const RenderOptions& options) {
  if (options.blockSize < 1 || options.blockSize > kMaxBlockSize) {
    throw ToolError("the block size must lie between 1 and " + std::to_string(kMaxBlockSize) +
                    " samples");
  }
  std::unique_ptr<host::ModuleLibrary> library = loadLibrary(options.library);
  std::unique_ptr<host::HostInstance> instance = createInstance(*library, options.blockSize);

  // Everything the user wrote is checked before any file is created.
  const int32_t mainInput = mainInputPin(*instance);
  std::vector<PinAssignment> assignments;
  for (const std::string& text : options.assignments) {
    assignments.push_back(parseAssignment(*instance, text));
  }
  bool mainInputSet = false;
  for (const PinAssignment& assignment : assignments) {
    mainInputSet = mainInputSet || (mainInput >= 0 && assignment.pin == mainInput);
  }
  if (!options.input.empty()) {
    if (mainInput < 0) throw ToolError(quoted(options.library) + " has no audio input");
    if (mainInputSet) {
      throw ToolError("the main input " + quoted(instance->pinDescription(mainInput)->name) +
                      " is given twice (--input and --set)");
    }
  }
  std::string mainOrigin;
  if (mainInput >= 0 && !mainInputSet) {
    const std::string text = options.input.empty() ? kBuiltInTestSignal : options.input;
    mainOrigin = options.input.empty() ? "built-in test signal" : "";
    assignments.push_back({mainInput, parsePinValue(*instance->pinDescription(mainInput), text)});
  }
  std::vector<PinDriver> drivers = planPins(*instance, assignments);
  const std::vector<int32_t> outputs = outputPinsOf(*instance, options);

  // Sound files decide the rate when none is given; a file at another rate is refused, never
  // resampled.
  std::map<int32_t, std::shared_ptr<const SoundFile>> files;
  RenderReport report;
  report.sampleRate = options.sampleRate;
  for (const PinDriver& driver : drivers) {
    if (driver.value.kind != PinValue::Kind::File) continue;
    std::shared_ptr<const SoundFile> file = readSoundFile(driver.value.path);
    const int32_t fileRate = static_cast<int32_t>(file->sampleRate);
    if (report.sampleRate == 0) {
      report.sampleRate = fileRate;
      report.rateOrigin = "the rate of " + quoted(file->path);
    } else if (fileRate != report.sampleRate) {
      const std::string requested =
          report.rateOrigin.empty()
              ? "the requested " + std::to_string(report.sampleRate) + " Hz"
              : std::to_string(report.sampleRate) + " Hz, " + report.rateOrigin;
      throw ToolError("sound file " + quoted(file->path) + " runs at " + std::to_string(fileRate) +
                      " Hz, not at " + requested + "; modhost does not resample");
    }
    files[driver.pin] = std::move(file);
  }
  if (report.sampleRate == 0) report.sampleRate = kDefaultSampleRate;
  const int32_t rate = report.sampleRate;

  int64_t mainFrames = 0;
  if (options.seconds > 0.0) {
    mainFrames = std::max<int64_t>(1, std::llround(options.seconds * rate));
  } else if (!files.empty()) {
    for (const auto& entry : files) {
      mainFrames =
          std::max<int64_t>(mainFrames, static_cast<int64_t>(entry.second->samples.size()));
    }
  } else {
    mainFrames = std::llround(kDefaultSeconds * rate);
  }
  const int64_t tailFrames = std::llround(std::max(0.0, options.tailSeconds) * rate);
  const int64_t frames = mainFrames + tailFrames;

  // Where a driven pin stops: at the end of its sound file, and for the main input at the start
  // of the tail. From then on it holds 0 and is Static.
  std::vector<int64_t> endFrame(drivers.size(), -1);
  for (size_t d = 0; d < drivers.size(); ++d) {
    PinDriver& driver = drivers[d];
    if (driver.value.kind == PinValue::Kind::File) {
      driver.source = makeFileSource(files[driver.pin]);
    } else if (driver.value.kind == PinValue::Kind::Generator) {
      driver.source = makeGeneratorSource(driver.value.generator, rate, mainFrames);
    }
    if (driver.source && driver.source->length() >= 0) endFrame[d] = driver.source->length();
    if (driver.pin == mainInput && tailFrames > 0) {
      endFrame[d] = endFrame[d] < 0 ? mainFrames : std::min(endFrame[d], mainFrames);
    }
    if (endFrame[d] >= frames) endFrame[d] = -1;
  }

  WavWriter writer(options.output, static_cast<int32_t>(outputs.size()), rate);

  instance->setSampleRate(static_cast<float>(rate));
  instance->setBlockSize(options.blockSize);
  instance->open();
  applyPins(*instance, drivers);
  report.requests.collect(*instance);

  const size_t channels = outputs.size();
  std::vector<float> interleaved(static_cast<size_t>(options.blockSize) * channels);
  std::vector<float> held(channels, 0.0f);
  report.outputs.resize(channels);
  for (size_t c = 0; c < channels; ++c) {
    report.outputs[c].name = instance->pinDescription(outputs[c])->name;
  }
  std::vector<bool> ended(drivers.size(), false);
  ProgressBar progress(stderr, options.showProgress && isTerminal(stderr), "rendering", frames);

  for (int64_t start = 0; start < frames; start += options.blockSize) {
    const int32_t count =
        static_cast<int32_t>(std::min<int64_t>(options.blockSize, frames - start));
    for (size_t d = 0; d < drivers.size(); ++d) {
      if (ended[d] || endFrame[d] < 0 || start < endFrame[d]) continue;
      ended[d] = true;
      instance->fill(drivers[d].pin, 0.0f);
      drivers[d].status = PinStatus::Static;
      instance->sendPinStatus(drivers[d].pin, PinStatus::Static);
    }
    for (size_t d = 0; d < drivers.size(); ++d) {
      if (drivers[d].source && !ended[d]) {
        drivers[d].source->render(start, count, instance->buffer(drivers[d].pin));
      }
    }
    const bool called = instance->process(0, count);
    if (called) {
      ++report.processedBlocks;
    } else {
      ++report.sleptBlocks;
    }
    for (size_t c = 0; c < channels; ++c) {
      // A sleeping module leaves its output as it last was: the value it last wrote.
      const float* samples = instance->buffer(outputs[c]);
      if (called && count > 0) held[c] = samples[count - 1];
      RenderReport::OutputLine& line = report.outputs[c];
      for (int32_t k = 0; k < count; ++k) {
        const float sample = called ? samples[k] : held[c];
        interleaved[static_cast<size_t>(k) * channels + c] = sample;
        if (!std::isfinite(sample)) {
          ++line.nonFinite;
        } else {
          line.peak = std::max(line.peak, std::fabs(sample));
        }
      }
    }
    report.requests.collect(*instance);
    writer.write(interleaved.data(), count);
    progress.update(start + count);
  }
  progress.finish();
  writer.finish();

  report.identifier = library->identity().identifier;
  report.output = options.output;
  report.blockSize = options.blockSize;
  report.frames = frames;
  for (size_t c = 0; c < channels; ++c) {
    report.outputs[c].reportedStatus = instance->reportedStatus(outputs[c]);
  }
  for (size_t d = 0; d < drivers.size(); ++d) {
    const PinDriver& driver = drivers[d];
    const host::PinDescription& pin = *instance->pinDescription(driver.pin);
    RenderReport::PinLine line;
    line.pin = driver.pin;
    line.name = pin.name;
    line.value = describePinValue(pin, driver.value);
    if (driver.value.kind == PinValue::Kind::File && files[driver.pin]->channels > 1) {
      line.value += " (first of " + std::to_string(files[driver.pin]->channels) + " channels)";
    }
    line.origin = driver.pin == mainInput && !mainOrigin.empty() ? mainOrigin
                  : driver.fromDefault                           ? "default"
                                                                 : "";
    line.status = driver.value.streaming() ? "Streaming" : "Static";
    if (ended[d]) line.status += ", Static from " + secondsText(endFrame[d], rate);
    report.pins.push_back(line);
  }
  return report;
}

void printRenderReport(const RenderReport& report, std::FILE* out) {
  std::fprintf(out, "rendered %s of %s to %s\n",
               secondsText(report.frames, report.sampleRate).c_str(), report.identifier.c_str(),
               report.output.c_str());
  std::fprintf(out, "  %d Hz%s%s, blocks of %d samples, %zu channel%s (32-bit float WAV)\n",
               report.sampleRate, report.rateOrigin.empty() ? "" : ", ", report.rateOrigin.c_str(),
               report.blockSize, report.outputs.size(), report.outputs.size() == 1 ? "" : "s");
  std::fprintf(out, "pins:\n");
  for (const RenderReport::PinLine& pin : report.pins) {
    std::string value = pin.value;
    if (!pin.origin.empty()) value += " [" + pin.origin + "]";
    std::fprintf(out, "  %-2d %-24s %-44s %s\n", pin.pin, ("\"" + pin.name + "\"").c_str(),
                 value.c_str(), pin.status.c_str());
  }
  std::fprintf(out, "outputs:\n");
  for (size_t c = 0; c < report.outputs.size(); ++c) {
    const RenderReport::OutputLine& line = report.outputs[c];
    char peak[32];
    if (line.peak > 0.0f) {
      std::snprintf(peak, sizeof peak, "%.1f dBFS", 20.0 * std::log10(line.peak));
    } else {
      std::snprintf(peak, sizeof peak, "silent");
    }
    std::fprintf(out, "  channel %zu %-24s peak %s, last status reported: %s\n", c + 1,
                 ("\"" + line.name + "\"").c_str(), peak, statusName(line.reportedStatus));
    if (line.nonFinite > 0) {
      std::fprintf(out, "  warning: %lld samples of channel %zu are not finite numbers\n",
                   static_cast<long long>(line.nonFinite), c + 1);
    }
  }
  std::fprintf(out,
               "blocks: %lld processed, %lld slept through; routine changes: %lld, sleep "
               "requests: %lld\n",
               static_cast<long long>(report.processedBlocks),
               static_cast<long long>(report.sleptBlocks),
               static_cast<long long>(report.requests.routineChanges),
               static_cast<long long>(report.requests.sleepRequests));
}

int runRender(const RenderOptions& options) {
  const RenderReport report = render(options);
  printRenderReport(report, stdout);
  return 0;
}

}  // namespace modhost

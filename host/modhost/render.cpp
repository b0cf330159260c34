/*
 * Renders a module's outputs into a sound file and reports on the run. planRender checks every
 * option and works out the drivers, rate, length and output pins before any file exists. render
 * then runs the blocks in a child process that writes a pending file, which is committed only
 * after the child finishes its work. The child's counts come back through RenderTallies in shared
 * memory, and the parent adds pin descriptions and level warnings before printRenderReport prints
 * the result.
 */
#include "render.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "progress.h"
#include "tool_error.h"
#include "validate_isolation.h"
#include "wav_io.h"

namespace modhost {
namespace {

constexpr int32_t kDefaultSampleRate = 44100;
constexpr double kDefaultSeconds = 3.0;
// 65536 samples, the upper bound planRender enforces on --block-size.
constexpr int32_t kMaxBlockSize = 1 << 16;

// For example, 66150 frames at 44100 Hz gives "1.500 s".
std::string secondsText(int64_t frames, int32_t rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(frames) / rate);
  return text;
}

// The first audio input in pin order is the main input; -1 when the module has none.
int32_t mainInputPin(const host::HostInstance& instance) {
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    const host::PinDescription* pin = instance.pinDescription(n);
    if (pin != nullptr && pin->isAudioInput()) return n;
  }
  return -1;
}

// Without named output pins, every audio output is used in pin order, and having none is an error.
// Named pins keep the order the user gave and must each be audio outputs.
std::vector<int32_t> outputPinsOf(const host::HostInstance& instance,
                                  const RenderOptions& options) {
  std::vector<int32_t> pins;
  if (options.outputPins.empty()) {
    for (int32_t n = 0; n < instance.pinCount(); ++n) {
      const host::PinDescription* pin = instance.pinDescription(n);
      if (pin != nullptr && pin->isAudioOutput()) pins.push_back(n);
    }
    if (pins.empty()) {
      throw ToolError(quoted(options.library) + " has no audio output pin to render");
    }
    return pins;
  }
  for (const std::string& name : options.outputPins) {
    const int32_t n = findPinByName(instance, name);
    if (!instance.pinDescription(n)->isAudioOutput()) {
      throw ToolError("pin " + quoted(instance.pinDescription(n)->name) +
                      " is not an audio output");
    }
    pins.push_back(n);
  }
  return pins;
}

}  // namespace

// Any value that is not one of the three statuses prints as "none".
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

namespace {

// Everything a render needs, worked out from the options before any file is created.
struct RenderPlan {
  std::unique_ptr<host::ModuleLibrary> library;
  std::unique_ptr<host::HostInstance> instance;
  int32_t mainInput = -1;
  // Set only to "built-in test signal"; it stays empty when the signal came from --input.
  std::string mainOrigin;  // why the main input carries what it does, when the user did not say
  std::vector<PinDriver> drivers;
  std::vector<int32_t> outputs;
  // Keyed by pin, filled only for drivers whose value is a file.
  std::map<int32_t, std::shared_ptr<const SoundFile>> files;
  // mainFrames is the length without the tail; frames adds the tail and is what gets rendered.
  int64_t mainFrames = 0;
  int64_t frames = 0;
  // Where each driven pin stops: at the end of its sound file, and for the main input at the
  // start of the tail. From then on it holds 0 and is Static. -1: never.
  std::vector<int64_t> endFrame;
};

// The user's pin assignments, and the main input's signal when the user gave none in --set.
std::vector<PinAssignment> readAssignments(RenderPlan& plan, const RenderOptions& options) {
  const host::HostInstance& instance = *plan.instance;
  std::vector<PinAssignment> assignments;
  for (const std::string& text : options.assignments) {
    assignments.push_back(parseAssignment(instance, text));
  }
  // True when any --set assignment targets the main input.
  bool mainInputSet = false;
  for (const PinAssignment& assignment : assignments) {
    mainInputSet = mainInputSet || (plan.mainInput >= 0 && assignment.pin == plan.mainInput);
  }
  // --input is refused when there is no audio input to receive it, or when --set already gives the
  // main input a value.
  if (!options.input.empty()) {
    if (plan.mainInput < 0) throw ToolError(quoted(options.library) + " has no audio input");
    if (mainInputSet) {
      throw ToolError("the main input " + quoted(instance.pinDescription(plan.mainInput)->name) +
                      " is given twice (--input and --set); give it once");
    }
  }
  // The main input, unless --set drives it, takes --input or else the built-in test signal; only
  // the latter is recorded as its origin.
  if (plan.mainInput >= 0 && !mainInputSet) {
    const std::string text = options.input.empty() ? kBuiltInTestSignal : options.input;
    plan.mainOrigin = options.input.empty() ? "built-in test signal" : "";
    assignments.push_back(
        {plan.mainInput, parsePinValue(*instance.pinDescription(plan.mainInput), text)});
  }
  return assignments;
}

// Reads the sound files; they decide the rate when none is given. A file at another rate is
// refused, never resampled.
void readFilesAndRate(RenderPlan& plan, const RenderOptions& options, RenderReport& report) {
  // A requested rate of 0 means none was asked for, so the first file read sets it. For example,
  // with no rate given, a 48000 Hz file followed by a 44100 Hz file fails, naming "48000 Hz, the
  // rate of" the first file.
  report.sampleRate = options.sampleRate;
  for (const PinDriver& driver : plan.drivers) {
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
    plan.files[driver.pin] = std::move(file);
  }
  // With no rate requested and no file to decide it, 44100 Hz is used.
  if (report.sampleRate == 0) report.sampleRate = kDefaultSampleRate;
}

void chooseLength(RenderPlan& plan, const RenderOptions& options, int32_t rate) {
  // Far beyond what any output format holds (about 290 days at 44100 Hz), so the size check
  // that follows refuses it with the format's own limit.
  constexpr double kFrameLimit = static_cast<double>(int64_t{1} << 40);
  // Negative seconds count as 0, and the result is capped at 2^40 frames before rounding.
  auto framesOf = [rate, kFrameLimit](double seconds) {
    return std::llround(std::min(std::max(0.0, seconds) * rate, kFrameLimit));
  };
  // An explicit length wins and is never less than 1 frame (0.00001 s at 44100 Hz rounds to 0 and
  // is raised to 1). Otherwise the longest file's sample count is used, and otherwise 3 s.
  if (options.seconds > 0.0) {
    plan.mainFrames = std::max<int64_t>(1, framesOf(options.seconds));
  } else if (!plan.files.empty()) {
    for (const auto& entry : plan.files) {
      plan.mainFrames =
          std::max<int64_t>(plan.mainFrames, static_cast<int64_t>(entry.second->samples.size()));
    }
  } else {
    plan.mainFrames = std::llround(kDefaultSeconds * rate);
  }
  // The tail is added on top: 1.5 s at 48000 Hz adds 72000 frames.
  plan.frames = plan.mainFrames + framesOf(options.tailSeconds);
}

void attachSources(RenderPlan& plan, int32_t rate) {
  // A tail exists only when tailSeconds rounded to at least one frame.
  const bool hasTail = plan.frames > plan.mainFrames;
  plan.endFrame.assign(plan.drivers.size(), -1);
  for (size_t d = 0; d < plan.drivers.size(); ++d) {
    PinDriver& driver = plan.drivers[d];
    int64_t& end = plan.endFrame[d];
    if (driver.value.kind == PinValue::Kind::File) {
      driver.source = makeFileSource(plan.files[driver.pin]);
    } else if (driver.value.kind == PinValue::Kind::Generator) {
      driver.source = makeGeneratorSource(driver.value.generator, rate, plan.mainFrames);
    }
    // A negative length leaves end at -1, so that driver is never stopped.
    if (driver.source && driver.source->length() >= 0) end = driver.source->length();
    if (driver.pin == plan.mainInput && hasTail) {
      // The main input stops where the tail begins, or earlier if its own source is shorter. For
      // example, a 200000-sample file with --seconds 3 and a 1 s tail at 44100 Hz gives mainFrames
      // 132300, frames 176400 and end 132300.
      end = end < 0 ? plan.mainFrames : std::min(end, plan.mainFrames);
    }
    // An end at or past the last frame never comes into effect, so it becomes -1. In the example
    // above without a tail, the end of 200000 is at least 132300 and so becomes -1.
    if (end >= plan.frames) end = -1;
  }
}

RenderPlan planRender(const RenderOptions& options, RenderReport& report) {
  if (options.blockSize < 1 || options.blockSize > kMaxBlockSize) {
    throw ToolError("the block size must lie between 1 and " + std::to_string(kMaxBlockSize) +
                    " samples");
  }
  // The result is discarded here; the call is made before the library loads so the output name is
  // looked at first.
  outputFormatFor(options.output);
  RenderPlan plan;
  plan.library = loadLibrary(options.library);
  plan.instance = createInstance(*plan.library, options.blockSize);
  // Everything the user wrote is checked before any file is created.
  plan.mainInput = mainInputPin(*plan.instance);
  plan.drivers = planPins(*plan.instance, readAssignments(plan, options));
  plan.outputs = outputPinsOf(*plan.instance, options);
  readFilesAndRate(plan, options, report);
  // The length needs the rate, which the files may have decided just above.
  chooseLength(plan, options, report.sampleRate);
  // The size check comes after the length is known and before any file is opened.
  checkOutputSize(options.output, plan.frames, static_cast<int32_t>(plan.outputs.size()),
                  report.sampleRate);
  // Values the user did not give, taken from defaults, raise no warnings.
  for (const PinDriver& driver : plan.drivers) {
    if (driver.fromDefault) continue;
    for (std::string& warning : valueWarnings(*plan.instance->pinDescription(driver.pin),
                                              driver.value, report.sampleRate)) {
      report.warnings.push_back(std::move(warning));
    }
  }
  // Runs last because the generators need both the final rate and mainFrames.
  attachSources(plan, report.sampleRate);
  return plan;
}

// At the start of each block, pins whose signal has ended fall to 0 and are sent Static.
void endFinishedPins(RenderPlan& plan, int64_t start, std::vector<bool>& ended) {
  for (size_t d = 0; d < plan.drivers.size(); ++d) {
    // Checked only at block starts, so a pin ends on the first block boundary at or after its end.
    // With endFrame 1000 and blocks of 256, it is still rendered in the block starting at 768 and
    // goes Static at 1024. The ended flag keeps Static from being sent twice.
    if (ended[d] || plan.endFrame[d] < 0 || start < plan.endFrame[d]) continue;
    ended[d] = true;
    plan.instance->fill(plan.drivers[d].pin, 0.0f);
    plan.drivers[d].status = PinStatus::Static;
    plan.instance->sendPinStatus(plan.drivers[d].pin, PinStatus::Static);
  }
}

// Runs every block, writing the outputs and tallying them; returns which drivers ended early.
// `reached` follows the first frame of the block being rendered.
std::vector<bool> runBlocks(RenderPlan& plan, const RenderOptions& options, SoundFileWriter& writer,
                            RenderReport& report, int64_t& reached) {
  host::HostInstance& instance = *plan.instance;
  const size_t channels = plan.outputs.size();
  // Sized for a full block; the last block uses only its first count frames.
  std::vector<float> interleaved(static_cast<size_t>(options.blockSize) * channels);
  std::vector<float> held(channels, 0.0f);
  std::vector<bool> ended(plan.drivers.size(), false);
  ProgressBar progress(stderr, options.showProgress && isTerminal(stderr), "rendering",
                       plan.frames);
  for (int64_t start = 0; start < plan.frames; start += options.blockSize) {
    // The last block may be short: 1000 frames in blocks of 256 gives 256, 256, 256 and 232.
    const int32_t count =
        static_cast<int32_t>(std::min<int64_t>(options.blockSize, plan.frames - start));
    // Set before the block is processed, so after a crash the tally holds the start of the block
    // that failed.
    reached = start;
    endFinishedPins(plan, start, ended);
    for (size_t d = 0; d < plan.drivers.size(); ++d) {
      const PinDriver& driver = plan.drivers[d];
      if (driver.source && !ended[d]) {
        driver.source->render(start, count, instance.buffer(driver.pin));
      }
    }
    // False means the module slept through the block; it counts as slept, and each output repeats
    // its held value.
    const bool called = instance.process(0, count);
    ++(called ? report.processedBlocks : report.sleptBlocks);
    for (size_t c = 0; c < channels; ++c) {
      // A sleeping module leaves its output as it last was: the value it last wrote.
      const float* samples = instance.buffer(plan.outputs[c]);
      // Only a processed block updates the held value, from its last frame.
      if (called && count > 0) held[c] = samples[count - 1];
      RenderReport::OutputLine& line = report.outputs[c];
      for (int32_t k = 0; k < count; ++k) {
        const float sample = called ? samples[k] : held[c];
        interleaved[static_cast<size_t>(k) * channels + c] = sample;
        line.tally(sample);
      }
    }
    // Requests are collected after every block, as they were once before the first.
    report.requests.collect(instance);
    writer.write(interleaved.data(), count);
    progress.update(start + count);
  }
  progress.finish();
  return ended;
}

void describePins(const RenderPlan& plan, const std::vector<bool>& ended, RenderReport& report) {
  for (size_t d = 0; d < plan.drivers.size(); ++d) {
    const PinDriver& driver = plan.drivers[d];
    const host::PinDescription& pin = *plan.instance->pinDescription(driver.pin);
    RenderReport::PinLine line;
    line.pin = driver.pin;
    line.name = pin.name;
    line.value = describePinValue(pin, driver.value);
    if (driver.value.kind == PinValue::Kind::File && plan.files.at(driver.pin)->channels > 1) {
      line.value +=
          " (first of " + std::to_string(plan.files.at(driver.pin)->channels) + " channels)";
    }
    // The main input's recorded origin takes precedence over "default"; a value the user set shows
    // no origin.
    line.origin = driver.pin == plan.mainInput && !plan.mainOrigin.empty() ? plan.mainOrigin
                  : driver.fromDefault                                     ? "default"
                                                                           : "";
    line.status = driver.value.streaming() ? "Streaming" : "Static";
    // The time is the block boundary at which the pin really went Static, as computed by
    // endFinishedPins.
    if (ended[d])
      line.status += ", Static from " + secondsText(plan.endFrame[d], report.sampleRate);
    report.pins.push_back(line);
  }
}

// Samples beyond full scale, which a player clips (and FLAC and Ogg files clip when written).
void addLevelWarnings(const OutputFormat& format, RenderReport& report) {
  for (size_t c = 0; c < report.outputs.size(); ++c) {
    const RenderReport::OutputLine& line = report.outputs[c];
    // Only channels with samples beyond full scale warn, so peak is above 1 here and its dBFS is
    // positive; a peak of 2.0 prints as +6.0 dBFS.
    if (line.beyondFullScale == 0) continue;
    char text[200];
    std::snprintf(text, sizeof text,
                  "channel %zu \"%s\": %lld of %lld samples beyond full scale, peak %+.1f dBFS%s",
                  c + 1, line.name.c_str(), static_cast<long long>(line.beyondFullScale),
                  static_cast<long long>(report.frames), 20.0 * std::log10(line.peak),
                  format.clipsAtFullScale ? " (clipped in the file)" : "");
    report.warnings.push_back(text);
  }
}

// What the render's process hands back: shared memory, so that how far it came outlives a crash.
class RenderTallies {
 public:
  RenderTallies(size_t channels, size_t drivers)
      : block(sizeof(Head) + channels * sizeof(Channel) + drivers),
        channelCount(channels),
        driverCount(drivers) {}

  // runBlocks writes through this reference block by block, so the parent can read how far the
  // child got even after the child dies.
  int64_t& reached() { return head().reached; }

  // Called in the child once all blocks are done; load in the parent must copy back the same
  // fields.
  void store(const RenderReport& report, const std::vector<bool>& ended) {
    head().processedBlocks = report.processedBlocks;
    head().sleptBlocks = report.sleptBlocks;
    head().requests = report.requests;
    for (size_t c = 0; c < channelCount; ++c) {
      const RenderReport::OutputLine& line = report.outputs[c];
      channel(c) = {line.nonFinite, line.beyondFullScale, line.peak, line.reportedStatus};
    }
    for (size_t d = 0; d < driverCount; ++d) endedFlags()[d] = ended[d] ? 1 : 0;
  }

  void load(RenderReport& report, std::vector<bool>& ended) {
    report.processedBlocks = head().processedBlocks;
    report.sleptBlocks = head().sleptBlocks;
    report.requests = head().requests;
    for (size_t c = 0; c < channelCount; ++c) {
      RenderReport::OutputLine& line = report.outputs[c];
      line.nonFinite = channel(c).nonFinite;
      line.beyondFullScale = channel(c).beyondFullScale;
      line.peak = channel(c).peak;
      line.reportedStatus = channel(c).reportedStatus;
    }
    ended.assign(driverCount, false);
    for (size_t d = 0; d < driverCount; ++d) ended[d] = endedFlags()[d] != 0;
  }

 private:
  struct Head {
    int64_t reached;
    int64_t processedBlocks;
    int64_t sleptBlocks;
    RequestTally requests;
  };
  struct Channel {
    int64_t nonFinite;
    int64_t beyondFullScale;
    float peak;
    int32_t reportedStatus;
  };
  char* bytes() const { return static_cast<char*>(block.data()); }
  Head& head() const { return *reinterpret_cast<Head*>(bytes()); }
  Channel& channel(size_t c) const { return reinterpret_cast<Channel*>(bytes() + sizeof(Head))[c]; }
  uint8_t* endedFlags() const {
    return reinterpret_cast<uint8_t*>(bytes() + sizeof(Head) + channelCount * sizeof(Channel));
  }

  validation::SharedBlock block;
  size_t channelCount;
  size_t driverCount;
};

}  // namespace

// Non-finite samples are only counted and never reach peak. A magnitude of exactly 1.0 is not
// beyond full scale.
void RenderReport::OutputLine::tally(float sample) {
  if (!std::isfinite(sample)) {
    ++nonFinite;
    return;
  }
  const float magnitude = std::fabs(sample);
  peak = std::max(peak, magnitude);
  if (magnitude > 1.0f) ++beyondFullScale;
}

RenderReport render(const RenderOptions& options) {
  RenderReport report;
  RenderPlan plan = planRender(options, report);
  const int32_t rate = report.sampleRate;
  // Created only after planning succeeded, so a refused option leaves no file.
  PendingOutput pending(options.output);
  report.frames = plan.frames;
  // Sized and named before the child starts, so the parent's report already has its output lines
  // when load fills their counts.
  report.outputs.resize(plan.outputs.size());
  for (size_t c = 0; c < plan.outputs.size(); ++c) {
    report.outputs[c].name = plan.instance->pinDescription(plan.outputs[c])->name;
  }

  // The module processes in a child process, which writes the file; modhost only commits it once
  // the child has said it is complete. Whatever the module does while it runs (crash, abort,
  // exit(0), _exit, a fork of its own) ends that child only: modhost sees that the child ended
  // without its word, removes the partial file, kills the child's process group with anything the
  // module started, and fails naming how and when. Handlers for exit() or fatal signals in
  // modhost's own process could not catch _exit() nor a corrupted heap; a process boundary does.
  RenderTallies tallies(plan.outputs.size(), plan.drivers.size());
  validation::Isolation apart;
  // The timeout is set so high that it never ends a render.
  apart.timeoutSeconds = 1e9;  // a render takes as long as it takes; Ctrl-C ends it
  const validation::IsolatedEnd end = validation::runIsolatedWork(
      [&] {
        SoundFileWriter writer(pending, static_cast<int32_t>(plan.outputs.size()), rate);
        host::HostInstance& instance = *plan.instance;
        instance.setSampleRate(static_cast<float>(rate));
        instance.setBlockSize(options.blockSize);
        instance.open();
        applyPins(instance, plan.drivers);
        report.requests.collect(instance);
        const std::vector<bool> ended = runBlocks(plan, options, writer, report, tallies.reached());
        writer.finish();
        for (size_t c = 0; c < plan.outputs.size(); ++c) {
          report.outputs[c].reportedStatus = instance.reportedStatus(plan.outputs[c]);
        }
        tallies.store(report, ended);
      },
      apart);
  // The three failures are checked in order: a ToolError message from the child, a child that
  // never started, and a child that ended without finishing.
  if (!end.thrown.empty()) throw ToolError(end.thrown);
  if (!end.started) throw ToolError("the render " + end.ended);
  if (!end.ended.empty()) {
    // The time given is the start of the block in progress when the child ended.
    throw ToolError("the module ended the render at " + secondsText(tallies.reached(), rate) +
                    ": it " + end.ended + "; nothing was written");
  }
  std::vector<bool> ended;
  // Loaded before committing, so report and file both describe a complete run.
  tallies.load(report, ended);
  pending.commit();

  // Filled in after commit from the parent's own plan, which the child never changed for it.
  report.identifier = plan.library->identity().identifier;
  report.output = options.output;
  const OutputFormat format = outputFormatFor(options.output);
  report.format = format.description;
  report.blockSize = options.blockSize;
  describePins(plan, ended, report);
  addLevelWarnings(format, report);
  return report;
}

namespace {

// The channel's peak, and the samples that have none: a channel of NaN is not silent.
std::string describeLevel(const RenderReport::OutputLine& line, int64_t frames) {
  char peak[32];
  std::snprintf(peak, sizeof peak, "peak %.1f dBFS", 20.0 * std::log10(line.peak));
  // A peak of 0 would give log10(0), negative infinity, so that case prints "peak silent" instead.
  if (line.nonFinite == 0) return line.peak > 0.0f ? peak : "peak silent";
  const std::string count = std::to_string(line.nonFinite) + " samples not finite";
  // When every sample is non-finite, only the count is given; otherwise a channel of non-finite
  // samples and zeros reads "silent apart from" the count.
  if (line.nonFinite >= frames) return count;
  return line.peak > 0.0f ? std::string(peak) + ", " + count : "silent apart from " + count;
}

}  // namespace

void printRenderReport(const RenderReport& report, std::FILE* out) {
  std::fprintf(out, "rendered %s of %s to %s\n",
               secondsText(report.frames, report.sampleRate).c_str(), report.identifier.c_str(),
               report.output.c_str());
  // The rate's origin is printed only when a sound file decided it.
  std::fprintf(out, "  %d Hz%s%s, blocks of %d samples, %zu channel%s (%s)\n", report.sampleRate,
               report.rateOrigin.empty() ? "" : ", ", report.rateOrigin.c_str(), report.blockSize,
               report.outputs.size(), report.outputs.size() == 1 ? "" : "s", report.format.c_str());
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
    std::fprintf(out, "  channel %zu %-24s %s, last status reported: %s\n", c + 1,
                 ("\"" + line.name + "\"").c_str(), describeLevel(line, report.frames).c_str(),
                 statusName(line.reportedStatus));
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
  for (const std::string& warning : report.warnings) {
    std::fprintf(out, "warning: %s\n", warning.c_str());
  }
}

// Failures reach the caller as ToolError from render; any report that returns means success.
int runRender(const RenderOptions& options) {
  const RenderReport report = render(options);
  printRenderReport(report, stdout);
  return 0;
}

}  // namespace modhost

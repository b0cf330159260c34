// modhost end to end: the tool binary run as a user runs it, against both real libraries and a
// module written without the framework (tt:GainSplit).
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_instance.h"
#include "host/module_library.h"
#include "tests/support/background_process.h"
#include "tests/support/shell_quoting.h"
#include "tests/support/wav_test_files.h"
#include "tests/tool/modhost_test_support.h"

namespace {

namespace fs = std::filesystem;

// Paths of the three libraries the tests run modhost against; the info, render and response cases
// below refer to them as the filter, the quantizer and the foreign module.
const std::string kFilter = BIQUAD_CASCADE_LIBRARY;
const std::string kQuantizer = STEP_QUANTIZER_LIBRARY;
const std::string kGainSplit = FAKE_GAIN_SPLIT_LIBRARY;
constexpr double kTwoPi = 6.283185307179586;

// ---------------------------------------------------------------------------------------------
// Test inputs (sound files are read and written through wav_test_files.h)

// A test input: a tone with a little deterministic noise.
std::vector<float> testInput(int64_t frames, int rate) {
  // One mono sample per frame, since writeWav always writes one channel; the render cases feed the
  // same vector to the tool through in.wav and to renderDirectly through fileSignal, so both sides
  // see identical input.
  std::vector<float> samples(static_cast<size_t>(frames));
  // A fixed seed makes every call produce the same noise, which the bit-for-bit render comparison
  // depends on, since in.wav and the direct render must hold identical input.
  uint32_t state = 12345;
  for (int64_t n = 0; n < frames; ++n) {
    // A linear congruential step; the multiply and add wrap modulo 2^32 through uint32_t overflow,
    // which is defined for unsigned types.
    state = state * 1664525u + 1013904223u;
    // state >> 8 keeps 24 bits, 0 to 16777215; divided by 8388608 (2^23) that is 0 to just under
    // 2, so noise lies in [-1, 1); e.g. 0 gives -1.0 and 8388608 gives 0.0.
    const double noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    samples[static_cast<size_t>(n)] = static_cast<float>(
        0.4 * std::sin(kTwoPi * 440.0 * static_cast<double>(n) / rate) + 0.05 * noise);
  }
  // With a 0.4 tone and 0.05 noise the peak stays below 0.45, well inside full scale, so no render
  // of it should clip on input.
  return samples;
}

// ---------------------------------------------------------------------------------------------
// What the tool promises about driving pins, written out apart from its code: an Audio value is
// volts and a buffer sample volts / 10; a list value is an item number; an unset pin takes the
// module's default text read that way; generators are offset + level * waveform with
// phase = frac(f * n / rate); files and generators are sent Streaming, the rest Static, in pin
// order after open.

struct DirectPin {
  // Called with the absolute sample number, so a generator's phase runs on across block
  // boundaries; an empty function marks the pin as constant or a list.
  std::function<float(int64_t)> signal;  // streaming Audio pins
  // Only read for Audio pins whose signal is empty; renderDirectly fills their buffer once with
  // volts / 10.
  double volts = 0.0;                    // constant Audio pins
  // Only read for List pins and handed to setListValue unchanged, so it is an item index, not the
  // item's text.
  int16_t item = 0;                      // List pins
};

// Each helper sets one of the three fields and leaves the others at zero or empty, so a driver's
// kind is told by which field renderDirectly reads for the pin's datatype.
DirectPin streamed(std::function<float(int64_t)> signal) { return {std::move(signal), 0.0, 0}; }
DirectPin constantVolts(double volts) { return {nullptr, volts, 0}; }
DirectPin listItem(int16_t item) { return {nullptr, 0.0, item}; }

// Arguments follow the generator text sine:hz:level:offset, e.g. sine:3:1500:2000 is sineVolts(3,
// 1500, 2000, rate); at n = 0 the phase is 0 and the sample is 2000 / 10 = 200.
std::function<float(int64_t)> sineVolts(double hz, double level, double offset, double rate) {
  return [=](int64_t n) {
    // fmod keeps the phase in [0, 1) for the non-negative n used here, matching the promised phase
    // = frac(f * n / rate).
    const double phase = std::fmod(hz * static_cast<double>(n) / rate, 1.0);
    return static_cast<float>((offset + level * std::sin(kTwoPi * phase)) / 10.0);
  };
}

// Rises linearly from offset - level to offset + level over each period; with saw:50:3:7 at 48000
// Hz, n = 0 gives (7 - 3) / 10 = 0.4 and n = 480 (phase 0.5) gives 0.7.
std::function<float(int64_t)> sawVolts(double hz, double level, double offset, double rate) {
  return [=](int64_t n) {
    const double phase = std::fmod(hz * static_cast<double>(n) / rate, 1.0);
    return static_cast<float>((offset + level * (2.0 * phase - 1.0)) / 10.0);
  };
}

// The vector is moved into the lambda, so the returned function owns its copy of the samples and
// stays valid after the caller's vector goes away.
std::function<float(int64_t)> fileSignal(std::vector<float> samples) {
  return [samples = std::move(samples)](int64_t n) {
    // Past the end of the file the pin reads 0, so a render longer than the input (a tail)
    // continues on silence rather than reading out of range.
    return n < static_cast<int64_t>(samples.size()) ? samples[static_cast<size_t>(n)] : 0.0f;
  };
}

// Each audio output of the module, rendered through the stand-in host directly.
std::vector<std::vector<float>> renderDirectly(const std::string& path, int rate, int block,
                                               int64_t frames,
                                               const std::map<std::string, DirectPin>& given) {
  // Each failure below is reported with EXPECT and answered with an empty result, so the calling
  // test records why it failed and then fails its channel-count check instead of crashing.
  std::string error;
  auto library = host::ModuleLibrary::load(path, &error);
  EXPECT_NE(library, nullptr) << error;
  if (!library) return {};
  // The instance's buffers are sized to the block, so every block handed to process must be at
  // most this many samples, which the loop below keeps.
  host::InstanceOptions options;
  options.bufferCapacity = block;
  auto instance = host::HostInstance::create(*library, options, &error);
  EXPECT_NE(instance, nullptr) << error;
  if (!instance) return {};
  instance->setSampleRate(static_cast<float>(rate));
  instance->setBlockSize(block);
  // Rate and block size are set before open, and pin values and statuses only after it, the order
  // the tool is promised to follow.
  instance->open();

  std::vector<int32_t> driven;
  std::vector<DirectPin> drivers;
  std::vector<int32_t> outputs;
  // Pins are walked in host pin number order, so outputs (the WAV channels) and drivers both come
  // out in pin order.
  for (int32_t n = 0; n < instance->pinCount(); ++n) {
    const host::PinDescription* pin = instance->pinDescription(n);
    // A number without a description is skipped rather than dereferenced.
    if (pin == nullptr) continue;
    if (pin->direction == PinDirection::Out) {
      // Only audio outputs become rendered channels; an output of another datatype is ignored.
      if (pin->datatype == PinDatatype::Audio) outputs.push_back(n);
      continue;
    }
    // Inputs of any other datatype get no value and no status at all.
    if (pin->datatype != PinDatatype::Audio && pin->datatype != PinDatatype::List) continue;
    DirectPin driver;
    const auto found = given.find(pin->name);
    // A pin named in `given` uses that driver; the key must match the pin name exactly, including
    // blanks such as the leading ones in "  Output".
    if (found != given.end()) {
      driver = found->second;
    } else if (pin->datatype == PinDatatype::List) {
      // The default text read as a number and truncated to an item, e.g. "2" selects item 2; text
      // that is not a number reads as 0.
      driver = listItem(static_cast<int16_t>(std::atof(pin->defaultText.c_str())));
    } else {
      // A default of, say, "1000" becomes a constant 1000 V, written to the buffer below as 100.0.
      driver = constantVolts(std::atof(pin->defaultText.c_str()));
    }
    // List pins take their item here, before any status is sent, whether it came from `given` or
    // from the default.
    if (pin->datatype == PinDatatype::List) instance->setListValue(n, driver.item);
    // A constant Audio pin is filled once and never rewritten in the block loop; a streamed one is
    // left for the loop to fill.
    if (pin->datatype == PinDatatype::Audio && !driver.signal) {
      instance->fill(n, static_cast<float>(driver.volts / 10.0));
    }
    // `driven` and `drivers` stay parallel: index d of one belongs to index d of the other.
    driven.push_back(n);
    drivers.push_back(driver);
  }
  // Statuses go out in a second pass, after every value has been set, so no module sees a status
  // before all pins hold their values.
  for (size_t d = 0; d < driven.size(); ++d) {
    instance->sendPinStatus(driven[d],
                            drivers[d].signal ? PinStatus::Streaming : PinStatus::Static);
  }
  std::vector<std::vector<float>> rendered(outputs.size());
  // The last block is shorter when frames is not a multiple of block: 22050 frames in blocks of
  // 256 are 86 full blocks (22016) and one of 34.
  for (int64_t start = 0; start < frames; start += block) {
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(block, frames - start));
    for (size_t d = 0; d < driven.size(); ++d) {
      if (!drivers[d].signal) continue;
      float* buffer = instance->buffer(driven[d]);
      // Only `count` samples are written, so on a short last block the rest of the buffer keeps
      // older contents that process is not asked to read.
      for (int32_t k = 0; k < count; ++k) buffer[k] = drivers[d].signal(start + k);
    }
    // process returning false is taken as the module sleeping; the direct render expects it to
    // work on every block.
    EXPECT_TRUE(instance->process(0, count)) << "the module slept at sample " << start;
    for (size_t c = 0; c < outputs.size(); ++c) {
      const float* buffer = instance->buffer(outputs[c]);
      // Outputs are read right after each process call, before the next block's inputs are written
      // into the buffers.
      rendered[c].insert(rendered[c].end(), buffer, buffer + count);
    }
  }
  return rendered;
}

// ---------------------------------------------------------------------------------------------
// Response CSV files

struct Curve {
  // Three parallel columns in file order, one entry per CSV row of that curve; interpolate assumes
  // hz ascends.
  std::vector<double> hz, db, degrees;

  // Linear in log frequency between the two grid points around `f`.
  double interpolate(const std::vector<double>& values, double f) const {
    // Finds the first grid point at or above f and interpolates from the one before it; a
    // frequency above the last point, or a curve with fewer than two points, gives NAN, which
    // fails any EXPECT_NEAR.
    for (size_t k = 1; k < hz.size(); ++k) {
      if (hz[k] < f) continue;
      // t is the fraction of the way in log frequency; between 1000 and 2000 Hz, f = 1414 gives t
      // ≈ 0.5, so values -3 and -15 give about -9. A frequency below the first point gives a
      // negative t and extrapolates along the first segment.
      const double t = std::log(f / hz[k - 1]) / std::log(hz[k] / hz[k - 1]);
      return values[k - 1] + (values[k] - values[k - 1]) * t;
    }
    return NAN;
  }
  double dbAt(double f) const { return interpolate(db, f); }
};

std::map<std::string, Curve> readResponseCsv(const std::string& path) {
  // Keyed by the label, so rows of different curves may interleave and still land in the right
  // Curve; the map orders curves by label, not by file order.
  std::map<std::string, Curve> curves;
  std::ifstream file(path);
  std::string line;
  // The first line must be the exact header; it is checked but then discarded either way.
  std::getline(file, line);
  EXPECT_EQ(line, "curve,frequency_hz,magnitude_db,phase_deg");
  while (std::getline(file, line)) {
    // "label",hz,db,degrees; the label is quoted and may hold commas.
    const size_t close = line.find("\",", 1);
    if (line.empty() || line[0] != '"' || close == std::string::npos) {
      ADD_FAILURE() << "bad CSV line: " << line;
      continue;
    }
    // For the row "Filter Type=LP",20,0,-1 close is 15, the label is the 14 characters from 1, and
    // the numbers start at 17; operator[] creates the curve on its first row.
    Curve& curve = curves[line.substr(1, close - 1)];
    std::stringstream numbers(line.substr(close + 2));
    std::string field;
    std::vector<double> values;
    while (std::getline(numbers, field, ',')) values.push_back(std::strtod(field.c_str(), nullptr));
    EXPECT_EQ(values.size(), 3u) << line;
    // A row without exactly three numbers is dropped entirely, keeping the three columns the same
    // length.
    if (values.size() != 3) continue;
    curve.hz.push_back(values[0]);
    curve.db.push_back(values[1]);
    curve.degrees.push_back(values[2]);
  }
  return curves;
}

bool isPng(const std::string& path) {
  // readText comes from the test support; the bytes are compared as they are, including the
  // non-text ones.
  const std::string bytes = readText(path);
  // A signature plus more than 1000 bytes: a file holding only the first bytes of an image does
  // not pass as a drawn plot.
  return bytes.size() > 1000 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// ---------------------------------------------------------------------------------------------
// Fixture: a fresh directory per test, with files that the error cases need.

// =============================================================================================
// info

struct InfoCase {
  // Used only to name the test instance and in failure output.
  const char* name;
  std::string library;
  std::string identifier;
  // Each entry must match from the start of a line indented by two spaces; the rest of the line
  // (type, range, flags) is not checked.
  std::vector<std::string> pinLines;  // the start of each pin's line, in order
};
// Cases print as their names (not as raw bytes) in test listings and failures.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InfoPrintsPins : public Modhost, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(InfoPrintsPins, WithTheirExactNamesInOrder) {
  const InfoCase& c = GetParam();
  // info is run with the library path as given; the fixture's modhost helper supplies the binary
  // and collects output.
  const ToolRun run = modhost({"info", c.library});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The trailing "\n" makes the identifier match whole, so one identifier that merely starts with
  // another does not pass.
  EXPECT_NE(run.out.find("identifier: " + c.identifier + "\n"), std::string::npos) << run.out;
  // The fixed interface number printed for every library; the version test expects the same
  // number.
  EXPECT_NE(run.out.find("interface:  2230\n"), std::string::npos) << run.out;
  // Pins are searched only after the "pins:" heading, so a name appearing earlier in the output
  // cannot satisfy the search.
  size_t position = run.out.find("pins:\n");
  ASSERT_NE(position, std::string::npos);
  for (const std::string& line : c.pinLines) {
    // Searching from the previous match forces the given order: a pin printed before its
    // predecessor is reported missing or out of order.
    const size_t found = run.out.find("\n  " + line, position);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.out;
    // Resuming one past the match's newline lets the next search start at that same line's text,
    // but the next pattern needs its own preceding newline, so it can only match a later line.
    position = found + 1;
  }
}

// The third argument names each instance after its case, e.g.
// Libraries/InfoPrintsPins.WithTheirExactNamesInOrder/Filter.
INSTANTIATE_TEST_SUITE_P(
    Libraries, InfoPrintsPins,
    ::testing::Values(InfoCase{"Filter",
                               kFilter,
                               "KR_Cascadix2",
                               {"0   \"Input\"", "1   \"Freq(Hz) | Pitch(v)\"",
                                "2   \"Q | Res(v)\"", "3   \"Filter Type\"",
                                "4   \"Gain Compensation\"", "5   \"Filter Stages\"",
                                "6   \"  Output\"", "7   \"Input Mode\""}},
                      InfoCase{"Quantizer",
                               kQuantizer,
                               "pw:Quantizer",
                               {"0   \"Signal In\"", "1   \"Step Size\"", "2   \"Signal Out\"",
                                "3   \"Resolution\""}},
                      // An unnumbered description takes no pin number.
                      InfoCase{"ForeignModule",
                               kGainSplit,
                               "tt:GainSplit",
                               {"0   \"Audio In\"", "-   \"Hidden\"", "1   \"Gain\"",
                                "2   \"Polarity\"", "3   \"Scaled Out\"", "4   \"Dry Out\""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Modhost, InfoExplainsItsColumnsAndThePitchScale) {
  // Each pair is a library and whether its info must mention the pitch scale; the quantizer checks
  // that the note is absent, not only that the filter has it.
  const std::pair<std::string, bool> cases[] = {{kFilter, true}, {kQuantizer, false}};
  for (const auto& [library, hasPitch] : cases) {
    const ToolRun run = modhost({"info", library});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Column explanations are matched as line starts, so they must appear as separate indented
    // lines.
    for (const char* column : {"\ncolumns:\n", "\n  #        the host pin number",
                               "\n  type     audio: a sample stream, set in volts (10 V is full",
                               "\n  range    ", "\n  flags    "}) {
      EXPECT_NE(run.out.find(column), std::string::npos) << column << "\n" << run.out;
    }
    // Comparing the found flag with hasPitch checks both directions in one expectation.
    EXPECT_EQ(run.out.find("1 V per octave with 5 V = 440 Hz") != std::string::npos, hasPitch)
        << run.out;
  }
}

TEST_F(Modhost, ResponseOfANonlinearModuleIsCautioned) {
  // Only the CSV is requested, so no plot (and no gnuplot) is needed for the warning to appear.
  const ToolRun run = modhost({"response", kQuantizer, "--csv", "out.csv"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The caution goes to stderr while the exit status stays 0: a nonlinear module still gets a
  // response.
  EXPECT_NE(run.err.find("modhost: warning: pw:Quantizer: the response measured at 10 V and at "
                         "0.371 V differs"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("the module is not linear"), std::string::npos) << run.err;
}

TEST_F(Modhost, InfoShowsTheItemAListDefaultSelects) {
  const ToolRun run = modhost({"info", kFilter});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Both pieces of text are looked for anywhere in the output; their position and pin are not
  // checked.
  EXPECT_NE(run.out.find("2 (3)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("LP,HP,BP1,BP2,Notch"), std::string::npos) << run.out;
}

// =============================================================================================
// render: the file holds exactly what the library computes through the stand-in host

struct RenderCase {
  // Used only for the test instance name.
  const char* name;
  std::string library;
  // The tool is always started as render LIB -o out.wav followed by these words.
  std::vector<std::string> arguments;  // after LIB -o out.wav; "in.wav" is the test input
  // Also the rate written into in.wav, so a render without --rate and one with it agree.
  int rate;
  // Must equal the --block the arguments give, or the tool's default when they give none, since
  // the comparison is bit for bit.
  int block;
  // Must equal the length the tool renders: the whole input (22050) unless --length says
  // otherwise, e.g. 0.25 s at 44100 Hz is 11025.
  int64_t frames;
  // Builds the direct render's pin map from the exact input samples written to in.wav.
  std::function<std::map<std::string, DirectPin>(const std::vector<float>& input)> pins;
};
// Cases print as their names (not as raw bytes) in test listings and failures.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderMatchesTheHost : public Modhost, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RenderMatchesTheHost, BitForBit) {
  const RenderCase& c = GetParam();
  // The input is always 22050 frames, half a second at 44100 Hz, whatever the case's rate.
  const std::vector<float> input = testInput(22050, c.rate);
  writeWav(path("in.wav"), input, c.rate);
  std::vector<std::string> arguments = {"render", c.library, "-o", "out.wav"};
  // Case arguments come after -o out.wav, so a case cannot change the output name.
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const ToolRun run = modhost(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Not a terminal: no progress bar, nothing on stderr.
  EXPECT_EQ(run.err, "");

  // Read after the tool has exited, so the file is complete.
  const Wav wav = readWav(path("out.wav"));
  const std::vector<std::vector<float>> expected =
      renderDirectly(c.library, c.rate, c.block, c.frames, c.pins(input));
  EXPECT_EQ(wav.rate, c.rate);
  // One channel per audio output pin: the foreign module's two outputs give a two-channel file.
  ASSERT_EQ(wav.channels, static_cast<int>(expected.size()));
  ASSERT_EQ(wav.frames(), c.frames);
  for (int channel = 0; channel < wav.channels; ++channel) {
    const std::vector<float>& want = expected[static_cast<size_t>(channel)];
    // A silent module would make the comparison empty.
    EXPECT_GT(rms(want), 1e-3) << "channel " << channel;
    int64_t mismatches = 0;
    for (int64_t n = 0; n < wav.frames(); ++n) {
      // Exact float inequality; mismatches++ < 3 limits the messages to the first three differing
      // samples while still counting every difference.
      if (wav.at(n, channel) != want[static_cast<size_t>(n)] && mismatches++ < 3) {
        ADD_FAILURE() << "channel " << channel << " sample " << n << ": " << wav.at(n, channel)
                      << " != " << want[static_cast<size_t>(n)];
      }
    }
    // The count covers all differences, so a channel with 10000 differing samples reports 10000
    // even though only three were printed.
    EXPECT_EQ(mismatches, 0) << "channel " << channel;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderMatchesTheHost,
    ::testing::Values(
        // A file on the input, an LFO on the cutoff at audio rate, list settings, small blocks.
        RenderCase{"FilterFileInputAndCutoffLfo",
                   kFilter,
                   {"--set", "Input=in.wav", "--set", "Freq(Hz) | Pitch(v)=sine:3:1500:2000",
                    "--set", "Q | Res(v)=4", "--set", "Filter Type=BP1", "--set", "Filter Stages=4",
                    "--block", "256"},
                   44100,
                   256,
                   22050,
                   [](const std::vector<float>& input) {
                     // BP1 is item 2 of LP, HP, BP1, BP2, Notch; the expected map gives item 3 for
                     // Filter Stages=4, and the tool's list lookup must give the same.
                     return std::map<std::string, DirectPin>{
                         {"Input", streamed(fileSignal(input))},
                         {"Freq(Hz) | Pitch(v)", streamed(sineVolts(3, 1500, 2000, 44100))},
                         {"Q | Res(v)", constantVolts(4)},
                         {"Filter Type", listItem(2)},
                         {"Filter Stages", listItem(3)}};
                   }},
        // Every pin but the input at the module's defaults.
        RenderCase{
            "FilterDefaults",
            kFilter,
            {"--input", "in.wav"},
            44100,
            1024,
            22050,
            [](const std::vector<float>& input) {
              // Every other pin is left out of the map, so renderDirectly takes the module's
              // default text for each.
              return std::map<std::string, DirectPin>{{"Input", streamed(fileSignal(input))}};
            }},
        RenderCase{"QuantizerPerSampleStep",
                   kQuantizer,
                   {"--set", "Signal In=sine:220:4.3", "--set", "Step Size=0.7", "--set",
                    "Resolution=Samplerate", "--length", "0.25"},
                   44100,
                   1024,
                   11025,
                   [](const std::vector<float>&) {
                     // The generator's offset is left out of sine:220:4.3, and the expected driver
                     // puts 0 for it; Samplerate is expected to be item 0 of Resolution.
                     return std::map<std::string, DirectPin>{
                         {"Signal In", streamed(sineVolts(220, 4.3, 0, 44100))},
                         {"Step Size", constantVolts(0.7)},
                         {"Resolution", listItem(0)}};
                   }},
        // Two outputs in pin order, a generator on a gain pin, an odd block size, 48 kHz.
        RenderCase{"ForeignModuleTwoOutputs",
                   kGainSplit,
                   {"--set", "Audio In=in.wav", "--set", "Gain=saw:50:3:7", "--set",
                    "Polarity=Inverted", "--block", "100", "--rate", "48000"},
                   48000,
                   100,
                   22050,
                   [](const std::vector<float>& input) {
                     // saw:50:3:7 maps to sawVolts(50, 3, 7, 48000), and the rate matches the
                     // --rate 48000 given to the tool; Inverted is item 1.
                     return std::map<std::string, DirectPin>{
                         {"Audio In", streamed(fileSignal(input))},
                         {"Gain", streamed(sawVolts(50, 3, 7, 48000))},
                         {"Polarity", listItem(1)}};
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Modhost, RenderTakesTheSoundFilesRateWhenNoneIsGiven) {
  // 4800 frames at 48000 Hz are 0.1 s; no --rate is passed, so the tool must take the file's rate.
  writeWav(path("in48k.wav"), testInput(4800, 48000), 48000);
  const ToolRun run = modhost({"render", kQuantizer, "-o", "out.wav", "--input", "in48k.wav"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The report has to say where the rate came from, naming the file in single quotes.
  EXPECT_NE(run.out.find("48000 Hz, the rate of 'in48k.wav'"), std::string::npos) << run.out;
  const Wav wav = readWav(path("out.wav"));
  EXPECT_EQ(wav.rate, 48000);
  // The output keeps the input's length as well as its rate.
  EXPECT_EQ(wav.frames(), 4800);
}

// =============================================================================================
// render: pin statuses, sleep, and the block counts in the report

TEST_F(Modhost, StaticInputLetsTheQuantizerSleepWhileItsOutputHolds) {
  // A constant on the only audio input makes both driven inputs Static, so the quantizer may ask
  // to sleep.
  const ToolRun run = modhost({"render", kQuantizer, "-o", "out.wav", "--set", "Signal In=3.3",
                               "--set", "Step Size=1", "--length", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // 44100 samples are 44 blocks of 1024: the first one counts the module down to sleep.
  EXPECT_NE(run.out.find("blocks: 1 processed, 43 slept through"), std::string::npos) << run.out;
  // Exactly one sleep request: after sleeping, the module is not woken and asked again.
  EXPECT_NE(run.out.find("sleep requests: 1\n"), std::string::npos) << run.out;
  const size_t pinLine = run.out.find("\"Signal In\"");
  ASSERT_NE(pinLine, std::string::npos) << run.out;
  // The report line for that pin runs from its quoted name to the end of that line.
  const std::string line = run.out.substr(pinLine, run.out.find('\n', pinLine) - pinLine);
  EXPECT_NE(line.find(" 3.3 "), std::string::npos) << line;
  // The line must end in the status word, the last 7 characters.
  EXPECT_EQ(line.substr(line.size() - 7), " Static") << line;
  const Wav wav = readWav(path("out.wav"));
  ASSERT_EQ(wav.frames(), 44100);
  // 3.3 V on a 1 V step is expected to come out as 0.3, i.e. 3 V at the volts / 10 scale.
  EXPECT_NEAR(wav.samples[0], 0.3f, 1e-6f);
  // Every sample equals the first, including those of the 43 slept-through blocks: the output is
  // held, not zeroed, while the module sleeps.
  for (int64_t n = 0; n < wav.frames(); ++n)
    ASSERT_EQ(wav.samples[static_cast<size_t>(n)], wav.samples[0]) << n;
}

TEST_F(Modhost, FilterFallsSilentAndSleepsOnceItsInputStops) {
  // --length 0.5 with --tail 1 makes 1.5 s; the tool's report shows the input switching from
  // Streaming to Static at 0.5 s.
  const ToolRun run = modhost({"render", kFilter, "-o", "out.wav", "--set", "Input=saw:110:5",
                               "--length", "0.5", "--tail", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Streaming, Static from 0.500 s"), std::string::npos) << run.out;
  // The last status reported to the module must be SingleChange.
  EXPECT_NE(run.out.find("last status reported: SingleChange"), std::string::npos) << run.out;
  long long processed = -1, slept = -1, sleepRequests = -1;
  const size_t blocks = run.out.find("blocks: ");
  ASSERT_NE(blocks, std::string::npos) << run.out;
  // %*d reads the routine-change count without storing it, so sscanf returns 3 only when the three
  // stored fields were all read.
  ASSERT_EQ(std::sscanf(run.out.c_str() + blocks,
                        "blocks: %lld processed, %lld slept through; routine changes: %*d, sleep "
                        "requests: %lld",
                        &processed, &slept, &sleepRequests),
            3)
      << run.out;
  // 1.5 s at 44100 Hz is 65 blocks of 1024.
  EXPECT_EQ(processed + slept, 65);
  // Some blocks must be slept through, so the filter actually slept during the tail rather than
  // processing to the end.
  EXPECT_GT(slept, 0);
  EXPECT_GE(sleepRequests, 1);

  const Wav wav = readWav(path("out.wav"));
  // 1.5 s at 44100 Hz.
  ASSERT_EQ(wav.frames(), 66150);
  // The first 22050 samples (0.5 s) carry the filtered saw and must not be silent.
  EXPECT_GT(rms(std::vector<float>(wav.samples.begin(), wav.samples.begin() + 22050)), 0.01);
  // The last 13230 samples (0.3 s) must be exactly zero: the filter's tail has decayed completely
  // and sleeping adds no noise.
  for (int64_t n = 66150 - 13230; n < 66150; ++n) {
    ASSERT_EQ(wav.samples[static_cast<size_t>(n)], 0.0f) << n;
  }
}

// =============================================================================================
// response

struct SlopeCase {
  const char* name;
  // Passed as the text after Filter Stages=, so it is a list item's text, not a count.
  const char* stages;
  // Passed to --method; impulse and sweep are the two methods the usage cases accept.
  const char* method;
  // The expected level in dB; -3.01 per stage is the corner of a Q of 0.7071 low-pass, so two
  // stages are -6.02.
  double cornerDb;   // at 1 kHz
  // The expected drop in dB across that octave.
  double octaveDb;   // from 2 kHz to 4 kHz
  // Applied to both the corner level and the octave drop; the sweep cases allow 0.1 dB against
  // 0.05 for impulse.
  double tolerance;  // dB
};
// Cases print as their names (not as raw bytes) in test listings and failures.
void PrintTo(const SlopeCase& c, std::ostream* os) { *os << c.name; }

class LowPassResponse : public Modhost, public ::testing::WithParamInterface<SlopeCase> {};

TEST_P(LowPassResponse, IsDown3dBPerStageAtTheCornerAndFalls12dBPerOctavePerStage) {
  const SlopeCase& c = GetParam();
  const ToolRun run =
      modhost({"response", kFilter, "--csv", "r.csv", "--method", c.method, "--set",
               "Freq(Hz) | Pitch(v)=1000", "--set", "Q | Res(v)=0.7071", "--set", "Filter Type=LP",
               "--set", std::string("Filter Stages=") + c.stages});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The CSV has a single curve, labelled with the module's identifier when nothing is overlaid.
  const std::map<std::string, Curve> curves = readResponseCsv(path("r.csv"));
  ASSERT_EQ(curves.count("KR_Cascadix2"), 1u);
  const Curve& curve = curves.at("KR_Cascadix2");
  // dbAt interpolates between grid points, so the check does not require 1000 Hz to be on the
  // grid.
  EXPECT_NEAR(curve.dbAt(1000.0), c.cornerDb, c.tolerance);
  EXPECT_NEAR(curve.dbAt(4000.0) - curve.dbAt(2000.0), c.octaveDb, c.tolerance);
  // 20 Hz is far in the passband, so the level must be within 0.01 dB of 0 whatever the stage
  // count.
  EXPECT_NEAR(curve.dbAt(20.0), 0.0, 0.01);
}

// The octave figures are those of the bilinear design at 44.1 kHz: -12.16 dB per stage from 2 to
// 4 kHz (a little more than 12, as the response is warped towards the zero at Nyquist).
INSTANTIATE_TEST_SUITE_P(
    Cases, LowPassResponse,
    ::testing::Values(SlopeCase{"OneStageImpulse", "1", "impulse", -3.01, -12.16, 0.05},
                      SlopeCase{"TwoStagesImpulse", "2", "impulse", -6.02, -24.32, 0.05},
                      SlopeCase{"OneStageSweep", "1", "sweep", -3.01, -12.16, 0.1},
                      SlopeCase{"TwoStagesSweep", "2", "sweep", -6.02, -24.32, 0.1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Modhost, MeasuredFilterTypesAgreeWithTheTextbookDesign) {
  const ToolRun run =
      modhost({"response", kFilter, "--csv", "r.csv", "--set", "Freq(Hz) | Pitch(v)=1000", "--set",
               "Q | Res(v)=0.7071", "--set", "Filter Stages=1", "--overlay",
               "Filter Type=LP,HP,BP1,BP2,Notch", "--ideal"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::map<std::string, Curve> curves = readResponseCsv(path("r.csv"));
  ASSERT_EQ(curves.size(), 10u);
  for (const char* type : {"LP", "HP", "BP1", "BP2", "Notch"}) {
    // Measured curves carry the overlay text as their label; the ideal ones carry it after "ideal,
    // ".
    const std::string label = std::string("Filter Type=") + type;
    ASSERT_EQ(curves.count(label), 1u) << label;
    ASSERT_EQ(curves.count("ideal, " + label), 1u) << label;
    const Curve& measured = curves.at(label);
    const Curve& ideal = curves.at("ideal, " + label);
    // Both curves must share one frequency grid, so index k is the same frequency in each.
    ASSERT_EQ(measured.hz, ideal.hz);
    int compared = 0;
    for (size_t k = 0; k < measured.hz.size(); ++k) {
      // Points above 15 kHz and those where the ideal is -60 dB or lower are skipped; written as
      // !(x > -60) it also skips an ideal value that is NaN.
      if (measured.hz[k] > 15000.0 || !(ideal.db[k] > -60.0)) continue;
      EXPECT_NEAR(measured.db[k], ideal.db[k], 0.01) << label << " at " << measured.hz[k] << " Hz";
      EXPECT_NEAR(measured.degrees[k], ideal.degrees[k], 0.1) << label << " at " << measured.hz[k];
      ++compared;
    }
    // More than 500 points compared per type, so the skip rule cannot leave the comparison nearly
    // empty.
    EXPECT_GT(compared, 500) << label;
  }
}

TEST_F(Modhost, OverlayDrawsOneCurvePerValueInOnePicture) {
  // Both outputs are asked for at once: the PNG through the plot and the CSV holding the same
  // curves.
  const ToolRun run = modhost({"response", kFilter, "-o", "stages.png", "--csv", "r.csv", "--set",
                               "Filter Type=LP", "--set", "Freq(Hz) | Pitch(v)=1000", "--set",
                               "Q | Res(v)=0.7071", "--overlay", "Filter Stages=1,2,4,8"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // isPng also requires more than 1000 bytes, so the picture is not an empty stub.
  EXPECT_TRUE(isPng(path("stages.png")));
  EXPECT_NE(run.out.find("wrote stages.png"), std::string::npos) << run.out;
  const std::map<std::string, Curve> curves = readResponseCsv(path("r.csv"));
  std::set<std::string> labels;
  for (const auto& entry : curves) labels.insert(entry.first);
  // Exactly these labels: no identifier-labelled curve in addition to the overlaid ones.
  EXPECT_EQ(labels, (std::set<std::string>{"Filter Stages=1", "Filter Stages=2", "Filter Stages=4",
                                           "Filter Stages=8"}));
  // 1.0 dB is above any expected level, so the first stage count always passes the falling check.
  double previous = 1.0;
  for (const char* stages : {"1", "2", "4", "8"}) {
    const double db = curves.at(std::string("Filter Stages=") + stages).dbAt(1000.0);
    // -3.0103 dB per stage at the corner: 1, 2, 4, 8 stages give about -3.01, -6.02, -12.04,
    // -24.08.
    EXPECT_NEAR(db, -3.0103 * std::atof(stages), 0.05) << stages;
    // Each further stage count must be strictly lower at the corner than the one before.
    EXPECT_LT(db, previous);
    previous = db;
  }
}

struct FlatCase {
  const char* name;
  // Added after response LIB --csv r.csv.
  std::vector<std::string> arguments;
  // -6.0206 dB is 20 * log10(0.5), the level of a halved signal.
  double db;
  double degrees;  // modulo 360
};
// Cases print as their names (not as raw bytes) in test listings and failures.
void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.name; }

class ForeignModuleResponse : public Modhost, public ::testing::WithParamInterface<FlatCase> {};

TEST_P(ForeignModuleResponse, IsFlatAtItsGainAndPolarity) {
  const FlatCase& c = GetParam();
  std::vector<std::string> arguments = {"response", kGainSplit, "--csv", "r.csv"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const ToolRun run = modhost(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // at throws if the identifier-labelled curve is missing, which the test reports as an error.
  const Curve curve = readResponseCsv(path("r.csv")).at("tt:GainSplit");
  ASSERT_GT(curve.hz.size(), 1000u);
  // The default grid runs from exactly 10 Hz to exactly 20000 Hz.
  EXPECT_DOUBLE_EQ(curve.hz.front(), 10.0);
  EXPECT_DOUBLE_EQ(curve.hz.back(), 20000.0);
  for (size_t k = 0; k < curve.hz.size(); ++k) {
    EXPECT_NEAR(curve.db[k], c.db, 1e-3) << curve.hz[k];
    // Phase is compared modulo 360: 180 measured against 180 expected gives 0 turns, and -180
    // gives -1 turn; both are whole numbers and pass.
    const double turns = (curve.degrees[k] - c.degrees) / 360.0;
    // Within 1e-4 turns, about 0.036 degrees, of a whole number.
    EXPECT_NEAR(turns, std::round(turns), 1e-4) << curve.hz[k] << " Hz: " << curve.degrees[k];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignModuleResponse,
    ::testing::Values(
        FlatCase{"HalfGain", {"--set", "Gain=5"}, -6.0206, 0.0},
        FlatCase{"Inverted", {"--set", "Polarity=Inverted"}, 0.0, 180.0},
        FlatCase{"InvertedSweep",
                 {"--set", "Polarity=Inverted", "--set", "Gain=5", "--method", "sweep"},
                 -6.0206,
                 180.0},
        FlatCase{"DryOutput", {"--set", "Gain=2", "--output-pin", "Dry Out"}, 0.0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// =============================================================================================
// Errors a user will make: one line naming the problem, exit status 1, no file left behind.

struct ErrorCase {
  const char* name;
  // Each '@' is replaced by the test directory, in the arguments, in the message and in the
  // environment.
  std::vector<std::string> arguments;  // "@" stands for the test directory
  // Looked for anywhere in stderr after the '@' expansion.
  std::string message;
  // Also '@'-expanded and handed to the modhost helper with the arguments; an empty string is
  // passed as is.
  std::string environment;
};
// Cases print as their names (not as raw bytes) in test listings and failures.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class UserError : public Modhost, public ::testing::WithParamInterface<ErrorCase> {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the test directory exists before the files are written into
    // it.
    Modhost::SetUp();
    // A file named like a library but holding text, for the not-ELF case.
    std::ofstream(path("text.so")) << "not a library\n";
    // An ELF header for x86-64.
    std::string elf64(64, '\0');
    elf64.replace(0, 4,
                  "\x7f"
                  "ELF");
    elf64[4] = 2;
    elf64[5] = 1;
    elf64[16] = 3;
    elf64[18] = 62;
    // Opened in binary mode so the zero bytes are written as they are.
    std::ofstream(path("elf64.so"), std::ios::binary) << elf64;
    std::ofstream(path("notsound.wav")) << "RIFF but not really\n";
    std::ofstream(path("notes.txt")) << "a text, not a sound\n";
    // A valid WAV holding no frames at all.
    writeWav(path("empty.wav"), {}, 44100);
    // A valid sound at 48000 Hz, for the case that asks for 44100 Hz without resampling.
    writeWav(path("rate48k.wav"), testInput(4800, 48000), 48000);
    // A PATH holding only this empty directory finds no gnuplot.
    fs::create_directory(path("empty-bin"));
    // A gnuplot that fails the way a broken installation does.
    fs::create_directory(path("broken-bin"));
    std::ofstream(path("broken-bin/gnuplot"))
        << "#!/bin/sh\necho 'no usable terminal' >&2\nexit 1\n";
    // owner_all replaces the permissions, giving the owner read, write and execute so the script
    // can run.
    fs::permissions(path("broken-bin/gnuplot"), fs::perms::owner_all);
  }
};

TEST_P(UserError, GivesOneLineAndStatus1) {
  const ErrorCase& c = GetParam();
  // Takes the text by value and returns the expanded copy, leaving the case's own strings
  // untouched.
  auto expand = [this](std::string text) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      text.replace(at, 1, dir);
      // Skipping past the inserted directory keeps an '@' inside the directory path from being
      // replaced again.
      at += dir.size();
    }
    return text;
  };
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(expand(argument));
  const std::string environment = expand(c.environment);
  const std::string message = expand(c.message);
  const ToolRun run = modhost(arguments, environment);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // rfind with position 0 matches only at the very start: stderr must begin with "modhost: ".
  EXPECT_EQ(run.err.rfind("modhost: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  // Exactly one newline: the whole error is a single terminated line, with no usage text or second
  // line.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.out, "");
  // None of the three output names may exist after a failure, whichever one the case asked for.
  for (const char* output : {"out.wav", "out.png", "out.csv"}) {
    EXPECT_FALSE(fs::exists(path(output))) << output << " was left behind";
  }
}

// The render prefix the error and usage cases share; `more` is appended after -o out.wav.
std::vector<std::string> renderFilter(std::vector<std::string> more) {
  std::vector<std::string> arguments = {"render", kFilter, "-o", "out.wav"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}
// Asks for both a plot and a CSV, so the failures come from the settings in `more`, or from
// gnuplot, and not from a missing output.
std::vector<std::string> responseFilter(std::vector<std::string> more) {
  std::vector<std::string> arguments = {"response", kFilter, "-o", "out.png", "--csv", "out.csv"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// Each case names the problem in its expected message; the shared checks give exit 1, one line and
// no file left behind.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserError,
    ::testing::Values(
        ErrorCase{"MissingLibrary", {"info", "@/missing.so"}, "cannot open '@/missing.so'", ""},
        ErrorCase{"TextFileAsLibrary", {"info", "@/text.so"}, "is not an ELF shared library", ""},
        ErrorCase{"ValidateMissingLibrary",
                  {"validate", "@/missing.so"},
                  "cannot open '@/missing.so'",
                  ""},
        ErrorCase{"ValidateLibraryWithoutTheExports",
                  {"validate", FAKE_NO_EXPORTS_LIBRARY},
                  "does not export getModuleProperties",
                  ""},
        ErrorCase{"SixtyFourBitLibrary",
                  {"render", "@/elf64.so", "-o", "out.wav"},
                  "is not a 32-bit (i386) library",
                  ""},
        ErrorCase{"LibraryWithoutTheExports",
                  {"render", FAKE_NO_EXPORTS_LIBRARY, "-o", "out.wav"},
                  "does not export getModuleProperties",
                  ""},
        ErrorCase{"LibraryRefusingIndex0",
                  {"info", FAKE_REFUSES_INDEX_LIBRARY},
                  "refuses module index 0",
                  ""},
        ErrorCase{"MakeModuleReturnsNull",
                  {"render", FAKE_NULL_INSTANCE_LIBRARY, "-o", "out.wav"},
                  "returned null",
                  ""},
        ErrorCase{"UnknownPin", renderFilter({"--set", "Cutoff=800"}),
                  "unknown pin 'Cutoff'; the pins are \"Input\", \"Freq(Hz) | Pitch(v)\", "
                  "\"Q | Res(v)\", \"Filter Type\", \"Gain Compensation\", \"Filter Stages\", "
                  "\"  Output\", \"Input Mode\"",
                  ""},
        ErrorCase{"UnknownListItem", renderFilter({"--set", "Filter Type=Bandpass"}),
                  "pin 'Filter Type' has no item 'Bandpass'; the items are LP, HP, BP1, BP2, Notch",
                  ""},
        ErrorCase{"ListNumberOutOfRange", renderFilter({"--set", "Filter Stages=9"}),
                  "pin 'Filter Stages' has no item '9'", ""},
        ErrorCase{"ValueNotANumber", renderFilter({"--set", "Q | Res(v)=fast"}),
                  "'fast' is not a number (pin 'Q | Res(v)'", ""},
        ErrorCase{"GeneratorValueNotANumber",
                  renderFilter({"--set", "Freq(Hz) | Pitch(v)=sine:slow"}),
                  "'slow' is not a number", ""},
        ErrorCase{"SoundFileThatCannotBeRead", renderFilter({"--input", "@/notsound.wav"}),
                  "cannot read sound file '@/notsound.wav'", ""},
        ErrorCase{"MissingSoundFile", renderFilter({"--set", "Input=@/missing.wav"}),
                  "cannot read sound file '@/missing.wav': No such file or directory", ""},
        ErrorCase{"SoundFileWithoutFrames", renderFilter({"--input", "@/empty.wav"}),
                  "sound file '@/empty.wav' has no frames", ""},
        ErrorCase{"SoundFileAtAnotherRate",
                  renderFilter({"--input", "@/rate48k.wav", "--rate", "44100"}),
                  "runs at 48000 Hz, not at the requested 44100 Hz; modhost does not resample", ""},
        ErrorCase{"OutputThatCannotBeWritten",
                  {"render", kFilter, "-o", "@/no/such/dir/out.wav"},
                  "cannot write '@/no/such/dir/out.wav': No such file or directory",
                  ""},
        ErrorCase{"SettingAnOutput", renderFilter({"--set", "  Output=1"}), "is an output", ""},
        ErrorCase{"PlotThatCannotBeWritten",
                  {"response", kFilter, "-o", "@/no/dir/out.png"},
                  "cannot write '@/no/dir/out.png'",
                  ""},
        ErrorCase{"CsvThatCannotBeWritten",
                  {"response", kFilter, "--csv", "@/no/dir/out.csv"},
                  "cannot write '@/no/dir/out.csv'",
                  ""},
        ErrorCase{"GnuplotMissing", responseFilter({}), "gnuplot was not found on PATH",
                  "PATH=@/empty-bin"},
        ErrorCase{"GnuplotFails", responseFilter({}),
                  "gnuplot could not draw 'out.png': no usable terminal",
                  "PATH=@/broken-bin:/usr/bin:/bin"},
        ErrorCase{"IdealForAnotherModule",
                  {"response", kQuantizer, "-o", "out.png", "--ideal"},
                  "--ideal knows only the KR_Cascadix2 design",
                  ""},
        ErrorCase{"GeneratorOnAControlWhileMeasuring",
                  responseFilter({"--set", "Freq(Hz) | Pitch(v)=sine:1"}),
                  "must hold a constant or a list item while the response is measured", ""},
        ErrorCase{"UnknownOverlayItem", responseFilter({"--overlay", "Filter Type=LP,XP"}),
                  "pin 'Filter Type' has no item 'XP'", ""},
        ErrorCase{"SilentModule",
                  {"response", kGainSplit, "-o", "out.png", "--csv", "out.csv", "--set", "Gain=0"},
                  "the output of 'tt:GainSplit' stayed silent: there is no response to measure",
                  ""},
        ErrorCase{"ResponseWithNothingToWrite", {"response", kFilter}, "nothing to write", ""},
        ErrorCase{"OutputFormatUnknown",
                  {"render", kFilter, "-o", "out.mp3"},
                  "cannot write 'out.mp3': modhost writes .wav, .flac, .ogg and .aiff files; name "
                  "the output with one of those extensions",
                  ""},
        ErrorCase{"OutputBeyondTheFormatsSize", renderFilter({"--length", "1e9"}),
                  "a 32-bit float WAV file holds at most 24347 s of 1 channel at 44100 Hz; render "
                  "less for 'out.wav' (--length)",
                  ""},
        ErrorCase{"MisspelledPinSuggestsTheNearest", renderFilter({"--set", "Filter Tipe=HP"}),
                  "(or their numbers); did you mean \"Filter Type\"?", ""},
        ErrorCase{"PinNumberBeyondThePins", renderFilter({"--set", "9=1"}),
                  "unknown pin '9'; the pins are", ""},
        ErrorCase{
            "UnknownGeneratorListsThem", renderFilter({"-i", "triangle:440"}),
            "pin 'Input': unknown generator 'triangle'; the generators are sine, saw, square, "
            "noise and sweep",
            ""},
        ErrorCase{"MisspelledGeneratorSuggestsTheNearest", renderFilter({"-i", "sqare"}),
                  "the generators are sine, saw, square, noise and sweep); did you mean 'square'?",
                  ""},
        ErrorCase{"TextFileSuggestsFilePrefix", renderFilter({"-i", "@/notes.txt"}),
                  "'@/notes.txt' is not a number (pin 'Input'); to play the file '@/notes.txt' as "
                  "sound, write file:@/notes.txt",
                  ""},
        ErrorCase{"PlotNamedAsText",
                  {"response", kFilter, "-o", "out.txt"},
                  "cannot draw 'out.txt': plots are PNG or SVG images; name it .png or .svg",
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Mistakes in the command line itself exit with 2, unlike the status 1 of the errors above; an
// empty argument list means no command at all.
TEST_F(Modhost, CommandLineMistakesExitWithStatus2) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"render", kFilter},
        {"render", kFilter, "-o", "x.wav", "--rate", "fast"},
        {"response", kFilter, "--method", "guess"},
        {}}) {
    // Only a status of 2 and some text on stderr are checked here; the exact wording is left to
    // the usage cases below.
    const ToolRun run = modhost(arguments);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_FALSE(run.err.empty());
  }
}

// =============================================================================================
// Output files and warnings

struct WarningCase {
  const char* name;
  // Rendered with --length 1, i.e. 44100 samples at the default rate.
  std::string library;
  std::vector<std::string> arguments;  // after LIB -o out.wav
  // Each is matched as a whole line: a newline, "warning: ", the text, then a newline.
  std::vector<std::string> warnings;   // each printed as "warning: ..."
  // The clipping warning is not in `warnings`; the test formats it from the rendered samples and
  // adds it to the expected count.
  bool beyondFullScale;                // the output passes full scale: its count is reported
};
// Cases print as their names (not as raw bytes) in test listings and failures.
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class RenderWarns : public Modhost, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(RenderWarns, OfValuesAndLevelsTheUserMayNotMean) {
  const WarningCase& c = GetParam();
  // --length 1 fixes the sample count at 44100, which the clipping message's expected text relies
  // on.
  std::vector<std::string> arguments = {"render", c.library, "-o", "out.wav", "--length", "1"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const ToolRun run = modhost(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const std::string& warning : c.warnings) {
    // The surrounding newlines make each warning a line of its own, so a warning followed by more
    // text on the same line fails.
    EXPECT_NE(run.out.find("\nwarning: " + warning + "\n"), std::string::npos) << warning << "\n"
                                                                               << run.out;
  }
  const Wav wav = readWav(path("out.wav"));
  int64_t beyond = 0;
  float peak = 0.0f;
  for (float sample : wav.samples) {
    // A bool added to an int counts as 0 or 1, so `beyond` is the number of samples with magnitude
    // above 1.0.
    beyond += std::fabs(sample) > 1.0f;
    peak = std::max(peak, std::fabs(sample));
  }
  EXPECT_EQ(beyond > 0, c.beyondFullScale) << beyond;
  // Every "warning: " in stdout counts, so an extra warning the case does not list makes the count
  // differ.
  const size_t warningCount = c.warnings.size() + (c.beyondFullScale ? 1 : 0);
  size_t printed = 0;
  for (size_t at = run.out.find("warning: "); at != std::string::npos;
       at = run.out.find("warning: ", at + 1)) {
    ++printed;
  }
  EXPECT_EQ(printed, warningCount) << run.out;
  if (c.beyondFullScale) {
    char expected[160];
    // The expected line is rebuilt from the file: with a peak of 2.0 the level prints as +6.0
    // dBFS, and %+ always shows the sign.
    std::snprintf(expected, sizeof expected,
                  "warning: channel 1 \"  Output\": %lld of 44100 samples beyond full scale, peak "
                  "%+.1f dBFS\n",
                  static_cast<long long>(beyond), 20.0 * std::log10(peak));
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderWarns,
    ::testing::Values(
        WarningCase{"NothingToSay", kQuantizer, {}, {}, false},
        WarningCase{"EightResonantStages",
                    kFilter,
                    {"--set", "Filter Stages=8", "--set", "Freq(Hz) | Pitch(v)=500"},
                    {},
                    true},
        WarningCase{"QAboveItsRange",
                    kFilter,
                    {"--set", "Q | Res(v)=1000"},
                    {"pin 'Q | Res(v)': 1000 lies outside its described range 0.01 to 30"},
                    true},
        WarningCase{"NegativeQ",
                    kFilter,
                    {"--set", "Q | Res(v)=-5", "--set", "Filter Type=BP2"},
                    {"pin 'Q | Res(v)': -5 lies outside its described range 0.01 to 30"},
                    false},
        WarningCase{"CutoffAboveHalfTheRate",
                    kFilter,
                    {"--set", "Freq(Hz) | Pitch(v)=30000", "--input", "0"},
                    {"pin 'Freq(Hz) | Pitch(v)': 30000 lies outside its described range 10 to "
                     "20000",
                     "pin 'Freq(Hz) | Pitch(v)': 30000 Hz lies above half the sample rate (22050 "
                     "Hz); the module cannot represent it"},
                    false},
        WarningCase{"LfoSwingingBelowTheRange",
                    kFilter,
                    {"--set", "Freq(Hz) | Pitch(v)=sine:1:1500:1000", "--input", "0"},
                    {"pin 'Freq(Hz) | Pitch(v)': values from -500 to 2500 lie outside its "
                     "described range 10 to 20000"},
                    false},
        WarningCase{"CutoffAboveHalfALowerRate",
                    kFilter,
                    {"--rate", "8000", "--set", "Freq(Hz) | Pitch(v)=5000", "--input", "0"},
                    {"pin 'Freq(Hz) | Pitch(v)': 5000 Hz lies above half the sample rate (4000 "
                     "Hz); the module cannot represent it"},
                    false},
        WarningCase{"SineAboveHalfTheRate",
                    kQuantizer,
                    {"--input", "sine:30000:4"},
                    {"pin 'Signal In': the sine reaches 30000 Hz, above half the sample rate "
                     "(22050 Hz); it folds back to lower frequencies"},
                    false},
        WarningCase{"SweepAboveHalfTheRate",
                    kQuantizer,
                    {"--input", "sweep:20:30000"},
                    {"pin 'Signal In': the sweep reaches 30000 Hz, above half the sample rate "
                     "(22050 Hz); it folds back to lower frequencies"},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
  // The output name given to -o; its extension picks the format.
  std::string file;
  // Expected in the report inside "1 channel (...)".
  std::string description;
  double tolerance;  // largest difference to the WAV's samples; below 0: only the length is kept
};

class RenderFormats : public Modhost {
 protected:
  // The same quantized sine for every format, half a second at 44100 Hz, so each file can be
  // compared sample by sample with the WAV.
  ToolRun renderTo(const std::string& name) {
    return modhost({"render", kQuantizer, "-o", name, "--set", "Signal In=sine:220:4.3", "--set",
                    "Step Size=0.7", "--length", "0.5"});
  }
};

TEST_F(RenderFormats, FollowTheExtensionAndReadBackAsTheWav) {
  ASSERT_EQ(renderTo("out.wav").exitCode, 0);
  const Wav wav = readWav(path("out.wav"));
  // 0.5 s at 44100 Hz.
  ASSERT_EQ(wav.frames(), 22050);
  const FormatCase cases[] = {
      {"out.flac", "24-bit FLAC", 1.0 / (1 << 22)},
      {"out.AIFF", "32-bit float AIFF", 0.0},
      {"out.ogg", "Ogg Vorbis", -1.0},
  };
  for (const FormatCase& c : cases) {
    // Failures inside the loop carry the file name, telling the formats apart.
    SCOPED_TRACE(c.file);
    const ToolRun run = renderTo(c.file);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("1 channel (" + c.description + ")"), std::string::npos) << run.out;
    const Wav other = readWav(path(c.file));
    // Every format must read back with exactly the WAV's frame count.
    ASSERT_EQ(other.frames(), wav.frames());
    if (c.tolerance < 0.0) continue;
    double largest = 0.0;
    for (size_t k = 0; k < wav.samples.size(); ++k) {
      // Measured in double so the float difference itself is not rounded further.
      largest =
          std::max(largest, std::fabs(static_cast<double>(other.samples[k]) - wav.samples[k]));
    }
    EXPECT_LE(largest, c.tolerance);
  }
}

TEST_F(RenderFormats, WavCarriesTheExtensibleFormatHeader) {
  ASSERT_EQ(renderTo("out.wav").exitCode, 0);
  // The WAV bytes as read by readText; the offsets below are from the start of the RIFF file.
  const std::string bytes = readText(path("out.wav"));
  ASSERT_GT(bytes.size(), 44u);
  // "fmt " follows the 12-byte RIFF and WAVE header.
  EXPECT_EQ(bytes.substr(12, 4), "fmt ");
  // Only the low byte of the little-endian chunk size is checked; 40 is the size of the extensible
  // fmt chunk.
  EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 40u) << "fmt chunk size";
  // The format tag at 20 is stored little-endian, so 0xFFFE appears as 0xFE then 0xFF.
  EXPECT_EQ(static_cast<unsigned char>(bytes[20]), 0xFEu) << "format tag 0xFFFE, low byte";
  EXPECT_EQ(static_cast<unsigned char>(bytes[21]), 0xFFu) << "format tag 0xFFFE, high byte";
}

class InterruptedRender : public Modhost, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedRender, LeavesNoFileAndEndsWithTheSignal) {
  // The signal under test, SIGINT or SIGTERM.
  const int signalNumber = GetParam();
  const std::string output = path("out.wav");
  // 3000 s is far longer than the test waits, so the render is still running when signalled; the
  // second argument sends its stderr to /dev/null as well.
  const pid_t child = startInBackground(
      {MODHOST_BINARY, "render", kFilter, "-o", output, "--length", "3000", "-q"}, true);
  ASSERT_GT(child, 0);
  // Interrupt once the render has written part of its file.
  bool writing = false;
  // Up to 400 polls 50 ms apart, about 20 s, for a partial file of more than 100000 bytes.
  for (int k = 0; k < 400 && !writing; ++k) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      // The tool writes to a hidden file whose name starts ".out.wav.partial-"; more than 100000
      // bytes means it is well into the render.
      writing = writing || (entry.path().filename().string().rfind(".out.wav.partial-", 0) == 0 &&
                            fs::file_size(entry.path()) > 100000);
    }
    if (!writing) usleep(50000);
  }
  EXPECT_TRUE(writing) << "no partial file appeared";
  // Sent even when no partial file was seen, so the child never outlives the test.
  ASSERT_EQ(kill(child, signalNumber), 0);
  int status = 0;
  // waitpid reaps the child and waits for it to end.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The process must end by the signal itself, not by an exit status, so the caller sees the
  // signal.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), signalNumber);
  std::vector<std::string> left;
  // The fixture gives a fresh directory per test, so after the signal it must hold nothing: no
  // out.wav and no partial file.
  for (const auto& entry : fs::directory_iterator(dir)) {
    left.push_back(entry.path().filename().string());
  }
  // The message, and with it left.front(), is evaluated only when the expectation fails, i.e. when
  // `left` is not empty.
  EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRender, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           // Instance names must be plain identifiers, so the signal numbers are
                           // turned into words.
                           return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// =============================================================================================
// Command-line mistakes and forgiving pin entry

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  // Compared with all of stderr after the prefix, newline included, so any extra line fails.
  std::string message;  // the whole line after "modhost: "
};
// Cases print as their names (not as raw bytes) in test listings and failures.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageMistake : public Modhost, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageMistake, GivesOneLineNamingTheMistakeAndTheFix) {
  const ToolRun run = modhost(GetParam().arguments);
  // Usage mistakes share exit status 2 with the mistakes checked above.
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_EQ(run.err, "modhost: " + GetParam().message + "\n");
  EXPECT_EQ(run.out, "");
  // Cases that name out.wav must not create it before stopping.
  EXPECT_FALSE(fs::exists(path("out.wav")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageMistake,
    ::testing::Values(
        UsageCase{
            "NoCommand",
            {},
            "a command is needed: info, render, response, validate, demo or lv2 (modhost --help)"},
        UsageCase{"MisspelledCommand",
                  {"rendr", kFilter},
                  "unknown command 'rendr'; the commands are info, render, response, validate, "
                  "demo and lv2; did you mean 'render'?"},
        UsageCase{"MisspelledOption", renderFilter({"--lenght", "3"}),
                  "unknown option '--lenght' for render; did you mean '--length'? (modhost render "
                  "--help lists them)"},
        UsageCase{"LengthNotANumber", renderFilter({"--length", "abc"}),
                  "--length must be more than 0 seconds, not 'abc'"},
        UsageCase{"LengthZero", renderFilter({"--length", "0"}),
                  "--length must be more than 0 seconds, not '0'"},
        UsageCase{"LengthNegative", renderFilter({"--length", "-1"}),
                  "--length must be more than 0 seconds, not '-1'"},
        UsageCase{"TailNegative", renderFilter({"--tail", "-2"}),
                  "--tail must be 0 or more seconds, not '-2'"},
        UsageCase{"RateZero", renderFilter({"--rate", "0"}),
                  "--rate must be a whole number of Hz from 1000 to 768000, not '0'"},
        UsageCase{"RateBeyondAnyHost", renderFilter({"--rate", "10000000"}),
                  "--rate must be a whole number of Hz from 1000 to 768000, not '10000000'"},
        UsageCase{"BlockNotWhole", renderFilter({"--block", "1.5"}),
                  "--block must be a whole number of samples from 1 to 65536, not '1.5'"},
        UsageCase{"FftSizeNotAPowerOfTwo",
                  {"response", kFilter, "--fft-size", "1000"},
                  "--fft-size must be a power of two from 1024 to 4194304, not '1000'"},
        UsageCase{"UnknownMethod",
                  {"response", kFilter, "--method", "guess"},
                  "--method must be impulse or sweep, not 'guess'"},
        UsageCase{
            "OverlayTwice",
            {"response", kFilter, "--overlay", "Filter Type=LP", "--overlay", "Filter Stages=1,2"},
            "--overlay was given more than once; give it once (modhost response --help)"},
        UsageCase{"OutputTwice", renderFilter({"-o", "other.wav"}),
                  "--output was given more than once; give it once (modhost render --help)"},
        UsageCase{"ValidateWithoutLibrary",
                  {"validate", "--seed", "1"},
                  "validate: LIB is required (modhost validate --help)"},
        UsageCase{"ValidateMisspelledCheck",
                  {"validate", kFilter, "--only", "lifecyle"},
                  "--only names no check: 'lifecyle'; did you mean 'lifecycle'? (modhost validate "
                  "--list shows them)"},
        UsageCase{"ValidateSeedNotANumber",
                  {"validate", kFilter, "--seed", "x7"},
                  "--seed must be a whole number (decimal, or hexadecimal after 0x), not 'x7'"},
        UsageCase{"ValidateCaseSeedWithoutOneCheck",
                  {"validate", kFilter, "--case-seed", "0x12", "--only", "lifecycle,signals"},
                  "--case-seed needs exactly one --only check"},
        UsageCase{"ValidateStrictnessBeyond10",
                  {"validate", kFilter, "--strictness", "11"},
                  "--strictness must be a whole number from 1 to 10, not '11'"},
        UsageCase{"ValidateMisspelledOption",
                  {"validate", kFilter, "--sead", "1"},
                  "unknown option '--sead' for validate; did you mean '--seed'? (modhost validate "
                  "--help lists them)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Modhost, VersionNamesTheToolAndTheInterface) {
  const ToolRun run = modhost({"--version"});
  // Exit 0 with output starting "modhost ".
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.rfind("modhost ", 0), 0u) << run.out;
  // The same interface number that info prints for every library.
  EXPECT_NE(run.out.find("(host interface 2230)\n"), std::string::npos) << run.out;
}

struct PinEntryCase {
  std::string assignment;
  // Matched anywhere in the report; the column widths are part of the text.
  std::string pinLine;  // the start of the pin's line in the report
};

TEST_F(Modhost, PinsAreFoundByNumberOrByNameInAnyCaseWithBlanksIgnored) {
  const PinEntryCase cases[] = {
      {"Freq(Hz)|Pitch(v)=800", "  1  \"Freq(Hz) | Pitch(v)\"    800 "},
      {"1=800", "  1  \"Freq(Hz) | Pitch(v)\"    800 "},
      {"filter type=hp", "  3  \"Filter Type\"            HP (item 1) "},
      {"Filter Type = HP", "  3  \"Filter Type\"            HP (item 1) "},
      {" q|RES(V) =3", "  2  \"Q | Res(v)\"             3 "},
      {"output=1", ""},  // the trimmed name of "  Output": refused as an output, not unknown
  };
  for (const PinEntryCase& c : cases) {
    SCOPED_TRACE(c.assignment);
    // 0.1 s keeps each render short; the assignment is the only pin setting.
    const ToolRun run = modhost(renderFilter({"--length", "0.1", "--set", c.assignment}));
    if (c.pinLine.empty()) {
      // The refusal names the pin as described, leading blanks included; the exit code is not
      // checked for this case.
      EXPECT_NE(run.err.find("pin '  Output' is an output"), std::string::npos) << run.err;
      continue;
    }
    // Every other form must be accepted and echoed in the pin report.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(c.pinLine), std::string::npos) << run.out;
  }
}

// =============================================================================================
// validate

// A module whose processing never returns: each check that processes is killed at --timeout and
// reported with the case it was running, and the next check still runs.
TEST_F(Modhost, ValidateKillsAndReportsAHungCheckWithinItsTimeout) {
  // Timed on the monotonic steady clock, which wall-clock changes cannot move.
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = modhost({"validate", FAKE_HANGS_LIBRARY, "--only", "lifecycle,signals",
                               "--timeout", "1", "--seed", "3"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A hung check is a failure: exit 1.
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  // Two checks killed at 1 s each leave room for start-up, but a check that was never killed would
  // exceed 8 s.
  EXPECT_LT(seconds, 8.0) << "two hung checks at 1 s each";
  for (const char* check : {"lifecycle", "signals"}) {
    // Each check gets its own FAIL line, with the hang message searched for after it.
    const std::string line = std::string("  FAIL  ") + check;
    const size_t at = run.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << run.out;
    const size_t hung =
        run.out.find(": the validating process did not finish within 1 s and was killed\n", at);
    EXPECT_NE(hung, std::string::npos) << run.out;
    // The repeat hint names the check and a case seed, looked for after that check's hang message.
    EXPECT_NE(run.out.find(std::string("--only ") + check + " --case-seed 0x", hung),
              std::string::npos)
        << run.out;
  }
  // Both checks fail and the total says so: the second still runs after the first is killed.
  EXPECT_NE(run.out.find("FAILED: 2 of 2 checks failed\n"), std::string::npos) << run.out;
}

// The probe library's faults (heap use, a changed rounding mode, NaN from finite inputs) are each
// named, and the command printed for a failed case repeats exactly that failure.
TEST_F(Modhost, ValidateNamesTheFaultsOfAFaultyModuleAndRepeatsACase) {
  // A fixed seed and strictness make the run choose the same cases each time.
  const ToolRun run = modhost({"validate", PROBE_MODULE_LIBRARY, "--strictness", "2", "--seed", "1",
                               "--only", "lifecycle,many-instances,second-open"});
  // Exit 1 means at least one check failed.
  EXPECT_EQ(run.exitCode, 1) << run.err;
  for (const char* fault :
       {"heap blocks on the audio path", "changed MXCSR control bits", "is nan (bits"}) {
    EXPECT_NE(run.out.find(fault), std::string::npos) << fault << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("FAILED: 3 of 3 checks failed\n"), std::string::npos) << run.out;

  // The first failed case, an indented line starting "case 0x".
  const size_t caseAt = run.out.find("        case 0x");
  ASSERT_NE(caseAt, std::string::npos) << run.out;
  const std::string caseLine = run.out.substr(caseAt, run.out.find('\n', caseAt) - caseAt);
  // The fault text is everything after the first ": " in the case line.
  const std::string fault = caseLine.substr(caseLine.find(": ") + 2);
  const std::string marker = "repeat: modhost ";
  // The repeat command is searched for after the case line, so it belongs to that case.
  const size_t repeatAt = run.out.find(marker, caseAt);
  ASSERT_NE(repeatAt, std::string::npos) << run.out;
  std::istringstream words(run.out.substr(repeatAt + marker.size(),
                                          run.out.find('\n', repeatAt) - repeatAt - marker.size()));
  std::vector<std::string> repeat;
  // The command is split on whitespace into arguments, so it must quote nothing; the words after
  // "modhost " are passed straight back.
  for (std::string word; words >> word;) repeat.push_back(word);
  const ToolRun again = modhost(repeat);
  EXPECT_EQ(again.exitCode, 1) << again.err;
  // The rerun must report the same case, compared from "case 0x" on since the indentation may
  // differ.
  EXPECT_NE(again.out.find(caseLine.substr(caseLine.find("case 0x"))), std::string::npos)
      << caseLine << "\n"
      << again.out;
  EXPECT_NE(again.out.find(fault), std::string::npos) << again.out;
  // The rerun runs exactly that one case, and it fails.
  EXPECT_NE(again.out.find(" 1 case, 1 failed\n"), std::string::npos) << again.out;
}

// =============================================================================================
// demo

TEST_F(Modhost, DemoWritesItsFilesAndSaysWhereTheyWent) {
  // The files go under the test directory's "demo" subdirectory.
  const ToolRun run = modhost({"demo", "--out", "demo"});
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  // The demo prints the commands it runs, prefixed as in a shell.
  EXPECT_NE(run.out.find("$ modhost render"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("--overlay 'Filter Stages=1,2,4,8' --ideal"), std::string::npos)
      << run.out;
  // Resolved by canonical because the demo reports absolute paths; canonical also requires the
  // directory to exist.
  const std::string directory = fs::canonical(path("demo")).string();
  for (const char* name :
       {"filter_lfo_sweep.wav", "quantized_sine.wav", "response_filter_types.png",
        "response_filter_types.csv", "response_filter_stages.png", "response_filter_stages.csv"}) {
    const std::string file = directory + "/" + name;
    // Each file is listed in the output on an indented line with its full path.
    EXPECT_NE(run.out.find("  " + file), std::string::npos) << name << "\n" << run.out;
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  const Wav filtered = readWav(directory + "/filter_lfo_sweep.wav");
  // Four seconds at 44100 Hz.
  EXPECT_EQ(filtered.frames(), 4 * 44100);
  // The filtered file must carry sound, not silence.
  EXPECT_GT(rms(filtered.samples), 0.01);
  const Wav quantized = readWav(directory + "/quantized_sine.wav");
  // A set keeps each distinct sample value once, so its size counts the quantizer's output levels.
  std::set<float> levels(quantized.samples.begin(), quantized.samples.end());
  EXPECT_EQ(levels.size(), 11u);  // -5 V .. 5 V in steps of 1 V
  // Both pictures are real PNG images of more than 1000 bytes.
  EXPECT_TRUE(isPng(directory + "/response_filter_types.png"));
  EXPECT_TRUE(isPng(directory + "/response_filter_stages.png"));
}

}  // namespace

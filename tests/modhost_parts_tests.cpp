// modhost's parts directly: value parsing, generators, the progress bar, the textbook filter
// design.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_wait.h"
#include "host_instance.h"
#include "ideal_design.h"
#include "modhost_test_support.h"
#include "pin_values.h"
#include "progress.h"
#include "response.h"
#include "signals.h"
#include "suggest.h"
#include "tool_error.h"
#include "validate_isolation.h"

namespace {

// Builds a list pin whose items are the comma-separated names in `items`; the cases below number
// them from 0, so in "LP,HP,BP1,BP2,Notch" HP is item 1 and Notch item 4.
host::PinDescription listPin(const std::string& name, const std::string& items) {
  host::PinDescription pin;
  pin.name = name;
  pin.datatype = PinDatatype::List;
  pin.rangeText = items;
  pin.hasRange = true;
  return pin;
}

// Builds an audio pin with no range; the cases show that text for such a pin is read as a
// constant, a generator or a file rather than as an item.
host::PinDescription audioPin(const std::string& name) {
  host::PinDescription pin;
  pin.name = name;
  pin.datatype = PinDatatype::Audio;
  return pin;
}

// One parse case: `text` is parsed against `pin`, and only the field that matches `kind` is
// compared; the rest stay at their defaults.
struct ValueCase {
  std::string text;
  host::PinDescription pin;
  modhost::PinValue::Kind kind;
  int16_t item = 0;
  double volts = 0.0;
  modhost::GeneratorSpec generator = {};
  std::string path = {};
};

// Worked example: on the stages pin "1,2,3,4,...", the text "4" names the fourth item, so it gives
// item 3, while "#4" asks for index 4 directly. On the type pin, "3" matches no name and falls
// back to index 3. Generator fields left out take the values frequency 440, end 20000, level 5 and
// offset 0. For noise, "noise:2:1" sets the level and the offset and leaves the frequency alone.
TEST(PinValues, ReadListItemsConstantsGeneratorsAndFiles) {
  using Kind = modhost::PinValue::Kind;
  using modhost::Waveform;
  const host::PinDescription type = listPin("Filter Type", "LP,HP,BP1,BP2,Notch");
  const host::PinDescription stages = listPin("Filter Stages", "1,2,3,4,5,6,7,8");
  const host::PinDescription cutoff = audioPin("Freq(Hz) | Pitch(v)");
  const ValueCase cases[] = {
      {"HP", type, Kind::Item, 1},
      {"notch", type, Kind::Item, 4},
      {"3", type, Kind::Item, 3},
      {"4", stages, Kind::Item, 3},   // an item's text wins over a number
      {"#4", stages, Kind::Item, 4},  // unless the number is asked for
      {"800", cutoff, Kind::Constant, 0, 800.0},
      {"-2.5e-1", cutoff, Kind::Constant, 0, -0.25},
      {"sine", cutoff, Kind::Generator, 0, 0.0, {Waveform::Sine, 440.0, 20000.0, 5.0, 0.0}},
      {"saw:110", cutoff, Kind::Generator, 0, 0.0, {Waveform::Saw, 110.0, 20000.0, 5.0, 0.0}},
      {"Square:2:3:-1",
       cutoff,
       Kind::Generator,
       0,
       0.0,
       {Waveform::Square, 2.0, 20000.0, 3.0, -1.0}},
      {"noise:2:1", cutoff, Kind::Generator, 0, 0.0, {Waveform::Noise, 440.0, 20000.0, 2.0, 1.0}},
      {"sweep:20:20000:4",
       cutoff,
       Kind::Generator,
       0,
       0.0,
       {Waveform::Sweep, 20.0, 20000.0, 4.0, 0.0}},
      {"voice.WAV", cutoff, Kind::File, 0, 0.0, {}, "voice.WAV"},
      {"take.flac", cutoff, Kind::File, 0, 0.0, {}, "take.flac"},
      {"file:recording", cutoff, Kind::File, 0, 0.0, {}, "recording"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Every kind keeps the caller's text unchanged in `value.text`; the check below covers this
    // for all cases.
    const modhost::PinValue value = modhost::parsePinValue(c.pin, c.text);
    EXPECT_EQ(value.kind, c.kind);
    EXPECT_EQ(value.text, c.text);
    // Only the field that belongs to the parsed kind is compared, because the other fields of a
    // PinValue carry no meaning for that kind.
    switch (c.kind) {
      case Kind::Item:
        EXPECT_EQ(value.item, c.item);
        break;
      case Kind::Constant:
        EXPECT_DOUBLE_EQ(value.volts, c.volts);
        break;
      case Kind::File:
        EXPECT_EQ(value.path, c.path);
        break;
      case Kind::Generator:
        EXPECT_EQ(value.generator.waveform, c.generator.waveform);
        EXPECT_DOUBLE_EQ(value.generator.frequency, c.generator.frequency);
        EXPECT_DOUBLE_EQ(value.generator.endFrequency, c.generator.endFrequency);
        EXPECT_DOUBLE_EQ(value.generator.level, c.generator.level);
        EXPECT_DOUBLE_EQ(value.generator.offset, c.generator.offset);
        break;
    }
  }
}

// Each refusal must arrive as a ToolError whose message contains the expected words. "5" lies past
// the last index of the five items (0 to 4), "-1" is negative, "#x" has no number after the '#',
// and the empty text names nothing.
TEST(PinValues, RefuseWhatTheyCannotRead) {
  const host::PinDescription type = listPin("Filter Type", "LP,HP,BP1,BP2,Notch");
  const host::PinDescription cutoff = audioPin("Freq(Hz) | Pitch(v)");
  const std::pair<std::string, std::string> cases[] = {
      {"5", "has no item '5'"},
      {"-1", "has no item '-1'"},
      {"#x", "has no item '#x'"},
      {"", "has no item ''"},
  };
  for (const auto& [text, message] : cases) {
    try {
      modhost::parsePinValue(type, text);
      // This line is reached only if parsePinValue returned instead of throwing.
      ADD_FAILURE() << "accepted " << text;
    } catch (const modhost::ToolError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
  // On an audio pin, "inf" is refused along with junk, so a constant must be a finite number. The
  // generator errors cover a zero frequency, too many values, a sweep without TO, and a bare
  // "file:".
  const std::pair<std::string, std::string> audioCases[] = {
      {"", "'' is not a number"},
      {"12abc", "'12abc' is not a number"},
      {"inf", "'inf' is not a number"},
      {"sine:0", "the frequency '0' is not above 0 Hz"},
      {"sine:1:2:3:4", "sine takes at most 3 values (sine:FREQ:LEVEL:OFFSET)"},
      {"sweep:100", "sweep needs both FROM and TO"},
      {"noise:loud", "'loud' is not a number"},
      {"file:", "file: needs a path"},
  };
  for (const auto& [text, message] : audioCases) {
    try {
      modhost::parsePinValue(cutoff, text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const modhost::ToolError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
}

// Renders `total` samples in blocks of at most 1000, each at its absolute start offset. A
// generator must therefore give the same samples however the render is split. `total` also goes to
// makeGeneratorSource, so a sweep can span the whole render.
std::vector<float> generate(const modhost::GeneratorSpec& spec, double rate, int64_t total) {
  std::vector<float> samples(static_cast<size_t>(total));
  auto source = modhost::makeGeneratorSource(spec, rate, total);
  for (int64_t start = 0; start < total; start += 1000) {
    // Clamps the last block; for total 2500 the blocks are 1000, 1000 and 500 samples.
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(1000, total - start));
    source->render(start, count, samples.data() + start);
  }
  return samples;
}

// Counts the sign flips between neighbouring samples in [from, to); zero counts as non-negative,
// so a step from 0 to -0.1 is one flip.
int signChanges(const std::vector<float>& samples, size_t from, size_t to) {
  int changes = 0;
  // The comparison of the two bools adds 1 exactly when the neighbours fall on different sides of
  // zero.
  for (size_t k = from + 1; k < to; ++k) changes += (samples[k - 1] < 0.0f) != (samples[k] < 0.0f);
  return changes;
}

// The expected values show that samples are volts divided by 10. A 100 Hz saw at 1000 Hz has a
// 10-sample period from -1 through 0 at its middle. A square of level 5 and offset 5 swings
// between 10 V (1.0) and 0 V. A 250 Hz sine moves a quarter period per sample, so sample 1 is
// (2·1+1)/10 = 0.3 and sample 3 is (2·(-1)+1)/10 = -0.1.
TEST(Generators, ProduceTheirWaveformsInVolts) {
  using modhost::Waveform;
  const std::vector<float> saw = generate({Waveform::Saw, 100.0, 0.0, 10.0, 0.0}, 1000.0, 20);
  EXPECT_FLOAT_EQ(saw[0], -1.0f);
  EXPECT_FLOAT_EQ(saw[5], 0.0f);
  EXPECT_FLOAT_EQ(saw[10], -1.0f);
  const std::vector<float> square = generate({Waveform::Square, 100.0, 0.0, 5.0, 5.0}, 1000.0, 10);
  EXPECT_FLOAT_EQ(square[4], 1.0f);
  EXPECT_FLOAT_EQ(square[5], 0.0f);
  const std::vector<float> sine = generate({Waveform::Sine, 250.0, 0.0, 2.0, 1.0}, 1000.0, 4);
  EXPECT_NEAR(sine[1], 0.3f, 1e-7f);
  EXPECT_NEAR(sine[3], -0.1f, 1e-7f);
  // Noise of level 10 must stay in [-1, 1), with a mean near 0 and the RMS of a uniform spread,
  // 1/√3. Rendering it twice must give identical samples.
  const std::vector<float> noise = generate({Waveform::Noise, 0.0, 0.0, 10.0, 0.0}, 1000.0, 100000);
  double sum = 0.0;
  for (float sample : noise) {
    ASSERT_GE(sample, -1.0f);
    ASSERT_LT(sample, 1.0f);
    sum += sample;
  }
  EXPECT_NEAR(sum / 100000.0, 0.0, 0.01);
  EXPECT_NEAR(rms(noise), 1.0 / std::sqrt(3.0), 0.01);
  EXPECT_EQ(noise, generate({Waveform::Noise, 0.0, 0.0, 10.0, 0.0}, 1000.0, 100000));
}

// A wrong sweep law or a sweep spanning only part of the render would shift the counts in the late
// windows far beyond the tolerance of 2.
TEST(Generators, SweepRisesExponentiallyOverTheWholeRender) {
  // 100 Hz to 1 kHz over one second: the frequency is 100 * 10^t.
  const std::vector<float> sweep =
      generate({modhost::Waveform::Sweep, 100.0, 1000.0, 10.0, 0.0}, 48000.0, 48000);
  // Cycles in [t0, t1] are the integral of the frequency; each brings two sign changes.
  auto expectedChanges = [](double t0, double t1) {
    // The integral of 100·10^t is 100·10^t / ln 10. For 0 to 0.1 s this gives 2·86.86·(1.2589−1) ≈
    // 22.5 sign changes.
    return 2.0 * 100.0 / std::log(10.0) * (std::pow(10.0, t1) - std::pow(10.0, t0));
  };
  // 4800 samples are 0.1 s at 48 kHz; the three windows sample the start, the middle and the end
  // of the sweep.
  EXPECT_NEAR(signChanges(sweep, 0, 4800), expectedChanges(0.0, 0.1), 2.0);
  EXPECT_NEAR(signChanges(sweep, 24000, 28800), expectedChanges(0.5, 0.6), 2.0);
  EXPECT_NEAR(signChanges(sweep, 43200, 48000), expectedChanges(0.9, 1.0), 2.0);
}

// Checks that a disabled bar writes nothing at all. An enabled bar must show its line after an
// update and leave '\r' as the last character once destroyed.
TEST(ProgressBar, DrawsOnlyWhenEnabledAndErasesItself) {
  for (const bool enabled : {false, true}) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    {
      // The bar covers 200 steps, so the update to 100 is 50%, which fills 16 of the 32 cells.
      modhost::ProgressBar bar(stream, enabled, "rendering", 200, 0.0);
      bar.update(100);
      std::fflush(stream);
      std::rewind(stream);
      char text[256] = {};
      const size_t length = std::fread(text, 1, sizeof text - 1, stream);
      if (enabled) {
        EXPECT_NE(
            std::string(text, length).find("rendering [################................]  50%"),
            std::string::npos)
            << text;
      } else {
        EXPECT_EQ(length, 0u);
      }
      // Moves to the end before the bar's destructor writes, since C streams need a positioning
      // call between a read and a write on an update stream; without it, the erasing output could
      // be lost or misplaced.
      std::fseek(stream, 0, SEEK_END);
    }
    std::fflush(stream);
    std::rewind(stream);
    std::string all;
    char chunk[256];
    // Reads the whole file, including whatever the destructor wrote at the scope's end.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stream)) > 0;) all.append(chunk, n);
    if (enabled) {
      EXPECT_EQ(all.back(), '\r');
    } else {
      EXPECT_EQ(all, "");
    }
    std::fclose(stream);
  }
}

// The four widths show the fallbacks: the full line at 80 columns, a narrower bar at 60, no times
// at 40, and no bar at 20. The line is always shorter than the width, so the last column stays
// free.
TEST(ProgressBar, FitsTheTerminalAndShowsTheTimeElapsedAndLeft) {
  const std::pair<int, std::string> cases[] = {
      {80, "rendering [################................]  50%  0:03 elapsed, 0:03 left"},
      {60, "rendering [########.........]  50%  0:03 elapsed, 0:03 left"},
      {40, "rendering [###########...........]  50%"},
      {20, "rendering  50%"},
  };
  for (const auto& [columns, expected] : cases) {
    const modhost::ProgressBar bar(nullptr, false, "rendering", 200, 0.0, columns);
    // Half done after 3 s, so the time left equals the elapsed time, 0:03.
    const std::string line = bar.line(100, 3.0);
    EXPECT_EQ(line, expected) << columns;
    EXPECT_LT(static_cast<int>(line.size()), columns);
  }
  const modhost::ProgressBar bar(nullptr, false, "rendering", 200, 0.0, 100);
  // 10 of 200 steps in 65 s leaves 190 steps at 6.5 s each: 1235 s, shown as 20:35.
  EXPECT_NE(bar.line(10, 65.0).find("1:05 elapsed, 20:35 left"), std::string::npos);
  EXPECT_NE(bar.line(0, 0.0).find("0:00 elapsed"), std::string::npos);
  // With nothing done there is no rate to project from, so no time left is shown.
  EXPECT_EQ(bar.line(0, 0.0).find("left"), std::string::npos);
}

// For types 0 to 4, the five-case loop checks b0, b1 and b2 against `expected`, checks a1 and a2
// against constants common to every type, and expects a gain of 1 while compensation is off. Types
// 2 and 3 have b1 = 0 and b2 = -b0.
TEST(CascadeDesign, GivesTheTextbookCoefficientsAndCompensation) {
  cascade_ideal::CascadeSettings settings;
  settings.cutoffSample = 100.0;
  settings.qSample = 0.070710678f;
  struct Expected {
    int32_t type;
    double b0, b1, b2;
  };
  const Expected types[] = {{0, 0.004604043, 0.009208086, 0.004604043},
                            {1, 0.9041522, -1.808304, 0.9041522},
                            {2, 0.06451910, 0.0, -0.06451910},
                            {3, 0.09124378, 0.0, -0.09124378},
                            {4, 0.9087562, -1.799096, 0.9087562}};
  for (const Expected& expected : types) {
    settings.filterType = expected.type;
    const cascade_ideal::CascadeDesign design = cascade_ideal::designCascade(settings);
    EXPECT_NEAR(design.b0, expected.b0, 1e-6) << expected.type;
    EXPECT_NEAR(design.b1, expected.b1, 1e-6) << expected.type;
    EXPECT_NEAR(design.b2, expected.b2, 1e-6) << expected.type;
    EXPECT_NEAR(design.a1, -1.799096, 1e-6) << expected.type;
    EXPECT_NEAR(design.a2, 0.8175124, 1e-6) << expected.type;
    EXPECT_DOUBLE_EQ(design.gain, 1.0);
  }
  // Pitch and resonance modes.
  settings.inputMode = 1;
  settings.cutoffSample = 0.5;
  settings.qSample = 0.5;
  cascade_ideal::CascadeDesign design = cascade_ideal::designCascade(settings);
  EXPECT_NEAR(design.cutoffHz, 440.0, 1e-9);
  EXPECT_NEAR(design.q, 1.007028, 1e-6);
  // Compensation at the table's own steps: Q 89.5 / 512 with one stage, Q 89.5 with eight.
  settings = {};
  settings.gainCompensation = 1;
  settings.qSample = 89.5 / 512.0 / 10.0;
  EXPECT_NEAR(cascade_ideal::designCascade(settings).gain, 1.58396, 1e-5);
  settings.qSample = 8.95;
  settings.stages = 8;
  // With eight stages the compensating gain is tiny, so the absolute tolerance has to be far below
  // the value itself.
  EXPECT_NEAR(cascade_ideal::designCascade(settings).gain, 1.01097e-14, 1e-18);
  settings.filterType = 3;
  // With compensation on, filter type 3 still keeps a gain of exactly 1.
  EXPECT_DOUBLE_EQ(cascade_ideal::designCascade(settings).gain, 1.0);
  // The cascade's response at DC is the gain of one section to the power of the stages.
  settings = {};
  settings.stages = 3;
  // Evaluates the three-stage default design at 0 Hz; a section whose DC gain is not exactly 1
  // would miss the 1e-12 bound once raised to the third power.
  EXPECT_NEAR(std::abs(cascade_ideal::cascadeResponse(cascade_ideal::designCascade(settings), 0.0,
                                                      44100.0)),
              1.0, 1e-12);
}

// Matching ignores case ("RENDER"). A near miss such as "inf" still finds "info", while "xyz", ""
// and "compile" are too far from every command and give an empty result.
TEST(Suggestions, NameTheNearestCandidateOnlyWhenItIsClose) {
  const std::vector<std::string> commands = {"info", "render", "response", "validate", "demo"};
  const std::pair<std::string, std::string> cases[] = {
      {"rendr", "render"},
      {"RENDER", "render"},
      {"respnse", "response"},
      {"valdate", "validate"},
      {"inf", "info"},
      {"xyz", ""},
      {"", ""},
      {"compile", ""},
  };
  for (const auto& [word, expected] : cases) {
    EXPECT_EQ(modhost::nearestMatch(word, commands), expected) << word;
  }
  // didYouMean wraps the match in single quotes by default. The third argument changes the quote
  // mark, and the result is empty when nothing is close.
  EXPECT_EQ(modhost::didYouMean("rendr", commands), "; did you mean 'render'?");
  EXPECT_EQ(modhost::didYouMean("Filter Tipe", {"Filter Type"}, '"'),
            "; did you mean \"Filter Type\"?");
  EXPECT_EQ(modhost::didYouMean("xyz", commands), "");
}

struct TitleCase {
  std::string library;
  std::vector<std::string> assignments;
  std::vector<std::string> titleParts;  // each somewhere in the plot title
  bool nonlinear;
};

// For each library, the plot title must name every setting and mark those left untouched with
// "(default)". "hp" is shown in its list spelling "HP". A nonlinear module must carry the caution
// in both the title and the warnings.
TEST(Response, TitleShowsEverySettingAndLevelDependenceIsCautioned) {
  const TitleCase cases[] = {
      {BIQUAD_CASCADE_LIBRARY,
       {"Filter Type=hp", "Q | Res(v)=0.7071"},
       {"KR_Cascadix2 response (impulse, 44100 Hz, level 10 V)\n",
        "Freq(Hz) | Pitch(v)=1000 (default)", "Q | Res(v)=0.7071, Filter Type=HP,",
        "Gain Compensation=Off (default)", "Filter Stages=3 (default)",
        "Input Mode=Hz/Q (default)"},
       false},
      {STEP_QUANTIZER_LIBRARY,
       {},
       {"Step Size=1 (default)", "Resolution=Block Rate (default)",
        "\nCaution: not linear; the response depends on the level"},
       true},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.library);
    modhost::ResponseOptions options;
    options.library = c.library;
    options.csv = "unused.csv";
    options.fftSize = 8192;
    options.assignments = c.assignments;
    const modhost::ResponseResult result = modhost::measureResponse(options);
    for (const std::string& part : c.titleParts) {
      EXPECT_NE(result.title.find(part), std::string::npos) << part << "\n" << result.title;
    }
    // The input driven with the impulse is not a setting, so it must not appear in the title.
    EXPECT_EQ(result.title.find("Input="), std::string::npos) << "the driven input is no setting";
    EXPECT_EQ(result.nonlinear, c.nonlinear);
    const bool cautioned =
        std::any_of(result.warnings.begin(), result.warnings.end(), [](const std::string& w) {
          return w.find("the module is not linear") != std::string::npos;
        });
    EXPECT_EQ(cautioned, c.nonlinear);
  }
}

// How an isolated work ends, as the validator reports it. The work runs in a child process;
// `startProcess` stands in for fork() where the case needs it to fail.
struct IsolationCase {
  // The name used in the parameterised test's name and in failure output.
  const char* name;
  std::function<void()> work;
  // Limit on the work's run time, passed to the Isolation settings.
  double timeoutSeconds;
  // When null, the default process start is used, as in every case but ForkFails.
  std::function<pid_t()> startProcess;
  std::string report;  // the start of the report; empty for a normal end
};
// Lets GoogleTest print a case by its name instead of its raw bytes.
void PrintTo(const IsolationCase& c, std::ostream* os) { *os << c.name; }

class IsolatedWork : public ::testing::TestWithParam<IsolationCase> {};

TEST_P(IsolatedWork, EndsAsReportedWithinItsTimeout) {
  const IsolationCase& c = GetParam();
  modhost::validation::Isolation isolation;
  isolation.timeoutSeconds = c.timeoutSeconds;
  isolation.startProcess = c.startProcess;
  const auto start = std::chrono::steady_clock::now();
  const std::string report = modhost::validation::runIsolated(c.work, isolation);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Compares only the start of the report, since details such as the text after the signal number
  // may vary.
  EXPECT_EQ(report.substr(0, c.report.size()), c.report) << report;
  // An empty expectation means a normal end, and then the report must be empty too.
  EXPECT_EQ(report.empty(), c.report.empty()) << report;
  // The bound: the timeout and the time to reap a killed process, with room for a busy machine.
  EXPECT_LT(seconds, c.timeoutSeconds + 3.0);
}

// A work that never returns and takes no notice of the signals a polite stop would send.
void hangDeaf() {
  // Ignoring these signals leaves SIGKILL as the way to end the process.
  signal(SIGALRM, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  for (;;) pause();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, IsolatedWork,
    ::testing::Values(
        IsolationCase{"Normal", [] {}, 10.0, nullptr, ""},
        // A timeout beyond what the clock counts must not wrap round to one already past.
        IsolationCase{"HugeTimeout", [] { usleep(20000); }, 1e300, nullptr, ""},
        IsolationCase{"Crash", [] { std::abort(); }, 10.0, nullptr, "crashed (signal 6, "},
        IsolationCase{"ExitStatus", [] { _exit(3); }, 10.0, nullptr, "exited with status 3"},
        // A module's exit(0) ends the child with the status of success before the work is done:
        // never taken for a normal end.
        IsolationCase{"ExitsWithStatus0", [] { std::exit(0); }, 10.0, nullptr,
                      "ended before reporting its result (it exited with status 0)"},
        IsolationCase{"QuickExitWithStatus0", [] { std::quick_exit(0); }, 10.0, nullptr,
                      "ended before reporting its result (it exited with status 0)"},
        // The child must not unwind into the caller's code and carry on as a second validator.
        IsolationCase{"Throws", [] { throw std::runtime_error("thrown in the child"); }, 10.0,
                      nullptr, "stopped on an error (thrown in the child)"},
        IsolationCase{"Hang", hangDeaf, 0.5, nullptr, "did not finish within 0.5 s and was killed"},
        // A failed fork fails the work; the work never runs in the validating process (it would
        // end this test program).
        IsolationCase{"ForkFails", [] { std::abort(); }, 10.0,
                      [] {
                        // Sets errno the way a failed fork does; the expected report includes the
                        // system's text for EAGAIN.
                        errno = EAGAIN;
                        return static_cast<pid_t>(-1);
                      },
                      "could not be started in a process of its own (Resource temporarily "
                      "unavailable)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The work's findings reach the caller through shared memory, whichever way it ended.
TEST(IsolatedWork, FindingsSurviveACrash) {
  // Starts at 0 and lives in memory shared with the work's process, so a write made there is
  // visible here after that process ends.
  modhost::validation::Shared<int> finding;
  EXPECT_EQ(*finding, 0);
  const std::string report = modhost::validation::runIsolated(
      [&] {
        *finding = 42;
        std::abort();
      },
      {});
  // rfind with position 0 checks only whether the report begins with "crashed".
  EXPECT_EQ(report.rfind("crashed", 0), 0u) << report;
  EXPECT_EQ(*finding, 42);
  // clear() puts the shared value back to 0.
  finding.clear();
  EXPECT_EQ(*finding, 0);
}

// What the work starts and leaves running (a module's own fork) ends with the work's process,
// whether the work returns, crashes or hangs. The test process takes in the orphans, so it can
// see whether they still live.
TEST(IsolatedWork, EndsWhatTheWorkLeftRunning) {
  // Becomes a subreaper, so the work's orphaned grandchild is re-parented to this process and
  // waitpid below can collect it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
  const std::pair<const char*, std::function<void()>> ends[] = {
      {"returns", [] {}}, {"crashes", [] { std::abort(); }}, {"hangs", hangDeaf}};
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    modhost::validation::Shared<pid_t> left;
    modhost::validation::Isolation isolation;
    isolation.timeoutSeconds = 0.5;
    modhost::validation::runIsolated(
        [&] {
          // The grandchild hangs deaf; its pid goes into shared memory before the work ends in one
          // of the three ways.
          const pid_t child = fork();
          if (child == 0) hangDeaf();
          *left = child;
          end();
        },
        isolation);
    ASSERT_GT(*left, 0);
    int status = 0;
    pid_t reaped = 0;
    // Polls for up to 150 × 20 ms = 3 s for the grandchild to die.
    for (int k = 0; k < 150 && reaped == 0; ++k) {
      reaped = waitpid(*left, &status, WNOHANG);
      if (reaped == 0) usleep(20000);
    }
    EXPECT_EQ(reaped, *left) << "the work's child still runs";
    // Kills and reaps a survivor, so it does not leak into later tests.
    if (reaped == 0) {
      kill(*left, SIGKILL);
      waitpid(*left, nullptr, 0);
    }
  }
  // Gives up the subreaper role, so later tests see normal re-parenting again.
  prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL);
}

// Waiting for a child never outlasts its timeout: one that ends is collected with its status,
// one that hangs is killed and reaped, and one that is not ours is reported at once.
TEST(ChildWait, EndsWithinItsTimeout) {
  // Forks a child that either hangs deaf or exits at once with status 7.
  auto spawn = [](bool hang) {
    const pid_t child = fork();
    if (child == 0) {
      if (hang) hangDeaf();
      _exit(7);
    }
    return child;
  };
  int status = 0;
  EXPECT_EQ(modhost::waitForChild(spawn(false), 10.0, &status), modhost::ChildEnd::Ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

  const auto start = std::chrono::steady_clock::now();
  const pid_t hung = spawn(true);
  EXPECT_EQ(modhost::waitForChild(hung, 0.3, &status), modhost::ChildEnd::Killed);
  // The 0.3 s timeout plus 3 s of room to kill and reap.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.3);
  // kill with signal 0 fails only once the process is gone; a zombie left unreaped would still
  // accept it.
  EXPECT_EQ(kill(hung, 0), -1) << "the killed child was not reaped";

  // This process is not its own child, so waitForChild must report Lost without waiting.
  EXPECT_EQ(modhost::waitForChild(getpid(), 10.0, &status), modhost::ChildEnd::Lost);
}

}  // namespace

// The LV2 bridge end to end, through LV2 hosts nobody here wrote: bundles written by
// `modhost lv2` are checked with lv2_validate and lv2info, run with lv2apply against
// `modhost render`, with jalv on a JACK server with the dummy backend, and with module libraries
// that crash or hang. This program runs 64-bit hosts and a JACK server, so it belongs to the
// native runs only (scripts/valgrind.sh looks at build/tests alone, not at build/tests/lv2).
//
// The test process makes itself the subreaper of everything it starts: a bridge server orphaned
// by its host, or left as a zombie, becomes our child, and `noChildrenLeft` sees it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_instance.h"
#include "host/module_library.h"
#include "tests/lv2/lv2_test_support.h"
#include "tests/support/shell_quoting.h"
#include "tests/support/wav_test_files.h"

extern char** environ;

namespace {

// --- bundles ---------------------------------------------------------------------------------

TEST_F(Lv2Bridge, BundlesPassLv2Validate) {
  for (const char* library : {BIQUAD_CASCADE_LIBRARY, STEP_QUANTIZER_LIBRARY}) {
    const std::string uri = bundle(library, "checked");
    const CommandResult result =
        runCommand("lv2_validate " + shellQuoted(bundleDir("checked")) + "/manifest.ttl " +
                   shellQuoted(bundleDir("checked")) + "/plugin.ttl");
    EXPECT_EQ(result.status, 0) << uri << "\n" << result.output;
    EXPECT_NE(result.output.find("Found 0 errors"), std::string::npos) << result.output;
  }
}

// A library whose file name holds blanks, quotes or a backslash is bundled and runs: the map
// quotes the name and the plug-in reads it back whole.
TEST_F(Lv2Bridge, LibraryNamesWithBlanksAndQuotesRun) {
  for (const std::string name : {"my quant.so", "it's \"q\" \\ 2.so"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(
        runCommand("cp " + shellQuoted(STEP_QUANTIZER_LIBRARY) + " " + shellQuoted(path(name)))
            .status,
        0);
    const std::string uri = bundle(path(name), "named");
    const CommandResult applied =
        runCommand("lv2apply -i " + shellQuoted(input()) + " -o " + shellQuoted(path("out.wav")) +
                   " -c step_size 0.5 " + shellQuoted(uri));
    ASSERT_EQ(applied.status, 0) << applied.output;
    EXPECT_EQ(applied.output.find("modhost-lv2"), std::string::npos) << applied.output;
    double peak = 0.0;
    for (const float sample : readWav(path("out.wav")).samples) {
      peak = std::max(peak, std::fabs(static_cast<double>(sample)));
    }
    EXPECT_GT(peak, 0.1);
  }
}

TEST_F(Lv2Bridge, UriIsStableAndDerivedFromTheIdentifier) {
  EXPECT_EQ(bundle(BIQUAD_CASCADE_LIBRARY, "a"), "urn:modhost:lv2:KR_Cascadix2");
  EXPECT_EQ(bundle(BIQUAD_CASCADE_LIBRARY, "b"), "urn:modhost:lv2:KR_Cascadix2");
  EXPECT_EQ(bundle(STEP_QUANTIZER_LIBRARY, "c"), "urn:modhost:lv2:pw:Quantizer");
}

// One port as lv2info prints it.
struct InfoPort {
  std::set<std::string> types;
  std::string symbol;
  std::string name;
  std::map<std::string, double> numbers;  // Minimum, Maximum, Default
  std::map<int, std::string> scalePoints;
  std::set<std::string> properties;
};

bool validSymbol(const std::string& symbol) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (symbol.empty() || !letter(symbol[0])) return false;
  for (const char c : symbol) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string shortUri(const std::string& uri) { return uri.substr(uri.find('#') + 1); }

std::vector<InfoPort> parseLv2Info(const std::string& text) {
  std::vector<InfoPort> ports;
  std::istringstream lines(text);
  std::string line, key;
  while (std::getline(lines, line)) {
    // "\tPort 3:"
    if (line.compare(0, 6, "\tPort ") == 0) {
      ports.resize(std::stoul(line.substr(6)) + 1);
      key.clear();
      continue;
    }
    if (ports.empty()) continue;
    InfoPort& port = ports.back();
    // "\t\t\t1 = \"Block Rate\""
    const size_t equals = line.find(" = \"");
    if (line.compare(0, 3, "\t\t\t") == 0 && equals != std::string::npos && line.back() == '"') {
      const int item = static_cast<int>(std::lround(std::stod(line.substr(3, equals - 3))));
      port.scalePoints[item] = line.substr(equals + 4, line.size() - equals - 5);
      continue;
    }
    // "\t\tName:        VALUE": a label in a 13-column field, or blanks on a continuation line;
    // the value is kept as printed, blanks and all.
    if (line.size() < 15 || line.compare(0, 2, "\t\t") != 0 || line[2] == '\t') continue;
    const std::string label = line.substr(2, 13);
    const size_t colon = label.find(':');
    if (colon != std::string::npos) key = label.substr(0, colon);
    const std::string value = line.substr(15);
    if (value.empty()) continue;
    if (key == "Type") port.types.insert(shortUri(value));
    if (key == "Properties") port.properties.insert(shortUri(value));
    if (key == "Symbol") port.symbol = value;
    if (key == "Name") port.name = value;
    if (key == "Minimum" || key == "Maximum" || key == "Default") {
      port.numbers[key] = std::stod(value);
    }
  }
  return ports;
}

void expectNear(const InfoPort& port, const std::string& key, double expected) {
  ASSERT_EQ(port.numbers.count(key), 1u) << port.symbol << " has no " << key;
  EXPECT_NEAR(port.numbers.at(key), expected, 1e-6 * std::max(1.0, std::fabs(expected)))
      << port.symbol << " " << key;
}

// One port as a host should see it.
struct ExpectedPort {
  const char* symbol;
  const char* name;
  std::set<std::string> types;
  std::map<std::string, double> numbers;  // Minimum, Maximum, Default
  std::set<std::string> properties;
  std::map<int, std::string> scalePoints;
};

struct PluginPorts {
  const char* name;
  const char* library;
  const char* uriSuffix;  // "" for the form without CV, ":cv" for the one with
  const char* pluginName;
  const char* lv2Class;
  std::vector<ExpectedPort> ports;
};

std::ostream& operator<<(std::ostream& out, const PluginPorts& c) { return out << c.name; }

const std::set<std::string> kAudioIn = {"AudioPort", "InputPort"};
const std::set<std::string> kAudioOut = {"AudioPort", "OutputPort"};
const std::set<std::string> kControl = {"ControlPort", "InputPort"};
const std::set<std::string> kCv = {"CVPort", "InputPort"};
const std::set<std::string> kLogarithmic = {"logarithmic"};
const std::set<std::string> kEnumeration = {"integer", "enumeration"};

const ExpectedPort kCutoff = {
    "cutoff",     "Cutoff", kControl, {{"Minimum", 10}, {"Maximum", 20000}, {"Default", 1000}},
    kLogarithmic, {}};
// 5 V is 440 Hz: every pitch from 13.75 Hz (0 V) to 14080 Hz (10 V) can be set from a knob.
const ExpectedPort kPitch = {
    "pitch", "Pitch", kControl, {{"Minimum", 0}, {"Maximum", 10}, {"Default", 5}}, {}, {}};
const ExpectedPort kQ = {
    "q", "Q", kControl, {{"Minimum", 0.01}, {"Maximum", 30}, {"Default", 2}}, kLogarithmic, {}};
const ExpectedPort kResonance = {
    "resonance", "Resonance", kControl, {{"Minimum", 0}, {"Maximum", 10}, {"Default", 2}}, {}, {}};
const ExpectedPort kFilterType = {
    "filter_type", "Filter Type",
    kControl,      {{"Minimum", 0}, {"Maximum", 4}, {"Default", 0}},
    kEnumeration,  {{0, "LP"}, {1, "HP"}, {2, "BP1"}, {3, "BP2"}, {4, "Notch"}}};
const ExpectedPort kGainCompensation = {"gain_compensation",
                                        "Gain Compensation",
                                        kControl,
                                        {{"Minimum", 0}, {"Maximum", 1}, {"Default", 0}},
                                        kEnumeration,
                                        {{0, "Off"}, {1, "On"}}};
// Stages as the numbers they are: 3 means three.
const ExpectedPort kFilterStages = {
    "filter_stages",
    "Filter Stages",
    kControl,
    {{"Minimum", 1}, {"Maximum", 8}, {"Default", 3}},
    {"integer"},
    {{1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}, {6, "6"}, {7, "7"}, {8, "8"}}};
const ExpectedPort kInputMode = {
    "input_mode", "Input Mode",
    kControl,     {{"Minimum", 0}, {"Maximum", 3}, {"Default", 0}},
    kEnumeration, {{0, "Hz/Q"}, {1, "Pitch/Res"}, {2, "Hz/Res"}, {3, "Pitch/Q"}}};
const ExpectedPort kStepSize = {"step_size",  "Step Size",
                                kControl,     {{"Minimum", 0.001}, {"Maximum", 10}, {"Default", 1}},
                                kLogarithmic, {}};
const ExpectedPort kResolution = {"resolution", "Resolution",
                                  kControl,     {{"Minimum", 0}, {"Maximum", 1}, {"Default", 1}},
                                  kEnumeration, {{0, "Samplerate"}, {1, "Block Rate"}}};

class Lv2InfoPorts : public Lv2Bridge, public ::testing::WithParamInterface<PluginPorts> {};

// Every port as a host shows it, read back by lv2info (with Debian's LV2 bundles on the path,
// so that the plug-in classes are known): names trimmed, the version out of the name, a class,
// ranges that hold in every unit, numeric lists as numbers, CV only in the form that has it.
TEST_P(Lv2InfoPorts, ListEveryPortAsAHostShouldShowIt) {
  const PluginPorts& c = GetParam();
  const std::string uri = bundle(c.library, "info") + c.uriSuffix;
  setenv("LV2_PATH", (bundles + ":/usr/lib/lv2").c_str(), 1);
  const CommandResult info = runCommand("lv2info " + shellQuoted(uri));
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("\tName:              " + std::string(c.pluginName) + "\n"),
            std::string::npos)
      << info.output;
  EXPECT_NE(info.output.find("\tClass:             " + std::string(c.lv2Class) + "\n"),
            std::string::npos)
      << info.output;
  EXPECT_NE(info.output.find("\tAuthor:            Modular modules\n"), std::string::npos);
  const std::vector<InfoPort> ports = parseLv2Info(info.output);
  ASSERT_EQ(ports.size(), c.ports.size()) << info.output;
  for (size_t k = 0; k < ports.size(); ++k) {
    const ExpectedPort& want = c.ports[k];
    const InfoPort& got = ports[k];
    SCOPED_TRACE("port " + std::to_string(k) + " " + want.symbol);
    EXPECT_EQ(got.symbol, want.symbol);
    EXPECT_TRUE(validSymbol(got.symbol)) << got.symbol;
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.types, want.types);
    EXPECT_EQ(got.properties, want.properties);
    EXPECT_EQ(got.scalePoints, want.scalePoints);
    EXPECT_EQ(got.numbers.size(), want.numbers.size());
    for (const auto& [key, value] : want.numbers) expectNear(got, key, value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothLibraries, Lv2InfoPorts,
    ::testing::Values(PluginPorts{"Cascade",
                                  BIQUAD_CASCADE_LIBRARY,
                                  "",
                                  "KR_Cascadix2",
                                  "Filter Plugin",
                                  {{"input", "Input", kAudioIn, {}, {}, {}},
                                   kCutoff,
                                   kPitch,
                                   kQ,
                                   kResonance,
                                   kFilterType,
                                   kGainCompensation,
                                   kFilterStages,
                                   {"output", "Output", kAudioOut, {}, {}, {}},
                                   kInputMode}},
                      PluginPorts{"CascadeWithCv",
                                  BIQUAD_CASCADE_LIBRARY,
                                  ":cv",
                                  "KR_Cascadix2 (CV inputs)",
                                  "Filter Plugin",
                                  {{"input", "Input", kAudioIn, {}, {}, {}},
                                   {"cutoff_cv", "Cutoff CV", kCv, {}, {"connectionOptional"}, {}},
                                   kCutoff,
                                   kPitch,
                                   {"q_cv", "Q CV", kCv, {}, {"connectionOptional"}, {}},
                                   kQ,
                                   kResonance,
                                   kFilterType,
                                   kGainCompensation,
                                   kFilterStages,
                                   {"output", "Output", kAudioOut, {}, {}, {}},
                                   kInputMode}},
                      PluginPorts{"Quantizer",
                                  STEP_QUANTIZER_LIBRARY,
                                  "",
                                  "Pellwick Quantizer",
                                  "Utility Plugin",
                                  {{"signal_in", "Signal In", kAudioIn, {}, {}, {}},
                                   kStepSize,
                                   {"signal_out", "Signal Out", kAudioOut, {}, {}, {}},
                                   kResolution}},
                      PluginPorts{
                          "QuantizerWithCv",
                          STEP_QUANTIZER_LIBRARY,
                          ":cv",
                          "Pellwick Quantizer (CV inputs)",
                          "Utility Plugin",
                          {{"signal_in", "Signal In", kAudioIn, {}, {}, {}},
                           {"step_size_cv", "Step Size CV", kCv, {}, {"connectionOptional"}, {}},
                           kStepSize,
                           {"signal_out", "Signal Out", kAudioOut, {}, {}, {}},
                           kResolution}}),
    [](const ::testing::TestParamInfo<PluginPorts>& info) { return std::string(info.param.name); });

// The units a host shows beside the numbers: Hz for the cutoff, volts for pitch, resonance and
// the step, none for Q.
TEST_F(Lv2Bridge, ControlsCarryTheirUnits) {
  bundle(BIQUAD_CASCADE_LIBRARY, "units");
  std::ifstream file(bundleDir("units") + "/plugin.ttl");
  const std::string turtle((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  auto unitOf = [&](const std::string& symbol) {
    const size_t at = turtle.find("lv2:symbol \"" + symbol + "\"");
    const size_t end = turtle.find("]", at);
    const std::string port = turtle.substr(at, end - at);
    const size_t unit = port.find("units:unit ");
    return unit == std::string::npos
               ? std::string("none")
               : port.substr(unit + 11, port.find(' ', unit + 11) - unit - 11);
  };
  EXPECT_EQ(unitOf("cutoff"), "units:hz");
  EXPECT_EQ(unitOf("pitch"), "modhost:volt");
  EXPECT_EQ(unitOf("resonance"), "modhost:volt");
  EXPECT_EQ(unitOf("q"), "none");
}

// --- rendering -------------------------------------------------------------------------------

struct RenderCase {
  const char* name;
  const char* library;
  std::vector<std::pair<std::string, std::string>> controls;  // lv2apply -c SYMBOL VALUE
  std::vector<std::string> pins;                              // modhost render --set
};

std::ostream& operator<<(std::ostream& out, const RenderCase& c) { return out << c.name; }

class Lv2ApplyMatchesRender : public Lv2Bridge, public ::testing::WithParamInterface<RenderCase> {};

// lv2apply runs one frame per call, modhost render blocks of 1024: the cases are ones whose
// output does not depend on how the stream is cut. The filter with constant cutoff and Q (it
// designs once per group of four samples only when a control changes, and its silence
// detection never fires on this input) and the quantizer at "Samplerate" resolution (the step is
// read at every sample; at "Block Rate" it is read once per call and the results differ). The
// values are exact in 32-bit floats, since the LV2 control ports carry floats.
TEST_P(Lv2ApplyMatchesRender, SampleForSample) {
  const RenderCase& c = GetParam();
  const std::string uri = bundle(c.library, "rendered");
  std::string lv2apply =
      "lv2apply -i " + shellQuoted(input()) + " -o " + shellQuoted(path("lv2.wav"));
  for (const auto& control : c.controls) {
    lv2apply += " -c " + control.first + " " + control.second;
  }
  const CommandResult applied = runCommand(lv2apply + " " + shellQuoted(uri));
  ASSERT_EQ(applied.status, 0) << applied.output;
  EXPECT_EQ(applied.output.find("modhost-lv2"), std::string::npos) << applied.output;

  std::string render = shellQuoted(MODHOST_BINARY) + " render " + shellQuoted(c.library) +
                       " -q -i " + shellQuoted(input()) + " -o " + shellQuoted(path("modhost.wav"));
  for (const std::string& pin : c.pins) render += " --set " + shellQuoted(pin);
  const CommandResult rendered = runCommand(render);
  ASSERT_EQ(rendered.status, 0) << rendered.output;

  const std::vector<float> bridged = readWav(path("lv2.wav")).samples;
  const std::vector<float> reference = readWav(path("modhost.wav")).samples;
  ASSERT_EQ(bridged.size(), kFrames);
  ASSERT_EQ(reference.size(), kFrames);
  size_t differing = 0, first = kFrames;
  double peak = 0.0;
  for (size_t k = 0; k < kFrames; ++k) {
    peak = std::max(peak, std::fabs(static_cast<double>(reference[k])));
    if (std::memcmp(&bridged[k], &reference[k], sizeof(float)) != 0) {
      if (differing++ == 0) first = k;
    }
  }
  EXPECT_EQ(differing, 0u) << "first at frame " << first << ": " << bridged[first] << " vs "
                           << reference[first];
  EXPECT_GT(peak, 1e-3) << "the reference is silent: the case shows nothing";
  std::string left;
  EXPECT_TRUE(noChildrenLeft(&left)) << left;
}

INSTANTIATE_TEST_SUITE_P(
    BothLibraries, Lv2ApplyMatchesRender,
    ::testing::Values(
        RenderCase{"CascadeDefaults", BIQUAD_CASCADE_LIBRARY, {}, {}},
        RenderCase{
            "CascadeHighPassOneStage",
            BIQUAD_CASCADE_LIBRARY,
            {{"filter_type", "1"}, {"filter_stages", "1"}, {"cutoff", "500"}, {"q", "0.5"}},
            {"Filter Type=HP", "Filter Stages=1", "Freq(Hz) | Pitch(v)=500", "Q | Res(v)=0.5"}},
        RenderCase{"CascadeBandPassEightStagesCompensated",
                   BIQUAD_CASCADE_LIBRARY,
                   {{"filter_type", "3"},
                    {"filter_stages", "8"},
                    {"gain_compensation", "1"},
                    {"cutoff", "2000"},
                    {"q", "4"}},
                   {"Filter Type=BP2", "Filter Stages=8", "Gain Compensation=On",
                    "Freq(Hz) | Pitch(v)=2000", "Q | Res(v)=4"}},
        RenderCase{"CascadeNotchPitchResonance",
                   BIQUAD_CASCADE_LIBRARY,
                   {{"filter_type", "4"},
                    {"filter_stages", "4"},
                    {"input_mode", "1"},
                    {"pitch", "6"},
                    {"resonance", "5"}},
                   {"Filter Type=Notch", "Filter Stages=4", "Input Mode=Pitch/Res",
                    "Freq(Hz) | Pitch(v)=6", "Q | Res(v)=5"}},
        RenderCase{"CascadeBandPassHzRes",
                   BIQUAD_CASCADE_LIBRARY,
                   {{"filter_type", "2"},
                    {"filter_stages", "2"},
                    {"input_mode", "2"},
                    {"cutoff", "750"},
                    {"resonance", "2.5"}},
                   {"Filter Type=BP1", "Filter Stages=2", "Input Mode=Hz/Res",
                    "Freq(Hz) | Pitch(v)=750", "Q | Res(v)=2.5"}},
        RenderCase{"CascadeLowPassPitchQ",
                   BIQUAD_CASCADE_LIBRARY,
                   {{"filter_stages", "6"}, {"input_mode", "3"}, {"pitch", "4.5"}, {"q", "0.75"}},
                   {"Filter Stages=6", "Input Mode=Pitch/Q", "Freq(Hz) | Pitch(v)=4.5",
                    "Q | Res(v)=0.75"}},
        // A knob past its range is held at the edge; 5 V of pitch is 440 Hz.
        RenderCase{"CascadeCutoffAboveItsRange",
                   BIQUAD_CASCADE_LIBRARY,
                   {{"cutoff", "50000"}},
                   {"Freq(Hz) | Pitch(v)=20000"}},
        RenderCase{"CascadePitchFromAKnob",
                   BIQUAD_CASCADE_LIBRARY,
                   {{"input_mode", "3"}, {"pitch", "5"}},
                   {"Input Mode=Pitch/Q", "Freq(Hz) | Pitch(v)=5"}},
        // A step that is not a number never reaches the module: the default holds.
        RenderCase{"QuantizerStepNotFinite",
                   STEP_QUANTIZER_LIBRARY,
                   {{"resolution", "0"}, {"step_size", "inf"}},
                   {"Resolution=Samplerate", "Step Size=1"}},
        RenderCase{"QuantizerPerSample",
                   STEP_QUANTIZER_LIBRARY,
                   {{"resolution", "0"}, {"step_size", "0.5"}},
                   {"Resolution=Samplerate", "Step Size=0.5"}},
        RenderCase{"QuantizerPerSampleFineStep",
                   STEP_QUANTIZER_LIBRARY,
                   {{"resolution", "0"}, {"step_size", "0.125"}},
                   {"Resolution=Samplerate", "Step Size=0.125"}}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// --- faults ----------------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  const char* library;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

class Lv2ModuleFault : public Lv2Bridge, public ::testing::WithParamInterface<FaultCase> {};

// The fault modules pass their input through until frame 4800, then crash or hang in their
// processing routine: the host finishes, the output is the input up to there and silence from
// there on, the fault is reported once, and no server process is left.
TEST_P(Lv2ModuleFault, HostFinishesWithSilenceFromTheFault) {
  constexpr size_t kFaultFrame = 4800;
  const std::string uri = bundle(GetParam().library, "faulty");
  const CommandResult applied = runCommand("lv2apply -i " + shellQuoted(input()) + " -o " +
                                           shellQuoted(path("out.wav")) + " " + shellQuoted(uri));
  ASSERT_EQ(applied.status, 0) << applied.output;
  EXPECT_LT(applied.seconds, 20.0);
  size_t reports = 0;
  for (size_t at = applied.output.find("stopped answering"); at != std::string::npos;
       at = applied.output.find("stopped answering", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << applied.output;

  const std::vector<float> in = readWav(input()).samples;
  const std::vector<float> out = readWav(path("out.wav")).samples;
  ASSERT_EQ(out.size(), kFrames);
  for (size_t k = 0; k < kFaultFrame; ++k) ASSERT_EQ(out[k], in[k]) << "frame " << k;
  for (size_t k = kFaultFrame; k < kFrames; ++k) ASSERT_EQ(out[k], 0.0f) << "frame " << k;
  std::string left;
  EXPECT_TRUE(noChildrenLeft(&left)) << left;
}

INSTANTIATE_TEST_SUITE_P(
    CrashAndHang, Lv2ModuleFault,
    ::testing::Values(FaultCase{"Crash", LV2_FAULT_MODULE_DIR "/liblv2_crash_module.so"},
                      FaultCase{"Hang", LV2_FAULT_MODULE_DIR "/liblv2_hang_module.so"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

struct StartCase {
  const char* name;
  // Breaks the written bundle in one way.
  std::string (*breakBundle)(const std::string& bundle);
  const char* reason;  // part of the reported reason
};

std::ostream& operator<<(std::ostream& out, const StartCase& c) { return out << c.name; }

class Lv2ServerCannotStart : public Lv2Bridge, public ::testing::WithParamInterface<StartCase> {};

// A bundle whose server cannot start or whose library cannot be loaded: instantiate returns
// null with the reason, so the host stops at once, and nothing is left running.
TEST_P(Lv2ServerCannotStart, InstantiateFailsWithTheReason) {
  const std::string uri = bundle(STEP_QUANTIZER_LIBRARY, "broken");
  const std::string command = GetParam().breakBundle(bundleDir("broken"));
  ASSERT_EQ(runCommand(command).status, 0) << command;
  const CommandResult applied = runCommand("lv2apply -i " + shellQuoted(input()) + " -o " +
                                           shellQuoted(path("out.wav")) + " " + shellQuoted(uri));
  EXPECT_NE(applied.status, 0) << applied.output;
  EXPECT_LT(applied.seconds, 15.0);
  EXPECT_NE(applied.output.find(GetParam().reason), std::string::npos) << applied.output;
  std::string left;
  EXPECT_TRUE(noChildrenLeft(&left)) << left;
}

INSTANTIATE_TEST_SUITE_P(
    Broken, Lv2ServerCannotStart,
    ::testing::Values(StartCase{"LibraryMissing",
                                [](const std::string& b) {
                                  return "rm " + shellQuoted(b + "/libstep_quantizer.so");
                                },
                                "libstep_quantizer.so"},
                      StartCase{"LibraryOfAnotherArchitecture",
                                [](const std::string& b) {
                                  return "cp " + shellQuoted(b + "/modhost_lv2_bridge.so") + " " +
                                         shellQuoted(b + "/libstep_quantizer.so");
                                },
                                "i386"},
                      StartCase{"NotAModuleLibrary",
                                [](const std::string& b) {
                                  return "cp " + shellQuoted(BRIDGE_SERVER) + " " +
                                         shellQuoted(b + "/libstep_quantizer.so");
                                },
                                "libstep_quantizer.so"},
                      // What a machine without the i386 loader shows: the kernel reports the
                      // missing interpreter as a missing file, for a file that is there.
                      StartCase{"ServerWithoutItsLoader",
                                [](const std::string& b) {
                                  const std::string server = b + "/modhost_lv2_server";
                                  return "printf '#!/lib/no-such-loader.so.2\\n' > " +
                                         shellQuoted(server) + " && chmod 755 " +
                                         shellQuoted(server);
                                },
                                "the i386 runtime is not installed"},
                      StartCase{"ServerMissing",
                                [](const std::string& b) {
                                  return "rm " + shellQuoted(b + "/modhost_lv2_server");
                                },
                                "cannot start"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// --- a live host -----------------------------------------------------------------------------

// Both bundles in jalv for 10 s on a JACK server with the dummy backend (48 kHz, 64-frame
// periods): not one wait of the plug-in runs past its bound, and the servers are gone after
// jalv exits.
TEST_F(Lv2Bridge, JalvRunsBothBundlesWithoutMissedWaits) {
  const std::string cascade = bundle(BIQUAD_CASCADE_LIBRARY, "cascade");
  const std::string quantizer = bundle(STEP_QUANTIZER_LIBRARY, "quantizer");
  setenv("MODHOST_LV2_STATS", "1", 1);
  {
    DummyJackServer jack(path("jackd.log"), 64);
    ASSERT_TRUE(jack.up()) << "jackd did not come up";

    // jalv runs until its standard input ends.
    const CommandResult ran = runCommand(
        "(sleep 10 | jalv -n cascade " + shellQuoted(cascade) + " > " +
        shellQuoted(path("cascade.log")) + " 2>&1 & sleep 10 | jalv -n quantizer " +
        shellQuoted(quantizer) + " > " + shellQuoted(path("quantizer.log")) + " 2>&1 & wait)");
    EXPECT_EQ(ran.status, 0) << ran.output;
  }

  for (const std::string& name : {std::string("cascade"), std::string("quantizer")}) {
    std::ifstream file(path(name + ".log"));
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "N missed waits, M blocks processed"
    const size_t missedAt = log.find(" missed waits, ");
    ASSERT_NE(missedAt, std::string::npos) << name << ":\n" << log;
    const size_t numberAt = log.find_last_not_of("0123456789", missedAt - 1) + 1;
    const unsigned long missed = std::stoul(log.substr(numberAt, missedAt - numberAt));
    const unsigned long processed = std::stoul(log.substr(missedAt + 15));
    EXPECT_EQ(missed, 0u) << name << ":\n" << log;
    // 10 s of 64-frame periods is 7500; a loaded machine may start jalv late.
    EXPECT_GT(processed, 3000u) << name << ":\n" << log;
    EXPECT_EQ(log.find("stopped answering"), std::string::npos) << log;
  }
  std::string left;
  EXPECT_TRUE(noChildrenLeft(&left)) << left;
}

// A module that dies or turns slow in jalv: jalv runs on to its end and exits cleanly, its log
// hears of the fault while it runs (through its worker), and the slow module costs one missed
// wait, not one per period.
TEST_F(Lv2Bridge, JalvRunsOnPastAFaultyModuleAndHearsOfItAtOnce) {
  for (const std::string fault : {"crash", "slow"}) {
    SCOPED_TRACE(fault);
    const std::string uri =
        bundle(std::string(LV2_FAULT_MODULE_DIR) + "/liblv2_" + fault + "_module.so", fault);
    setenv("MODHOST_LV2_STATS", "1", 1);
    DummyJackServer jack(path("jackd.log"), 64);
    ASSERT_TRUE(jack.up()) << "jackd did not come up";
    const CommandResult ran = runCommand("sleep 3 | jalv -n " + fault + " " + shellQuoted(uri));
    EXPECT_EQ(ran.status, 0) << ran.output;
    // The fault's report, then the summary at cleanup.
    const size_t reported = ran.output.find(fault == "crash" ? "stopped answering" : "gave up");
    ASSERT_NE(reported, std::string::npos) << ran.output;
    const size_t summary = ran.output.find(" missed waits, ");
    ASSERT_NE(summary, std::string::npos) << ran.output;
    EXPECT_LT(reported, summary) << ran.output;
    const size_t numberAt = ran.output.find_last_not_of("0123456789", summary - 1) + 1;
    EXPECT_LE(std::stoul(ran.output.substr(numberAt, summary - numberAt)), 1u) << ran.output;
  }
  std::string left;
  EXPECT_TRUE(noChildrenLeft(&left)) << left;
}

// A host killed outright runs no cleanup: its server notices the end of the pipe only the host
// held and exits by itself (it is handed to this process, the subreaper, which reaps it here).
TEST_F(Lv2Bridge, ServerExitsWhenItsHostIsKilled) {
  const std::string uri = bundle(BIQUAD_CASCADE_LIBRARY, "orphaned");
  // Half a minute of input at one frame per call: lv2apply is still running when it is killed.
  writeWav(path("long.wav"), testSignal(kRate * 30, kRate), kRate);
  std::string words[] = {"lv2apply", "-i", path("long.wav"), "-o", path("out.wav"), uri};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t host = -1;
  ASSERT_EQ(posix_spawnp(&host, "lv2apply", nullptr, nullptr, argv.data(), environ), 0);
  // Wait until the server is up: it is the host's only child.
  bool serving = false;
  for (int k = 0; k < 100 && !serving; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream children("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) +
                           "/children");
    pid_t child = 0;
    serving = static_cast<bool>(children >> child);
  }
  ASSERT_TRUE(serving) << "no server process appeared";
  // The server holds the region and the pipe as 3 and 4 and nothing else of its host's but its
  // standard error: a copy of the pipe's write end in it would keep the pipe open after the
  // host died. Above 4 it may hold only its own relay of the module's standard error: the read
  // end of the pipe that is its fd 2, and the host's standard error the relay writes to.
  std::ifstream children("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) +
                         "/children");
  pid_t server = 0;
  children >> server;
  const std::string serverFds = "/proc/" + std::to_string(server) + "/fd/";
  struct stat relay, hostError;
  ASSERT_EQ(stat((serverFds + "2").c_str(), &relay), 0);
  ASSERT_EQ(stat(("/proc/" + std::to_string(host) + "/fd/2").c_str(), &hostError), 0);
  DIR* fds = opendir(serverFds.c_str());
  ASSERT_NE(fds, nullptr);
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) <= 4) continue;
    struct stat held;
    if (stat((serverFds + entry->d_name).c_str(), &held) != 0) continue;
    const bool ownRelay = held.st_dev == relay.st_dev && held.st_ino == relay.st_ino;
    const bool stderrCopy = held.st_dev == hostError.st_dev && held.st_ino == hostError.st_ino;
    EXPECT_TRUE(ownRelay || stderrCopy)
        << "the server holds its host's descriptor " << entry->d_name;
  }
  closedir(fds);
  kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);

  // The orphaned server exits on its own, with status 0, within its host check interval.
  server = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server = waitpid(-1, &status, WNOHANG);
  }
  ASSERT_GT(server, 0) << "the server did not exit after its host was killed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::string left;
  EXPECT_TRUE(noChildrenLeft(&left)) << left;
}

// --- the region's layout ---------------------------------------------------------------------

// The region's size and every offset as the 32-bit server and the 64-bit plug-in see them.
TEST(Lv2BridgeRegion, LayoutAgreesBetweenThe32And64BitBuilds) {
  const CommandResult narrow = runCommand(shellQuoted(REGION_DUMP32));
  const CommandResult wide = runCommand(shellQuoted(REGION_DUMP64));
  ASSERT_EQ(narrow.status, 0) << narrow.output;
  ASSERT_EQ(wide.status, 0) << wide.output;
  EXPECT_NE(narrow.output.find("size "), std::string::npos);
  EXPECT_NE(narrow.output.find("audio 640 "), std::string::npos) << narrow.output;
  EXPECT_EQ(narrow.output, wide.output);
  const CommandResult file =
      runCommand("file -L " + shellQuoted(REGION_DUMP32) + " " + shellQuoted(REGION_DUMP64));
  if (file.status == 0) {
    EXPECT_NE(file.output.find("32-bit"), std::string::npos) << file.output;
    EXPECT_NE(file.output.find("64-bit"), std::string::npos) << file.output;
  }
}

}  // namespace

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

#include "host_instance.h"
#include "lv2/lv2_test_support.h"
#include "module_library.h"
#include "shell_quoting.h"
#include "wav_test_files.h"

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

class Lv2InfoPorts : public Lv2Bridge, public ::testing::WithParamInterface<const char*> {};

// Every port as described: the ports are worked out here from the pin descriptions read
// through the stand-in host, and compared with what lv2info reads from the bundle.
TEST_P(Lv2InfoPorts, ListEveryPortWithTypeDefaultRangeAndScalePoints) {
  const std::string uri = bundle(GetParam(), "info");
  const CommandResult info = runCommand("lv2info " + shellQuoted(uri));
  ASSERT_EQ(info.status, 0) << info.output;
  const std::vector<InfoPort> ports = parseLv2Info(info.output);

  std::string error;
  auto library = host::ModuleLibrary::load(GetParam(), &error);
  ASSERT_TRUE(library) << error;
  auto instance = host::HostInstance::create(*library, host::InstanceOptions{}, &error);
  ASSERT_TRUE(instance) << error;

  size_t index = 0;
  bool mainInput = true;
  std::set<std::string> symbols;
  auto next = [&]() -> const InfoPort& {
    EXPECT_LT(index, ports.size());
    static const InfoPort none;
    const InfoPort& port = index < ports.size() ? ports[index] : none;
    ++index;
    EXPECT_TRUE(validSymbol(port.symbol)) << port.symbol;
    EXPECT_TRUE(symbols.insert(port.symbol).second) << "duplicate symbol " << port.symbol;
    return port;
  };
  for (int32_t n = 0; n < instance->pinCount(); ++n) {
    const host::PinDescription& pin = *instance->pinDescription(n);
    SCOPED_TRACE("pin " + std::to_string(n) + " \"" + pin.name + "\"");
    const bool audio = pin.datatype == PinDatatype::Audio;
    if (audio && pin.direction == PinDirection::Out) {
      const InfoPort& port = next();
      EXPECT_EQ(port.types, (std::set<std::string>{"AudioPort", "OutputPort"}));
      EXPECT_EQ(port.name, pin.name);
    } else if (audio && mainInput) {
      mainInput = false;
      const InfoPort& port = next();
      EXPECT_EQ(port.types, (std::set<std::string>{"AudioPort", "InputPort"}));
      EXPECT_EQ(port.name, pin.name);
    } else if (audio) {
      const InfoPort& cv = next();
      EXPECT_EQ(cv.types, (std::set<std::string>{"CVPort", "InputPort"}));
      EXPECT_EQ(cv.properties, (std::set<std::string>{"connectionOptional"}));
      const InfoPort& control = next();
      EXPECT_EQ(control.types, (std::set<std::string>{"ControlPort", "InputPort"}));
      EXPECT_EQ(control.name, pin.name);
      expectNear(control, "Default", pin.defaultValue());
      double lowest, highest;
      if (pin.numericRange(&lowest, &highest)) {
        expectNear(control, "Minimum", lowest);
        expectNear(control, "Maximum", highest);
      }
    } else if (pin.datatype == PinDatatype::List) {
      const InfoPort& port = next();
      EXPECT_EQ(port.types, (std::set<std::string>{"ControlPort", "InputPort"}));
      EXPECT_EQ(port.properties, (std::set<std::string>{"integer", "enumeration"}));
      EXPECT_EQ(port.name, pin.name);
      const std::vector<std::string> items = pin.listItems();
      std::map<int, std::string> expected;
      for (size_t k = 0; k < items.size(); ++k) expected[static_cast<int>(k)] = items[k];
      EXPECT_EQ(port.scalePoints, expected);
      expectNear(port, "Default", pin.defaultValue());
      expectNear(port, "Minimum", 0.0);
      expectNear(port, "Maximum", static_cast<double>(items.size() - 1));
    }
  }
  EXPECT_EQ(index, ports.size()) << "lv2info lists ports no pin accounts for";
}

INSTANTIATE_TEST_SUITE_P(BothLibraries, Lv2InfoPorts,
                         ::testing::Values(BIQUAD_CASCADE_LIBRARY, STEP_QUANTIZER_LIBRARY));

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
    ::testing::Values(RenderCase{"CascadeDefaults", BIQUAD_CASCADE_LIBRARY, {}, {}},
                      RenderCase{"CascadeHighPassOneStage",
                                 BIQUAD_CASCADE_LIBRARY,
                                 {{"filter_type", "1"},
                                  {"filter_stages", "0"},
                                  {"freq_hz_pitch_v", "500"},
                                  {"q_res_v", "0.5"}},
                                 {"Filter Type=HP", "Filter Stages=1", "Freq(Hz) | Pitch(v)=500",
                                  "Q | Res(v)=0.5"}},
                      RenderCase{"CascadeBandPassEightStagesCompensated",
                                 BIQUAD_CASCADE_LIBRARY,
                                 {{"filter_type", "3"},
                                  {"filter_stages", "7"},
                                  {"gain_compensation", "1"},
                                  {"freq_hz_pitch_v", "2000"},
                                  {"q_res_v", "4"}},
                                 {"Filter Type=BP2", "Filter Stages=8", "Gain Compensation=On",
                                  "Freq(Hz) | Pitch(v)=2000", "Q | Res(v)=4"}},
                      RenderCase{"CascadeNotchPitchResonance",
                                 BIQUAD_CASCADE_LIBRARY,
                                 {{"filter_type", "4"},
                                  {"filter_stages", "3"},
                                  {"input_mode", "1"},
                                  {"freq_hz_pitch_v", "6"},
                                  {"q_res_v", "5"}},
                                 {"Filter Type=Notch", "Filter Stages=4", "Input Mode=Pitch/Res",
                                  "Freq(Hz) | Pitch(v)=6", "Q | Res(v)=5"}},
                      RenderCase{"CascadeBandPassHzRes",
                                 BIQUAD_CASCADE_LIBRARY,
                                 {{"filter_type", "2"},
                                  {"filter_stages", "1"},
                                  {"input_mode", "2"},
                                  {"freq_hz_pitch_v", "750"},
                                  {"q_res_v", "2.5"}},
                                 {"Filter Type=BP1", "Filter Stages=2", "Input Mode=Hz/Res",
                                  "Freq(Hz) | Pitch(v)=750", "Q | Res(v)=2.5"}},
                      RenderCase{"CascadeLowPassPitchQ",
                                 BIQUAD_CASCADE_LIBRARY,
                                 {{"filter_stages", "5"},
                                  {"input_mode", "3"},
                                  {"freq_hz_pitch_v", "4.5"},
                                  {"q_res_v", "0.75"}},
                                 {"Filter Stages=6", "Input Mode=Pitch/Q",
                                  "Freq(Hz) | Pitch(v)=4.5", "Q | Res(v)=0.75"}},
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

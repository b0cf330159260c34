// The native LV2 plug-ins (lv2/native) against the i386 modules: for the same settings and input
// the native plug-in, `modhost render` and the bridged bundle give the same samples, bit for bit.
// Static controls go through lv2apply (one frame per call); block-rate processing, CV-driven
// controls, silence and sleep through block_apply, a small host of ours that runs a plug-in in
// blocks of a chosen length and feeds CV ports from files, with render at the same block size.
// The bundles themselves: lv2_validate, lv2info (presets, real-time capability) and jalv on a
// dummy JACK server at four period sizes, presets loaded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "host/volts.h"
#include "tests/lv2/lv2_test_support.h"
#include "tests/support/shell_quoting.h"
#include "tests/support/wav_test_files.h"

namespace {

// Every URI that nativeBundle reads from modhost's output must begin with this prefix. The `:cv`
// form and the preset URIs are built by appending to such a URI.
constexpr const char* kNativePrefix = "urn:modular-modules:lv2:";

// Reads the whole file as text. A file that cannot be opened gives an empty string, so portIndex
// and the preset test then find nothing, rather than throwing.
std::string fileText(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Reads headerless 32-bit floats in host byte order. Trailing bytes that do not make up a whole
// float are dropped: 10 bytes give 2 samples. memcpy avoids reading the string's storage through a
// float pointer.
std::vector<float> readRaw(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Writes the layout readRaw reads: the bare floats in host byte order, with no header and no
// sample rate. The rate travels separately as the --rate option of block_apply.
void writeRaw(const std::string& path, const std::vector<float>& samples) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// How many samples differ in their bits, and where the first does.
std::string differences(const std::vector<float>& got, const std::vector<float>& want) {
  // A length mismatch is reported before any sample is compared, so a short output never reads
  // past the end of the shorter vector.
  if (got.size() != want.size()) {
    return std::to_string(got.size()) + " samples, not " + std::to_string(want.size());
  }
  // count is the number of differing samples; first is the index of the first of them.
  size_t count = 0, first = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    // Samples are compared bit for bit, not with ==. A NaN matches a NaN with the same bits, and
    // -0.0 differs from +0.0. The post-increment `count++ == 0` is true only on the first
    // mismatch, so first records the earliest differing frame. For example, mismatches at frames 5
    // and 9 give count 2 and first 5.
    if (std::memcmp(&got[k], &want[k], sizeof(float)) != 0 && count++ == 0) first = k;
  }
  // An empty result means identical. The tests compare the result with "" so that any report
  // appears in the failure message.
  if (count == 0) return std::string();
  return std::to_string(count) + " samples differ, the first at frame " + std::to_string(first) +
         ": " + std::to_string(got[first]) + " vs " + std::to_string(want[first]);
}

// The largest magnitude, taken in double. std::max(highest, NaN) keeps highest, because no
// comparison with NaN is true, so NaN samples never raise the peak. An empty vector gives 0.
double peak(const std::vector<float>& samples) {
  double highest = 0.0;
  for (const float sample : samples) highest = std::max(highest, std::fabs(double{sample}));
  return highest;
}

// A plug-in's port index for a symbol, read from the bundle's plugin.ttl.
int portIndex(const std::string& bundleDir, const std::string& uri, const std::string& symbol) {
  // A text search of plugin.ttl, not a Turtle parse. It relies on the layout modhost writes: one
  // subject block per plug-in and one `lv2:index` before each `lv2:symbol`.
  const std::string text = fileText(bundleDir + "/plugin.ttl");
  // The plug-in's block must begin with its `<uri>` alone on a line. A URI that appears only
  // inside other statements is not matched.
  const size_t start = text.find("\n<" + uri + ">\n");
  if (start == std::string::npos) return -1;
  // The block ends where the next line starts with `<`, that is, at the next subject. Searching
  // from start + 2 skips the block's own opening "\n<".
  const size_t end = text.find("\n<", start + 2);
  // When there is no later subject, npos as the length makes substr take the rest of the file.
  const std::string plugin = text.substr(start, end == std::string::npos ? end : end - start);
  const size_t named = plugin.find("lv2:symbol \"" + symbol + "\"");
  // The index is the nearest `lv2:index ` before the symbol, searching backwards. This only holds
  // if each port lists its index ahead of its symbol.
  const size_t index = named == std::string::npos ? named : plugin.rfind("lv2:index ", named);
  // Adding 10 skips the ten characters of "lv2:index ". atoi reads the digits after it. A symbol
  // absent from this plug-in's block gives -1, which the callers check with EXPECT_GE.
  return index == std::string::npos ? -1 : std::atoi(plugin.c_str() + index + 10);
}

// The number after the first `key` in `text` from `from` on, within `limit` characters; NaN when
// there is none.
double numberAfter(const std::string& text, const std::string& key, size_t from, size_t limit) {
  // The key must start within limit characters of from. With from 100 and limit 80, a key found at
  // 181 gives NaN.
  const size_t at = text.find(key, from);
  if (at == std::string::npos || at > from + limit) return std::nan("");
  // strtod starts right after the key. Text that is not a number there gives 0, not NaN, so only a
  // missing key is reported as NaN.
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// Fixture shared by all the tests below. It adds native bundles and modhost renders to what
// Lv2Bridge provides (path, bundleDir, bundle, input, runCommand).
class NativeLv2 : public Lv2Bridge {
 protected:
  // Writes the native bundle of `library` and returns the URI of its plug-in without CV.
  std::string nativeBundle(const std::string& library, const std::string& name) {
    // modhost writes the bundle into bundleDir(name) and prints the plug-in URI first. Calling
    // again with the same name writes into the same directory.
    const CommandResult made =
        runCommand(shellQuoted(MODHOST_BINARY) + " lv2 --native " + shellQuoted(library) +
                   " --out " + shellQuoted(bundleDir(name)));
    EXPECT_EQ(made.status, 0) << made.output;
    const std::string uri = made.output.substr(0, made.output.find_first_of(" \n"));
    // rfind with position 0 can only match at the start, so `== 0` tests that the URI begins with
    // kNativePrefix.
    EXPECT_EQ(uri.rfind(kNativePrefix, 0), 0u) << made.output;
    return uri;
  }

  // modhost render over `input` with the pins set, at `block` samples per call.
  std::vector<float> render(const std::string& library, const std::string& input, int block,
                            const std::vector<std::string>& pins) {
    // Each call overwrites render.wav in the test directory. The samples are read back at once, so
    // consecutive renders in one test do not clash.
    std::string command = shellQuoted(MODHOST_BINARY) + " render " + shellQuoted(library) +
                          " -q -b " + std::to_string(block) + " -i " + shellQuoted(input) + " -o " +
                          shellQuoted(path("render.wav"));
    // Each pin is a "Name=value" string, with the module's parameter names as render expects them.
    // Quoting keeps names such as "Freq(Hz) | Pitch(v)" intact in the shell.
    for (const std::string& pin : pins) command += " --set " + shellQuoted(pin);
    const CommandResult rendered = runCommand(command);
    EXPECT_EQ(rendered.status, 0) << rendered.output;
    // The WAV's samples are returned whatever render's status was. A failed render shows up
    // through the EXPECT above and through the size assertions in the tests.
    return readWav(path("render.wav")).samples;
  }
};

// --- static controls through lv2apply --------------------------------------------------------

struct StaticCase {
  // Becomes the gtest case name, so it must be unique and a valid identifier.
  const char* name;
  // Compared by pointer with kCascade and kQuantizer, so cases must use those constants
  // themselves.
  const char* library;
  std::vector<std::pair<std::string, std::string>> controls;  // lv2apply -c SYMBOL VALUE
  std::vector<std::string> pins;                              // modhost render --set
};

// Lets gtest print a case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const StaticCase& c) { return out << c.name; }

class NativeStaticControls : public NativeLv2, public ::testing::WithParamInterface<StaticCase> {};

// lv2apply runs one frame per call: modhost render at blocks of one sample is the same cut. The
// bridged bundle under the same lv2apply makes the third.
TEST_P(NativeStaticControls, NativeEqualsRenderEqualsBridged) {
  const StaticCase& c = GetParam();
  // The bundle directories are named "native" and "bridged" and reused by every case. Each case
  // writes them again before applying.
  const std::string native = nativeBundle(c.library, "native");
  const std::string bridged = bundle(c.library, "bridged");
  // Control symbols and values are added unquoted. They are plain identifiers and numbers in every
  // case below.
  auto apply = [&](const std::string& uri, const std::string& out) {
    std::string command = "lv2apply -i " + shellQuoted(input()) + " -o " + shellQuoted(path(out));
    for (const auto& control : c.controls) command += " -c " + control.first + " " + control.second;
    const CommandResult applied = runCommand(command + " " + shellQuoted(uri));
    EXPECT_EQ(applied.status, 0) << applied.output;
    return readWav(path(out)).samples;
  };
  const std::vector<float> fromNative = apply(native, "native.wav");
  const std::vector<float> fromBridge = apply(bridged, "bridged.wav");
  // Both lv2apply outputs are checked against this one render, so the native and bridged forms are
  // compared only through it.
  const std::vector<float> reference = render(c.library, input(), 1024, c.pins);
  // A fatal assertion: if render produced the wrong length, the comparisons below would only
  // report a size mismatch.
  ASSERT_EQ(reference.size(), kFrames);
  EXPECT_EQ(differences(fromNative, reference), "") << "native vs modhost render";
  EXPECT_EQ(differences(fromBridge, reference), "") << "bridged vs modhost render";
  // Two silent outputs would be equal bit for bit and prove nothing. A peak above 1e-3 shows the
  // signal got through the filter or quantizer.
  EXPECT_GT(peak(reference), 1e-3) << "the reference is silent: the case shows nothing";
}

// Library paths come from build definitions. The block and automation tests also compare
// `c.library` against these pointers to pick port symbols and binary names.
const char* const kCascade = BIQUAD_CASCADE_LIBRARY;
const char* const kQuantizer = STEP_QUANTIZER_LIBRARY;

// The name generator returns each case's name field, so the test names are the strings in the
// cases.
INSTANTIATE_TEST_SUITE_P(
    EveryTypeModeAndStageCount, NativeStaticControls,
    ::testing::Values(
        StaticCase{
            "LowPassOneStage",
            kCascade,
            {{"filter_type", "0"}, {"filter_stages", "1"}, {"cutoff", "300"}, {"q", "0.5"}},
            {"Filter Type=LP", "Filter Stages=1", "Freq(Hz) | Pitch(v)=300", "Q | Res(v)=0.5"}},
        StaticCase{"HighPassTwoStagesCompensated",
                   kCascade,
                   {{"filter_type", "1"},
                    {"filter_stages", "2"},
                    {"gain_compensation", "1"},
                    {"cutoff", "2500"},
                    {"q", "3"}},
                   {"Filter Type=HP", "Filter Stages=2", "Gain Compensation=On",
                    "Freq(Hz) | Pitch(v)=2500", "Q | Res(v)=3"}},
        StaticCase{"BandPass1ThreeStagesHzRes",
                   kCascade,
                   {{"filter_type", "2"},
                    {"filter_stages", "3"},
                    {"input_mode", "2"},
                    {"cutoff", "900"},
                    {"resonance", "7.5"}},
                   {"Filter Type=BP1", "Filter Stages=3", "Input Mode=Hz/Res",
                    "Freq(Hz) | Pitch(v)=900", "Q | Res(v)=7.5"}},
        StaticCase{"BandPass2FiveStagesPitchResCompensated",
                   kCascade,
                   {{"filter_type", "3"},
                    {"filter_stages", "5"},
                    {"gain_compensation", "1"},
                    {"input_mode", "1"},
                    {"pitch", "5.5"},
                    {"resonance", "4"}},
                   {"Filter Type=BP2", "Filter Stages=5", "Gain Compensation=On",
                    "Input Mode=Pitch/Res", "Freq(Hz) | Pitch(v)=5.5", "Q | Res(v)=4"}},
        StaticCase{"NotchEightStagesPitchQ",
                   kCascade,
                   {{"filter_type", "4"},
                    {"filter_stages", "8"},
                    {"input_mode", "3"},
                    {"pitch", "7"},
                    {"q", "1.25"}},
                   {"Filter Type=Notch", "Filter Stages=8", "Input Mode=Pitch/Q",
                    "Freq(Hz) | Pitch(v)=7", "Q | Res(v)=1.25"}},
        StaticCase{
            "LowPassSevenStagesCompensatedHighQ",
            kCascade,
            {{"filter_stages", "7"}, {"gain_compensation", "1"}, {"cutoff", "4000"}, {"q", "20"}},
            {"Filter Stages=7", "Gain Compensation=On", "Freq(Hz) | Pitch(v)=4000",
             "Q | Res(v)=20"}},
        StaticCase{"QuantizerPerSampleStep",
                   kQuantizer,
                   {{"resolution", "0"}, {"step_size", "0.375"}},
                   {"Resolution=Samplerate", "Step Size=0.375"}}),
    [](const ::testing::TestParamInfo<StaticCase>& info) { return std::string(info.param.name); });

// --- blocks, CV and silence through block_apply ----------------------------------------------

struct BlockCase {
  const char* name;
  const char* library;
  // When true, the URI gets ":cv" appended, selecting the plug-in form with CV ports.
  bool cvForm;
  // The frame count per run call in block_apply, and the -b block size given to render, so both
  // cut the stream the same way.
  int block;
  // Each knob is set with --value at its port index, found by symbol in the bundle's plugin.ttl.
  std::vector<std::pair<std::string, float>> knobs;  // port symbol, value
  const char* cvSymbol;                              // null: no CV
  const char* cvKnob;                                // the knob the mode adds the CV to
  const char* cvPin;                                 // the pin the CV drives, for render
  float cvOffset, cvSwing;                           // CV in module samples: offset + swing * sine
  std::vector<std::string> pins;                     // render --set, the CV-driven pin left out
  // Half-open range of input frames set to zero. Equal values, as in most cases, zero nothing.
  size_t silentFrom, silentTo;                       // a stretch of silent input (none: equal)
};

std::ostream& operator<<(std::ostream& out, const BlockCase& c) { return out << c.name; }

class NativeBlocks : public NativeLv2, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(NativeBlocks, NativeEqualsRenderEqualsBridged) {
  const BlockCase& c = GetParam();
  std::vector<float> signal = testSignal(kFrames, kRate);
  // For CascadeSilenceAndWake, frames 3000 to 6999 become zero: 4000 frames, about 15.6 blocks of
  // 256.
  for (size_t k = c.silentFrom; k < c.silentTo; ++k) signal[k] = 0.0f;
  // The same signal is written twice: raw floats for block_apply and a WAV for render.
  writeRaw(path("in.raw"), signal);
  writeWav(path("in-block.wav"), signal, kRate);

  std::vector<std::string> pins = c.pins;
  std::vector<std::string> cvArgument;
  std::vector<float> cv(kFrames);
  if (c.cvSymbol != nullptr) {
    // The pin streams knob + CV (in volts) in every block, since the CV is nowhere zero.
    float knob = 0.0f;
    // The knob whose value the CV is added to. If it is not among the knobs, 0 is used.
    for (const auto& set : c.knobs) {
      if (set.first == c.cvKnob) knob = set.second;
    }
    std::vector<float> pinStream(kFrames);
    for (size_t k = 0; k < kFrames; ++k) {
      // A 3 Hz sine in module units: offset + swing · sin(2π·3·k/rate). For CascadeCutoffCvHz (30,
      // 20) the CV runs from 10 to 50. For QuantizerBlockRate1024StepCv (0.02, 0.015) it runs from
      // 0.005 to 0.035. In each case it is never zero.
      cv[k] = c.cvOffset + c.cvSwing * static_cast<float>(std::sin(k * 2.0 * M_PI * 3.0 / kRate));
      // Render has no separate CV input, so its pin receives knob + CV converted to volts, turned
      // back into a sample with host::sampleFromVolts. The native and bridged plug-ins receive
      // knob and CV on separate ports.
      pinStream[k] = host::sampleFromVolts(knob + host::kVoltsPerSample * cv[k]);
    }
    writeRaw(path("cv.raw"), cv);
    writeWav(path("pin.wav"), pinStream, kRate);
    // The CV-driven pin is left out of the case's pins and added here as a file stream, so render
    // sees only one setting for it.
    pins.push_back(std::string(c.cvPin) + "=file:" + path("pin.wav"));
  }
  // Rendered at the case's block size, because block-rate modes and CV sampling depend on where
  // blocks are cut.
  const std::vector<float> reference = render(c.library, path("in-block.wav"), c.block, pins);

  auto run = [&](const std::string& binary, const std::string& dir, const std::string& uri,
                 const std::string& out) {
    std::string command = shellQuoted(BLOCK_APPLY) + " " + shellQuoted(binary) + " " +
                          shellQuoted(dir) + " " + shellQuoted(uri) + " --rate " +
                          std::to_string(kRate) + " --block " + std::to_string(c.block) +
                          " --frames " + std::to_string(kFrames);
    // The two libraries name their audio ports differently: "input"/"output" for the cascade,
    // "signal_in"/"signal_out" for the quantizer.
    const int input = portIndex(dir, uri, c.library == kCascade ? "input" : "signal_in");
    const int output = portIndex(dir, uri, c.library == kCascade ? "output" : "signal_out");
    // EXPECT, not ASSERT, so the command still runs with -1 and the mismatch report appears beside
    // the missing-port failure.
    EXPECT_GE(input, 0);
    EXPECT_GE(output, 0);
    command += " --in " + std::to_string(input) + "=" + shellQuoted(path("in.raw"));
    for (const auto& set : c.knobs) {
      const int port = portIndex(dir, uri, set.first);
      EXPECT_GE(port, 0) << set.first;
      char value[32];
      // %.9g gives enough significant digits to carry any float exactly, so 0.375 or 0.015 reaches
      // the port unchanged.
      std::snprintf(value, sizeof value, "%.9g", set.second);
      command += " --value " + std::to_string(port) + "=" + value;
    }
    if (c.cvSymbol != nullptr) {
      const int port = portIndex(dir, uri, c.cvSymbol);
      EXPECT_GE(port, 0) << c.cvSymbol;
      // The CV file holds module units, not volts; it is the raw cv vector written earlier.
      command += " --in " + std::to_string(port) + "=" + shellQuoted(path("cv.raw"));
    }
    command += " --out " + std::to_string(output) + "=" + shellQuoted(path(out));
    const CommandResult ran = runCommand(command);
    EXPECT_EQ(ran.status, 0) << ran.output;
    return readRaw(path(out));
  };
  // The ":cv" form exists for both native and bridged bundles, so the same suffix is applied to
  // both URIs.
  const std::string suffix = c.cvForm ? ":cv" : "";
  const std::string native = nativeBundle(c.library, "native") + suffix;
  const std::string bridged = bundle(c.library, "bridged") + suffix;
  // The native bundles hold a library-specific binary. Bridged bundles always load
  // modhost_lv2_bridge.so.
  const std::string nativeBinary = c.library == kCascade ? "cascadix2_lv2.so" : "quantizer_lv2.so";
  const std::vector<float> fromNative =
      run(bundleDir("native") + "/" + nativeBinary, bundleDir("native"), native, "native.raw");
  const std::vector<float> fromBridge = run(bundleDir("bridged") + "/modhost_lv2_bridge.so",
                                            bundleDir("bridged"), bridged, "bridged.raw");
  // The reference length is checked once. The two comparisons then report any length or bit
  // differences in the plug-in outputs.
  ASSERT_EQ(reference.size(), kFrames);
  EXPECT_EQ(differences(fromNative, reference), "") << "native vs modhost render";
  EXPECT_EQ(differences(fromBridge, reference), "") << "bridged vs modhost render";
  EXPECT_GT(peak(reference), 1e-3) << "the reference is silent: the case shows nothing";
}

INSTANTIATE_TEST_SUITE_P(
    CvBlockRateAndSleep, NativeBlocks,
    ::testing::Values(
        // The step read once per call: the cut of the stream matters, at 64 and 1024 frames.
        BlockCase{"QuantizerBlockRate64",
                  kQuantizer,
                  false,
                  64,
                  {{"resolution", 1}, {"step_size", 0.25f}},
                  nullptr,
                  nullptr,
                  nullptr,
                  0,
                  0,
                  {"Resolution=Block Rate", "Step Size=0.25"},
                  0,
                  0},
        BlockCase{"QuantizerBlockRate1024StepCv",
                  kQuantizer,
                  true,
                  1024,
                  {{"resolution", 1}, {"step_size", 0.5f}},
                  "step_size_cv",
                  "step_size",
                  "Step Size",
                  0.02f,
                  0.015f,
                  {"Resolution=Block Rate"},
                  0,
                  0},
        BlockCase{"QuantizerPerSampleStepCv",
                  kQuantizer,
                  true,
                  256,
                  {{"resolution", 0}, {"step_size", 0.125f}},
                  "step_size_cv",
                  "step_size",
                  "Step Size",
                  0.03f,
                  0.02f,
                  {"Resolution=Samplerate"},
                  0,
                  0},
        // Audio-rate cutoff from CV in the Hz mode; Q from CV in a resonance mode.
        BlockCase{"CascadeCutoffCvHz",
                  kCascade,
                  true,
                  128,
                  {{"filter_type", 0}, {"filter_stages", 4}, {"cutoff", 800.0f}, {"q", 2.0f}},
                  "cutoff_cv",
                  "cutoff",
                  "Freq(Hz) | Pitch(v)",
                  30.0f,
                  20.0f,
                  {"Filter Type=LP", "Filter Stages=4", "Q | Res(v)=2"},
                  0,
                  0},
        BlockCase{"CascadeResonanceCvPitchRes",
                  kCascade,
                  true,
                  1024,
                  {{"filter_type", 3},
                   {"filter_stages", 2},
                   {"input_mode", 1},
                   {"pitch", 6.0f},
                   {"resonance", 3.0f},
                   {"gain_compensation", 1}},
                  "q_cv",
                  "resonance",
                  "Q | Res(v)",
                  0.2f,
                  0.1f,
                  {"Filter Type=BP2", "Filter Stages=2", "Input Mode=Pitch/Res",
                   "Freq(Hz) | Pitch(v)=6", "Gain Compensation=On"},
                  0,
                  0},
        // Silence longer than twice the block: the filter watches its input and wakes again.
        BlockCase{
            "CascadeSilenceAndWake",
            kCascade,
            false,
            256,
            {{"filter_type", 1}, {"filter_stages", 3}, {"cutoff", 400.0f}, {"q", 0.75f}},
            nullptr,
            nullptr,
            nullptr,
            0,
            0,
            {"Filter Type=HP", "Filter Stages=3", "Freq(Hz) | Pitch(v)=400", "Q | Res(v)=0.75"},
            3000,
            7000},
        BlockCase{
            "CascadeStaticSmallBlocks",
            kCascade,
            false,
            32,
            {{"filter_type", 2}, {"filter_stages", 6}, {"cutoff", 3000.0f}, {"q", 5.0f}},
            nullptr,
            nullptr,
            nullptr,
            0,
            0,
            {"Filter Type=BP1", "Filter Stages=6", "Freq(Hz) | Pitch(v)=3000", "Q | Res(v)=5"},
            0,
            0}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// --- automation: the native form against the bridged one ------------------------------------

// Knobs and lists moved between calls, a deactivate and activate, a NaN in the input: render
// cannot move a list mid-run, so the reference is the bridged bundle, where the i386 module
// itself gets the same values and status events from the same port rule.
struct AutomationCase {
  const char* name;
  const char* library;
  int block;
  std::vector<std::pair<std::string, float>> knobs;
  // Each change is applied from the given frame through --set-at. A frame that is a multiple of
  // the block falls at the start of a run call.
  std::vector<std::tuple<int, std::string, float>> changes;  // frame, symbol, value
  // A positive frame passes --cycle-at to block_apply, which the comment above the struct
  // describes as a deactivate and activate.
  int cycleAt;                                               // 0: none
  // One input frame replaced by a quiet NaN. Because differences compares bits, the outputs must
  // match even where NaN propagates.
  int nanAt;                                                 // -1: none
};

std::ostream& operator<<(std::ostream& out, const AutomationCase& c) { return out << c.name; }

class NativeAutomation : public NativeLv2, public ::testing::WithParamInterface<AutomationCase> {};

TEST_P(NativeAutomation, NativeEqualsBridged) {
  const AutomationCase& c = GetParam();
  std::vector<float> signal = testSignal(kFrames, kRate);
  // In CascadeCycledAndFedNaN, frame 3001 is the second frame of block 15 at 200 frames per block,
  // since 15 × 200 = 3000.
  if (c.nanAt >= 0) signal[static_cast<size_t>(c.nanAt)] = std::nanf("");
  writeRaw(path("in.raw"), signal);
  auto run = [&](const std::string& binary, const std::string& dir, const std::string& uri,
                 const std::string& out) {
    const bool cascade = c.library == kCascade;
    // Unlike NativeBlocks, no CV port and no render reference are involved. Both forms read the
    // same in.raw and write their own out file.
    std::string command = shellQuoted(BLOCK_APPLY) + " " + shellQuoted(binary) + " " +
                          shellQuoted(dir) + " " + shellQuoted(uri) + " --rate " +
                          std::to_string(kRate) + " --block " + std::to_string(c.block) +
                          " --frames " + std::to_string(kFrames) + " --in " +
                          std::to_string(portIndex(dir, uri, cascade ? "input" : "signal_in")) +
                          "=" + shellQuoted(path("in.raw")) + " --out " +
                          std::to_string(portIndex(dir, uri, cascade ? "output" : "signal_out")) +
                          "=" + shellQuoted(path(out));
    if (c.cycleAt > 0) command += " --cycle-at " + std::to_string(c.cycleAt);
    // Looks up a symbol's index and records a failure for a missing port, while still returning
    // "-1" for the command.
    auto port = [&](const std::string& symbol) {
      const int index = portIndex(dir, uri, symbol);
      EXPECT_GE(index, 0) << symbol;
      return std::to_string(index);
    };
    // Same %.9g formatting as in NativeBlocks, so knob values such as 0.125 pass unchanged.
    auto number = [](float value) {
      char text[32];
      std::snprintf(text, sizeof text, "%.9g", value);
      return std::string(text);
    };
    for (const auto& set : c.knobs) {
      command += " --value " + port(set.first) + "=" + number(set.second);
    }
    for (const auto& change : c.changes) {
      // Written as "frame:port=value". In CascadeCutoffEveryBlock, the changes at 640, 704, 768,
      // 832 and 896 fall on five consecutive 64-frame block starts. 4800 and 4864 set the same
      // cutoff twice.
      command += " --set-at " + std::to_string(std::get<0>(change)) + ":" +
                 port(std::get<1>(change)) + "=" + number(std::get<2>(change));
    }
    const CommandResult ran = runCommand(command);
    EXPECT_EQ(ran.status, 0) << ran.output;
    return readRaw(path(out));
  };
  // The native bundle is the reference-free side. Its output must equal the bridged one, which
  // runs the i386 module itself.
  const std::string native = nativeBundle(c.library, "native");
  const std::string bridged = bundle(c.library, "bridged");
  const std::string nativeBinary = c.library == kCascade ? "cascadix2_lv2.so" : "quantizer_lv2.so";
  const std::vector<float> fromNative =
      run(bundleDir("native") + "/" + nativeBinary, bundleDir("native"), native, "native.raw");
  const std::vector<float> fromBridge = run(bundleDir("bridged") + "/modhost_lv2_bridge.so",
                                            bundleDir("bridged"), bridged, "bridged.raw");
  // The bridged output is the reference here, so its length is asserted before comparing.
  ASSERT_EQ(fromBridge.size(), kFrames);
  EXPECT_EQ(differences(fromNative, fromBridge), "") << "native vs bridged";
  // Guards against both forms producing silence and matching trivially.
  EXPECT_GT(peak(fromBridge), 1e-3) << "the reference is silent: the case shows nothing";
}

INSTANTIATE_TEST_SUITE_P(
    KnobsListsCyclesAndNaN, NativeAutomation,
    ::testing::Values(
        AutomationCase{"CascadeEveryListMoves",
                       kCascade,
                       256,
                       {{"filter_type", 0},
                        {"filter_stages", 2},
                        {"cutoff", 500},
                        {"q", 2},
                        {"gain_compensation", 0},
                        {"input_mode", 0},
                        {"pitch", 5}},
                       {{2048, "filter_type", 3},
                        {4096, "filter_stages", 6},
                        {6144, "gain_compensation", 1},
                        {8192, "input_mode", 3},
                        {9984, "filter_type", 4}},
                       0,
                       -1},
        AutomationCase{"CascadeCutoffEveryBlock",
                       kCascade,
                       64,
                       {{"filter_type", 1}, {"filter_stages", 4}, {"cutoff", 300}, {"q", 4}},
                       {{640, "cutoff", 420},
                        {704, "cutoff", 610},
                        {768, "cutoff", 900},
                        {832, "cutoff", 1300},
                        {896, "q", 9},
                        {4800, "cutoff", 250},
                        {4864, "cutoff", 250}},
                       0,
                       -1},
        AutomationCase{"CascadeCycledAndFedNaN",
                       kCascade,
                       200,
                       {{"filter_type", 2}, {"filter_stages", 3}, {"cutoff", 1500}, {"q", 3}},
                       {},
                       6000,
                       3001},
        AutomationCase{
            "QuantizerResolutionAndStepMove",
            kQuantizer,
            128,
            {{"resolution", 0}, {"step_size", 0.5f}},
            {{3072, "resolution", 1}, {5120, "step_size", 0.125f}, {8192, "resolution", 0}},
            0,
            -1},
        AutomationCase{"QuantizerCycledAndFedNaN",
                       kQuantizer,
                       512,
                       {{"resolution", 1}, {"step_size", 0.25f}},
                       {},
                       4096,
                       7000}),
    [](const ::testing::TestParamInfo<AutomationCase>& info) {
      return std::string(info.param.name);
    });

// --- the bundles in LV2 tools ----------------------------------------------------------------

TEST_F(NativeLv2, BundlesPassLv2Validate) {
  // Both libraries write into the same "checked" directory, each validated right after it is
  // written.
  for (const char* library : {kCascade, kQuantizer}) {
    const std::string uri = nativeBundle(library, "checked");
    // The three Turtle files are passed explicitly, so presets.ttl is validated along with the
    // plug-in data.
    const CommandResult result =
        runCommand("lv2_validate " + shellQuoted(bundleDir("checked")) + "/manifest.ttl " +
                   shellQuoted(bundleDir("checked")) + "/plugin.ttl " +
                   shellQuoted(bundleDir("checked")) + "/presets.ttl");
    EXPECT_EQ(result.status, 0) << uri << "\n" << result.output;
    // Exit status alone is not enough: the output must state zero errors and contain no "warning"
    // text at all.
    EXPECT_NE(result.output.find("Found 0 errors"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("warning"), std::string::npos) << result.output;
  }
}

struct PresetCase {
  // The library whose native bundle is listed.
  const char* library;
  // Preset labels that must appear in lv2info's output, matched as substrings.
  std::vector<const char*> labels;
};

// lv2info lists each form's factory presets and says it is real-time capable; the bundle needs
// nothing of the i386 world.
TEST_F(NativeLv2, Lv2infoListsPresetsAndRealTimeCapability) {
  const PresetCase cases[] = {{kCascade,
                               {"Steep low-pass", "Resonant band-pass sweep", "Notch",
                                "Rumble high-pass", "Pitch-tracking low-pass (1 V/oct)"}},
                              {kQuantizer,
                               {"Coarse steps (1 V)", "Semitones (1/12 V)", "Fine steps (10 mV)",
                                "Block-rate crush (0.5 V)"}}};
  for (const PresetCase& c : cases) {
    const std::string uri =
        nativeBundle(c.library, std::string("info") + (c.library == kCascade ? "c" : "q"));
    // Both the plain and the ":cv" form must list every preset and report hardRTCapable.
    for (const std::string& form : {uri, uri + ":cv"}) {
      const CommandResult info = runCommand("lv2info " + shellQuoted(form));
      ASSERT_EQ(info.status, 0) << info.output;
      EXPECT_NE(info.output.find("hardRTCapable"), std::string::npos) << info.output;
      for (const char* label : c.labels) {
        EXPECT_NE(info.output.find(label), std::string::npos) << form << ": " << label;
      }
    }
  }
  for (const std::string name : {"infoc", "infoq"}) {
    const CommandResult listed = runCommand("ls " + shellQuoted(bundleDir(name)));
    // find equals rfind when ".so\n" occurs at most once in the listing, meaning a single shared
    // object in the bundle.
    EXPECT_EQ(listed.output.find(".so\n"), listed.output.rfind(".so\n")) << "one binary";
    // Neither the bridge server nor the bridge map may appear, so the bundle does not depend on
    // the i386 bridge.
    EXPECT_EQ(listed.output.find("modhost_lv2_server"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find("bridge.map"), std::string::npos) << listed.output;
  }
}

// Every preset sets only ports the plug-in has, to values inside their ranges: a preset naming a
// port the plug-in lost would load silently wrong.
TEST_F(NativeLv2, PresetsSetOnlyExistingPortsInsideTheirRanges) {
  for (const char* library : {kCascade, kQuantizer}) {
    const std::string uri = nativeBundle(library, "presets");
    const std::string plugins = fileText(bundleDir("presets") + "/plugin.ttl");
    const std::string presets = fileText(bundleDir("presets") + "/presets.ttl");
    // Counts preset port entries checked across one library's presets.ttl.
    size_t checked = 0;
    const std::string symbolKey = "lv2:symbol \"";
    for (size_t at = presets.find(symbolKey); at != std::string::npos;
         at = presets.find(symbolKey, at + 1)) {
      const size_t start = at + symbolKey.size();
      const std::string symbol = presets.substr(start, presets.find('"', start) - start);
      const double set = numberAfter(presets, "pset:value ", start, 80);
      // The first port in plugin.ttl with this symbol. The range is read from that port's block.
      const size_t port = plugins.find(symbolKey + symbol + "\"");
      ASSERT_NE(port, std::string::npos) << uri << ": no port " << symbol;
      // The port's block ends at the first line indented "    ]". end is a length from port. If no
      // such line exists, the huge difference leaves the search unbounded.
      const size_t end = plugins.find("    ]", port) - port;
      const double minimum = numberAfter(plugins, "lv2:minimum ", port, end);
      const double maximum = numberAfter(plugins, "lv2:maximum ", port, end);
      // Fatal, so a missing value, minimum or maximum stops the test instead of comparing against
      // NaN.
      ASSERT_FALSE(std::isnan(set) || std::isnan(minimum) || std::isnan(maximum)) << symbol;
      EXPECT_GE(set, minimum) << symbol;
      EXPECT_LE(set, maximum) << symbol;
      ++checked;
    }
    // At least eight port settings per library's presets, so an almost empty presets.ttl fails.
    EXPECT_GE(checked, 8u) << presets;
  }
}

// jalv on a dummy JACK server at 32, 64, 256 and 1024 frames, each plug-in form with a factory
// preset loaded: it starts, runs and stops cleanly, and says nothing of a failure. (Xruns on a
// machine shared with other work are counted by scripts/native_xrun_table.sh, beside a run
// without any plug-in.)
TEST_F(NativeLv2, JalvRunsBothPluginsWithPresetsAtFourPeriods) {
  const std::string cascade = nativeBundle(kCascade, "cascade");
  const std::string quantizer = nativeBundle(kQuantizer, "quantizer");
  // Each period gets its own dummy JACK server and its own pair of jalv runs.
  for (const int period : {32, 64, 256, 1024}) {
    SCOPED_TRACE(period);
    DummyJackServer jack(path("jackd.log"), period);
    ASSERT_TRUE(jack.up()) << "jackd did not come up";
    // Both jalv instances run in the background in one subshell, each reading from `sleep 2` so
    // its standard input closes after two seconds. `wait` holds the subshell until both have
    // finished. The cascade runs in its plain form, the quantizer in its ":cv" form.
    const CommandResult ran = runCommand(
        "(sleep 2 | jalv -n cascade -p " + shellQuoted(cascade + ":preset:steep-low-pass") + " " +
        shellQuoted(cascade) + " > " + shellQuoted(path("cascade.log")) +
        " 2>&1 & sleep 2 | jalv -n quantizer -p " + shellQuoted(quantizer + ":preset:semitones") +
        " " + shellQuoted(quantizer + ":cv") + " > " + shellQuoted(path("quantizer.log")) +
        " 2>&1 & wait)");
    EXPECT_EQ(ran.status, 0) << ran.output;
    for (const std::string name : {"cascade", "quantizer"}) {
      const std::string log = fileText(path(name + ".log"));
      // jalv's log must report the server's period as its block length.
      EXPECT_NE(log.find("Block length: " + std::to_string(period)), std::string::npos)
          << name << ":\n"
          << log;
      // The fragments "rror" and "ailed" match both capitalised and lower-case forms of "error"
      // and "failed".
      for (const char* failure : {"rror", "ailed", "not found"}) {
        EXPECT_EQ(log.find(failure), std::string::npos) << name << ":\n" << log;
      }
    }
  }
  std::string left;
  // Checks that no child processes from the jalv runs remain after all four periods.
  EXPECT_TRUE(noChildrenLeft(&left)) << left;
}

// `cmake --install` into a fresh prefix: the native bundles under lib/lv2 run from there without
// the build tree, and the installed modhost finds the module libraries and the bridge's files
// beside itself, writing bridged and native bundles that run too.
TEST_F(NativeLv2, InstalledPrefixRunsOnItsOwn) {
  // A fresh prefix inside the test directory, so nothing is installed outside it.
  const std::string prefix = path("prefix");
  const CommandResult installed =
      runCommand("cmake --install " + shellQuoted(BUILD_DIR) + " --prefix " + shellQuoted(prefix));
  ASSERT_EQ(installed.status, 0) << installed.output;
  // Each listed file must be readable under the prefix: modhost, both native bundles' contents,
  // the module libraries and the bridge's files.
  for (const char* file :
       {"bin/modhost", "lib/lv2/modular-modules-KR_Cascadix2.lv2/cascadix2_lv2.so",
        "lib/lv2/modular-modules-KR_Cascadix2.lv2/presets.ttl",
        "lib/lv2/modular-modules-pw_Quantizer.lv2/quantizer_lv2.so",
        "lib/modular-modules/libbiquad_cascade.so", "lib/modular-modules/libstep_quantizer.so",
        "lib/modular-modules/modhost_lv2_bridge.so", "lib/modular-modules/modhost_lv2_server"}) {
    EXPECT_EQ(access((prefix + "/" + file).c_str(), R_OK), 0) << file;
  }
  const std::string modhost = shellQuoted(prefix + "/bin/modhost");
  const std::string libraries = prefix + "/lib/modular-modules/";
  // What it finds beside itself shows in the demonstration's default (the build tree's libraries
  // otherwise); the bridge's files are looked for there the same way.
  const CommandResult demoHelp = runCommand(modhost + " demo --help");
  EXPECT_NE(demoHelp.output.find(prefix + "/lib/modular-modules"), std::string::npos)
      << demoHelp.output;
  const CommandResult bridged =
      runCommand(modhost + " lv2 " + shellQuoted(libraries + "libbiquad_cascade.so") + " --out " +
                 shellQuoted(bundleDir("from-prefix")));
  ASSERT_EQ(bridged.status, 0) << bridged.output;
  const CommandResult native =
      runCommand(modhost + " lv2 --native " + shellQuoted(libraries + "libstep_quantizer.so") +
                 " --out " + shellQuoted(path("elsewhere/native.lv2")));
  ASSERT_EQ(native.status, 0) << native.output;

  // The installed native filter and the bridged one from the installed modhost, both on the path.
  setenv("LV2_PATH", (prefix + "/lib/lv2:" + bundles).c_str(), 1);
  // Same settings for both forms: filter_type 3, cutoff 700, q 6, applied with lv2apply.
  auto apply = [&](const std::string& uri, const std::string& out) {
    const CommandResult applied =
        runCommand("lv2apply -i " + shellQuoted(input()) + " -o " + shellQuoted(path(out)) +
                   " -c filter_type 3 -c cutoff 700 -c q 6 " + shellQuoted(uri));
    EXPECT_EQ(applied.status, 0) << applied.output;
    return readWav(path(out)).samples;
  };
  // The native plug-in is found under the installed lib/lv2, the bridged one under the bundles
  // directory. Both come from LV2_PATH.
  const std::vector<float> fromNative = apply("urn:modular-modules:lv2:KR_Cascadix2", "n.wav");
  const std::vector<float> fromBridge = apply("urn:modhost:lv2:KR_Cascadix2", "b.wav");
  // With no render in this test, the native and bridged outputs are compared directly.
  EXPECT_EQ(differences(fromNative, fromBridge), "");
  EXPECT_GT(peak(fromNative), 1e-3);
  std::string left;
  // Checks that no processes started by the bridged run remain.
  EXPECT_TRUE(noChildrenLeft(&left)) << left;
}

}  // namespace

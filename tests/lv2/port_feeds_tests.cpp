// The rule by which plug-in ports become pin values, block by block, on a small plug-in: a main
// input, a cutoff read in Hz or in pitch volts by mode, a CV input added to it, a mode list and
// a list of numbers. Each case is a sequence of blocks with what the ports hold and what the
// module must receive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "bridge/port_feeds.h"

namespace {

using bridge::PortKind;

// Ports: 0 audio in -> pin 0; 1 cv -> pin 1; 2 cutoff (Hz, 10..20000) and 3 pitch (V, 0..10) ->
// pin 1, chosen by pin 3's item (0, 2: Hz; 1, 3: pitch); 4 mode list -> pin 3 (4 items);
// 5 stages list of numbers 1..8 -> pin 5.
std::vector<bridge::PortMap> plugin() {
  bridge::PortMap cutoff{PortKind::Control, 1, 1000.0f, true, 10.0f, 20000.0f};
  cutoff.selectorPin = 3;
  cutoff.selectorItems = 0x5;
  bridge::PortMap pitch{PortKind::Control, 1, 5.0f, true, 0.0f, 10.0f};
  pitch.selectorPin = 3;
  pitch.selectorItems = 0xA;
  bridge::PortMap mode{PortKind::List, 3, 0.0f};
  mode.items = 4;
  bridge::PortMap stages{PortKind::List, 5, 3.0f};
  stages.items = 8;
  stages.firstItem = 1;
  return {{PortKind::AudioIn, 0}, {PortKind::Cv, 1}, cutoff, pitch, mode, stages};
}

constexpr uint32_t kFrames = 16;

// The small plug-in with every port connected, and a receiver for its pins. Its buffers hold
// two blocks, so that a case can put CV just after the block it feeds.
struct ConnectedPlugin {
  bridge::PortFeeds feeds{plugin()};
  std::vector<float> input = std::vector<float>(2 * kFrames, 0.25f);
  std::vector<float> cv = std::vector<float>(2 * kFrames, 0.0f);
  float cutoff = 800, pitch = 6, mode = 0, stages = 1;
  uint32_t pinMode[bridge::kMaxPins] = {};
  float value[bridge::kMaxPins] = {};
  std::unique_ptr<float[][bridge::kCapacity]> samples{
      new float[bridge::kMaxPins][bridge::kCapacity]()};

  ConnectedPlugin() {
    feeds.connect(0, input.data());
    feeds.connect(1, cv.data());
    feeds.connect(2, &cutoff);
    feeds.connect(3, &pitch);
    feeds.connect(4, &mode);
    feeds.connect(5, &stages);
  }
  ConnectedPlugin(const ConnectedPlugin&) = delete;
  ConnectedPlugin& operator=(const ConnectedPlugin&) = delete;

  bridge::PinInputs pins() { return {pinMode, value, samples.get()}; }
};

struct Block {
  float cutoff;
  float pitch;
  float mode;
  float stages;
  float cv;  // every CV sample of the block
  // What the module receives.
  uint32_t cutoffMode;
  float cutoffValue;  // volts when constant, the first sample when streaming
  float modeItem;
  float stagesItem;
};

struct FeedCase {
  const char* name;
  std::vector<Block> blocks;
};

std::ostream& operator<<(std::ostream& out, const FeedCase& c) { return out << c.name; }

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint32_t kConstant = bridge::kPinConstant;
constexpr uint32_t kStream = bridge::kPinStream;

class PortFeedRules : public ::testing::TestWithParam<FeedCase> {};

TEST_P(PortFeedRules, GiveTheModuleWhatThePortsMean) {
  ConnectedPlugin plugin;
  int block = 0;
  for (const Block& b : GetParam().blocks) {
    SCOPED_TRACE("block " + std::to_string(block++));
    plugin.cutoff = b.cutoff;
    plugin.pitch = b.pitch;
    plugin.mode = b.mode;
    plugin.stages = b.stages;
    std::fill(plugin.cv.begin(), plugin.cv.end(), b.cv);
    // Whoever receives the values may have forgotten the last block's (a module opened anew):
    // every block gives every value again, moved or not.
    std::fill(std::begin(plugin.pinMode), std::end(plugin.pinMode), bridge::kPinUnused);
    std::fill(std::begin(plugin.value), std::end(plugin.value), kNan);
    plugin.feeds.feed(0, kFrames, plugin.pins());
    const uint32_t* pinMode = plugin.pinMode;
    const float* value = plugin.value;
    EXPECT_EQ(pinMode[0], kStream);
    EXPECT_EQ(plugin.samples[0][kFrames - 1], 0.25f);
    EXPECT_EQ(pinMode[1], b.cutoffMode);
    EXPECT_EQ(b.cutoffMode == kConstant ? value[1] : plugin.samples[1][0], b.cutoffValue);
    EXPECT_EQ(pinMode[3], bridge::kPinItem);
    EXPECT_EQ(value[3], b.modeItem);
    EXPECT_EQ(pinMode[5], bridge::kPinItem);
    EXPECT_EQ(value[5], b.stagesItem);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortFeedRules,
    ::testing::Values(
        // The mode chooses which knob drives the cutoff pin, each in its own unit.
        FeedCase{"ModeChoosesTheUnit",
                 {{800, 6, 0, 1, 0, kConstant, 800, 0, 0},
                  {800, 6, 1, 1, 0, kConstant, 6, 1, 0},
                  {800, 6, 2, 1, 0, kConstant, 800, 2, 0},
                  {800, 6, 3, 1, 0, kConstant, 6, 3, 0}}},
        // A knob outside its range is held at the edge; one that is not finite keeps the last
        // finite value; before any, the default.
        FeedCase{"KnobsStayFiniteAndInRange",
                 {{kNan, 0, 0, 1, 0, kConstant, 1000, 0, 0},
                  {50000, 0, 0, 1, 0, kConstant, 20000, 0, 0},
                  {1, 0, 0, 1, 0, kConstant, 10, 0, 0},
                  {440, 0, 0, 1, 0, kConstant, 440, 0, 0},
                  {kInf, 0, 0, 1, 0, kConstant, 440, 0, 0},
                  {-kInf, 12, 1, 1, 0, kConstant, 10, 1, 0}}},
        // CV adds to the knob in module samples (0.1 is 1 V) while it carries a signal, and a
        // block of zeros (a cable pulled) hands the pin back to the knob alone, constant.
        FeedCase{"CvAddsToTheKnobAndUnpatchingHandsItBack",
                 {{500, 5, 0, 1, 0, kConstant, 500, 0, 0},
                  {500, 5, 0, 1, 0.1f, kStream, 50.1f, 0, 0},
                  {500, 5, 1, 1, -0.05f, kStream, 0.45f, 1, 0},
                  {500, 5, 1, 1, 0, kConstant, 5, 1, 0},
                  {700, 5, 0, 1, kNan, kConstant, 700, 0, 0}}},
        // Ports that read as in the last block keep their values, a non-finite one too; a CV
        // signal arriving on an unmoved knob adds to it, and leaving hands it back.
        FeedCase{"UnmovedPortsKeepTheirValues",
                 {{kNan, 0, 0, 1, 0, kConstant, 1000, 0, 0},
                  {kNan, 0, 0, 1, 0, kConstant, 1000, 0, 0},
                  {440, 7, 0, 4, 0, kConstant, 440, 0, 3},
                  {440, 7, 0, 4, 0, kConstant, 440, 0, 3},
                  {440, 7, 0, 4, 0.1f, kStream, 44.1f, 0, 3},
                  {440, 7, 0, 4, 0, kConstant, 440, 0, 3},
                  {440, 7, 1, 4, 0, kConstant, 7, 1, 3},
                  {440, 7, 1, 4, 0, kConstant, 7, 1, 3},
                  {kInf, 7, 1, kNan, 0, kConstant, 7, 1, 3},
                  {kInf, 7, 0, kNan, 0, kConstant, 440, 0, 3}}},
        // Lists: the mode by item, rounded and held inside the list; the stages by number.
        FeedCase{"ListsByItemOrByNumber",
                 {{1000, 5, 0.4f, 1, 0, kConstant, 1000, 0, 0},
                  {1000, 5, 2.6f, 8, 0, kConstant, 5, 3, 7},
                  {1000, 5, 9, 0, 0, kConstant, 5, 3, 0},
                  {1000, 5, -2, 3, 0, kConstant, 1000, 0, 2},
                  {1000, 5, kNan, kNan, 0, kConstant, 1000, 0, 2}}}),
    [](const ::testing::TestParamInfo<FeedCase>& info) { return std::string(info.param.name); });

// A port connected to another buffer between blocks is read from the new one, even when the
// old one still holds the same value; disconnected, it reads as its default.
TEST(PortFeeds, FollowAPortToItsNewBuffer) {
  ConnectedPlugin plugin;
  float otherCutoff = 900.0f;
  plugin.cutoff = 700.0f;
  plugin.feeds.feed(0, kFrames, plugin.pins());
  EXPECT_EQ(plugin.value[1], 700.0f);
  plugin.feeds.connect(2, &otherCutoff);
  plugin.feeds.feed(0, kFrames, plugin.pins());
  EXPECT_EQ(plugin.value[1], 900.0f);
  plugin.feeds.connect(2, nullptr);
  plugin.feeds.feed(0, kFrames, plugin.pins());
  EXPECT_EQ(plugin.value[1], 1000.0f);
  EXPECT_EQ(plugin.pinMode[1], bridge::kPinConstant);
}

// Whether a block may skip all but the audio: only while no knob or list reads otherwise than at
// the last feed() and no CV carries a signal, in these frames or at the last feed(). Each step
// changes the ports, asks, and then feeds (or not) as a host's plug-in would.
TEST(PortFeeds, SameAsLastBlockOnlyWhileNothingButTheAudioMoves) {
  ConnectedPlugin plugin;
  float otherCutoff = 800;
  struct Step {
    const char* what;
    std::function<void()> change;
    bool same;
  };
  const Step steps[] = {
      {"nothing fed yet", [] {}, false},
      {"nothing moved", [] {}, true},
      {"the audio moved", [&] { std::fill(plugin.input.begin(), plugin.input.end(), -0.5f); },
       true},
      {"a knob moved", [&] { plugin.cutoff = 900; }, false},
      {"a knob set to the value it has", [&] { plugin.cutoff = 900; }, true},
      {"a knob not finite", [&] { plugin.cutoff = kNan; }, false},
      {"the same NaN again", [] {}, true},
      {"the mode moved", [&] { plugin.mode = 1; }, false},
      {"the unread knob moved", [&] { plugin.cutoff = 700; }, false},
      {"a number list moved", [&] { plugin.stages = 5; }, false},
      {"CV after these frames", [&] { plugin.cv[kFrames] = 0.1f; }, true},
      {"CV in these frames", [&] { plugin.cv[3] = 0.1f; }, false},
      {"CV pulled after streaming", [&] { std::fill(plugin.cv.begin(), plugin.cv.end(), 0.0f); },
       false},
      {"CV pulled, a block later", [] {}, true},
      {"CV not finite", [&] { plugin.cv[0] = kNan; }, true},
      {"a knob moved to another buffer", [&] { plugin.feeds.connect(2, &otherCutoff); }, false},
      {"a knob disconnected", [&] { plugin.feeds.connect(3, nullptr); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(plugin.feeds.sameAsLastBlock(0, kFrames), step.same);
    plugin.feeds.feed(0, kFrames, plugin.pins());
  }
}

// Audio only: the streamed input gets the new samples, every other value is left to the receiver.
TEST(PortFeeds, FeedStreamsCopiesOnlyTheAudio) {
  ConnectedPlugin plugin;
  plugin.feeds.feed(0, kFrames, plugin.pins());
  ASSERT_EQ(plugin.value[1], 800.0f);
  plugin.value[1] = -1.0f;
  plugin.pinMode[3] = bridge::kPinUnused;
  for (size_t k = 0; k < plugin.input.size(); ++k) plugin.input[k] = static_cast<float>(k);
  plugin.feeds.feedStreams(8, kFrames, plugin.pins());
  EXPECT_EQ(plugin.samples[0][0], 8.0f);
  EXPECT_EQ(plugin.samples[0][15], 23.0f);
  EXPECT_EQ(plugin.value[1], -1.0f);
  EXPECT_EQ(plugin.pinMode[3], bridge::kPinUnused);
}

// The copy that keeps non-finite samples out of a host's buffers, over lengths around its groups
// of four and with the odd sample in every position, the tail's included: each infinity or NaN
// becomes +0.0 and is counted; every other sample (subnormals and -0.0 too) keeps its bits.
TEST(CopyFiniteSamples, ReplacesAndCountsOnlyTheNonFinite) {
  const float subnormal = std::numeric_limits<float>::denorm_min();
  const float oddSamples[] = {kNan, -kNan, kInf, -kInf, subnormal, -0.0f};
  for (uint32_t frames = 0; frames <= 11; ++frames) {
    for (uint32_t at = 0; at < frames; ++at) {
      for (const float odd : oddSamples) {
        SCOPED_TRACE(::testing::Message() << frames << " frames, " << odd << " at " << at);
        std::vector<float> in(frames), out(frames + 1, 7.0f);
        for (uint32_t k = 0; k < frames; ++k) in[k] = 0.125f * static_cast<float>(k) - 0.5f;
        in[at] = odd;
        const bool finite = std::isfinite(odd);
        EXPECT_EQ(bridge::copyFiniteSamples(in.data(), out.data(), frames), finite ? 0u : 1u);
        for (uint32_t k = 0; k < frames; ++k) {
          const float expected = k == at && !finite ? 0.0f : in[k];
          EXPECT_EQ(std::memcmp(&out[k], &expected, sizeof expected), 0) << "sample " << k;
        }
        EXPECT_EQ(out[frames], 7.0f) << "written past the end";
      }
    }
  }
}

}  // namespace

// lv2_plugin_bench's handling of what it is asked to run: a plug-in lilv does not find and an
// input a plug-in does not have are refused before anything is timed, and what is set and fed
// reaches the plug-in (the output's peak it prints shows it). Its figures are not looked at.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "tests/lv2/lv2_test_support.h"
#include "tests/support/shell_quoting.h"

namespace {

const std::string kFilter = "urn:modular-modules:lv2:KR_Cascadix2";
const std::string kQuantizer = "urn:modular-modules:lv2:pw:Quantizer";

CommandResult bench(const std::string& arguments) {
  return runCommand("LV2_PATH=" + shellQuoted(std::string(BUILD_DIR) + "/lv2/bundles") + " " +
                    shellQuoted(LV2_PLUGIN_BENCH) + " " + arguments);
}

// A few calls only: enough for the rows, not for figures.
const char* const kBrief = " --rounds 2 --round-frames 1024 --blocks 64,1024";

// The rows of a side-by-side run: (plug-in as given, frames) to the output's peak.
std::map<std::pair<std::string, int>, double> peaks(const std::string& output) {
  std::map<std::pair<std::string, int>, double> rows;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("plugin ", 0) == 0) continue;
    std::istringstream fields(line);
    std::string plugin;
    int frames = 0;
    double calls, median, p99, micros, peak = -1.0;
    if (fields >> plugin >> frames >> calls >> median >> p99 >> micros >> peak) {
      rows[{plugin, frames}] = peak;
    }
  }
  return rows;
}

TEST(Lv2PluginBench, RefusesAPlugInLilvDoesNotFind) {
  const CommandResult ran = bench("--plugin urn:modular-modules:lv2:NoSuchModule" +
                                  std::string(kBrief) + " --plugin " + kQuantizer);
  EXPECT_NE(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("no plug-in urn:modular-modules:lv2:NoSuchModule"), std::string::npos)
      << ran.output;
  EXPECT_TRUE(peaks(ran.output).empty()) << ran.output;
}

TEST(Lv2PluginBench, RefusesAnInputThePlugInDoesNotHave) {
  const CommandResult own = bench("--plugin " + kFilter + ",filter_stage=8" + kBrief);
  EXPECT_NE(own.status, 0) << own.output;
  EXPECT_NE(own.output.find("no input 'filter_stage'"), std::string::npos) << own.output;
  EXPECT_NE(own.output.find("filter_stages"), std::string::npos) << own.output;

  // Meant for every plug-in named, but none of them has it.
  const CommandResult shared =
      bench("--plugin " + kFilter + " --plugin " + kQuantizer + " --set step=10" + kBrief);
  EXPECT_NE(shared.status, 0) << shared.output;
  EXPECT_NE(shared.output.find("no plug-in named has an input 'step'"), std::string::npos)
      << shared.output;

  const CommandResult label = bench("--plugin " + kFilter + ",filter_type=Bell" + kBrief);
  EXPECT_NE(label.status, 0) << label.output;
  EXPECT_NE(label.output.find("LP, HP, BP1, BP2, Notch"), std::string::npos) << label.output;
}

// The inputs read a signal and the settings reach the plug-in: the filter's output is not
// silent; a quantizer step of 10 V (set for all) rounds the input (at most 5 V) to 0, a step of
// 1 V given with the URI wins and leaves the input's peak; a CV input set to 10 V rounds to 0
// through the CV form.
TEST(Lv2PluginBench, FeedsASignalAndSetsWhatItIsAsked) {
  const CommandResult ran =
      bench("--set step_size=10 --plugin " + kFilter + ",filter_stages=8,filter_type=HP" +
            " --plugin " + kQuantizer + " --plugin " + kQuantizer + ",step_size=1 --plugin " +
            kQuantizer + ":cv,step_size_cv=1" + kBrief);
  ASSERT_EQ(ran.status, 0) << ran.output;
  const auto rows = peaks(ran.output);
  ASSERT_EQ(rows.size(), 8u) << ran.output;
  for (const int frames : {64, 1024}) {
    EXPECT_GT(rows.at({kFilter + ",filter_stages=8,filter_type=HP", frames}), 0.01) << ran.output;
    EXPECT_EQ(rows.at({kQuantizer, frames}), 0.0) << ran.output;
    EXPECT_GT(rows.at({kQuantizer + ",step_size=1", frames}), 0.4) << ran.output;
    EXPECT_EQ(rows.at({kQuantizer + ":cv,step_size_cv=1", frames}), 0.0) << ran.output;
  }
}

}  // namespace

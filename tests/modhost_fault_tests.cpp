// modhost against what can go wrong around it: modules that crash, exit or fork while they
// process, outputs that are not regular files, samples that are not finite numbers, and a parent
// that set SIGCHLD aside. Each case runs the tool binary as a user does.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modhost_test_support.h"
#include "wav_test_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kGainSplit = FAKE_GAIN_SPLIT_LIBRARY;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The living children of this process. With the test process a subreaper, every process the tool
// leaves behind ends up here.
std::vector<pid_t> livingChildren() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string stat = readText("/proc/" + std::string(entry->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == getpid() && state != 'Z') children.push_back(pid);
  }
  closedir(proc);
  return children;
}

// Tests that count the processes a run leaves: orphans come to this process instead of init.
class ModhostLeavesNothing : public Modhost {
 protected:
  void SetUp() override {
    Modhost::SetUp();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
  }
  void TearDown() override {
    prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL);
    Modhost::TearDown();
  }

  // Waits a moment for killed processes to go, reaping them; returns how many still live, and
  // kills those so that a failing case leaves nothing either.
  size_t processesLeft() {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
    std::vector<pid_t> living;
    for (;;) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      living = livingChildren();
      if (living.empty() || Clock::now() >= deadline) break;
      usleep(20000);
    }
    for (pid_t pid : living) kill(pid, SIGKILL);
    for (pid_t pid : living) waitpid(pid, nullptr, 0);
    return living.size();
  }
};

// =============================================================================================
// Modules that crash, exit or fork in their processing routine

struct FaultCase {
  const char* name;
  std::string library;
  int exitCode;
  std::vector<std::string> messages;  // parts of stderr (a failure) or stdout (a success)
  std::vector<std::string> options = {};
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const FaultCase kRenderFaults[] = {
    {"Crashes",
     FAKE_CRASHES_LIBRARY,
     1,
     {"modhost: the module ended the render at 0.0", ": it crashed (signal 11, Segmentation fault)",
      "; nothing was written\n"}},
    {"ExitsWithStatus0",
     FAKE_EXITS_LIBRARY,
     1,
     {"modhost: the module ended the render at 0.0", ": it exited with status 0"}},
    {"Forks", FAKE_FORKS_LIBRARY, 0, {"rendered 3.000 s of tt:GainSplit to out.wav\n"}},
};

class RenderOfAFaultyModule : public ModhostLeavesNothing,
                              public ::testing::WithParamInterface<FaultCase> {};

// The fault strikes after the render has written part of its file: a failure leaves the earlier
// file as it was and no partial file; no process outlives the render.
TEST_P(RenderOfAFaultyModule, FailsWithTheReasonAndLeavesNoPartialFileNorProcess) {
  const FaultCase& c = GetParam();
  writeWav(path("out.wav"), std::vector<float>(100, 0.25f), 44100);
  const std::set<std::string> before = namesIn(dir);
  const ToolRun run = modhost({"render", c.library, "-o", "out.wav", "-q"});
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  for (const std::string& message : c.messages) {
    EXPECT_NE((c.exitCode == 0 ? run.out : run.err).find(message), std::string::npos)
        << message << "\n"
        << run.out << run.err;
  }
  EXPECT_EQ(namesIn(dir), before);
  EXPECT_EQ(readWav(path("out.wav")).frames(), c.exitCode == 0 ? 3 * 44100 : 100);
  EXPECT_EQ(processesLeft(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, RenderOfAFaultyModule, ::testing::ValuesIn(kRenderFaults),
                         [](const auto& info) { return std::string(info.param.name); });

const FaultCase kValidateFaults[] = {
    {"Crashes",
     FAKE_CRASHES_LIBRARY,
     1,
     {"  FAIL  lifecycle", "  FAIL  signals", "crashed (signal 11, Segmentation fault)",
      "FAILED: 2 of 2 checks failed\n"}},
    // The check's process ends at the module's exit(0) before it can report: never a pass.
    {"ExitsWithStatus0",
     FAKE_EXITS_LIBRARY,
     1,
     {"  FAIL  lifecycle", "  FAIL  signals",
      ": the validating process ended before reporting its result (it exited with status 0)",
      "FAILED: 2 of 2 checks failed\n"}},
    {"Forks", FAKE_FORKS_LIBRARY, 0, {"  pass  lifecycle", "  pass  signals", "PASSED"}},
    // With the checks in modhost's own process, the module's exit(0) ends modhost: as a failure.
    {"ExitsWithStatus0InProcess",
     FAKE_EXITS_LIBRARY,
     1,
     {"validating libmodhost_fake_exits.so (tt:GainSplit)",
      "modhost: a module ended modhost's process (it called exit) before the work was done\n"},
     {"--in-process"}},
};

class ValidateOfAFaultyModule : public ModhostLeavesNothing,
                                public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ValidateOfAFaultyModule, FailsTheChecksItEndsAndLeavesNoProcess) {
  const FaultCase& c = GetParam();
  std::vector<std::string> arguments = {"validate",     c.library, "--only", "lifecycle,signals",
                                        "--strictness", "2",       "--seed", "5"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  const ToolRun run = modhost(arguments);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  for (const std::string& message : c.messages) {
    EXPECT_NE((run.out + run.err).find(message), std::string::npos) << message << "\n"
                                                                    << run.out << run.err;
  }
  EXPECT_EQ(processesLeft(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, ValidateOfAFaultyModule, ::testing::ValuesIn(kValidateFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A parent that sets SIGCHLD to SIG_IGN hands that on to modhost; its children must still be
// waited for and their ends read.
TEST_F(Modhost, WaitsForItsProcessesWhenItsParentIgnoredSigchld) {
  const std::vector<std::vector<std::string>> commands = {
      {"validate", kGainSplit, "--only", "lifecycle", "--strictness", "1", "--seed", "2"},
      {"render", kGainSplit, "-o", "out.wav", "--length", "0.1"},
  };
  for (const std::vector<std::string>& arguments : commands) {
    SCOPED_TRACE(arguments.front());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGCHLD, SIG_IGN);
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet < 0 || chdir(dir.c_str()) != 0) _exit(126);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      std::vector<char*> argv = {const_cast<char*>(MODHOST_BINARY)};
      for (const std::string& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      execv(MODHOST_BINARY, argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(readWav(path("out.wav")).frames(), 4410);
}

// =============================================================================================
// Outputs that are not regular files: written through, never replaced

struct PreparedOutput {
  std::string output;  // what -o names
  std::string wavAt;   // where the finished file can be read; empty: nowhere (a device)
};

struct SpecialOutputCase {
  const char* name;
  std::function<PreparedOutput(const std::string& dir)> prepare;
};
void PrintTo(const SpecialOutputCase& c, std::ostream* os) { *os << c.name; }

// A character device that discards what it is given. As root one is made in the test's folder
// (the device /dev/null is), so that a tool that replaced it would harm nothing; otherwise
// /dev/null itself, which an ordinary user cannot replace.
PreparedOutput nullDevice(const std::string& dir) {
  if (geteuid() != 0) return {"/dev/null", ""};
  const std::string node = dir + "/null";
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) ADD_FAILURE() << "mknod failed";
  return {node, ""};
}

PreparedOutput symlinkTo(const std::string& dir, const std::string& link, const std::string& to,
                         const std::string& wavAt, bool targetExists) {
  fs::create_directories(dir + "/real");
  if (targetExists) writeWav(dir + "/" + wavAt, std::vector<float>(10, 0.5f), 44100);
  fs::create_symlink(to, dir + "/" + link);
  return {dir + "/" + link, dir + "/" + wavAt};
}

const SpecialOutputCase kSpecialOutputs[] = {
    {"DeviceNode", nullDevice},
    {"SymlinkToAFile",
     [](const std::string& dir) {
       return symlinkTo(dir, "out.wav", "real/take.wav", "real/take.wav", true);
     }},
    {"SymlinkToNothingYet",
     [](const std::string& dir) {
       return symlinkTo(dir, "out.wav", "real/take.wav", "real/take.wav", false);
     }},
    {"AbsoluteSymlink",
     [](const std::string& dir) {
       return symlinkTo(dir, "out.wav", dir + "/real/take.wav", "real/take.wav", true);
     }},
    {"ChainOfSymlinks",
     [](const std::string& dir) {
       symlinkTo(dir, "middle.wav", "real/take.wav", "real/take.wav", true);
       fs::create_symlink("middle.wav", dir + "/out.wav");
       return PreparedOutput{dir + "/out.wav", dir + "/real/take.wav"};
     }},
    {"SymlinkToADevice",
     [](const std::string& dir) {
       const PreparedOutput device = nullDevice(dir);
       fs::create_symlink(device.output, dir + "/out.wav");
       return PreparedOutput{dir + "/out.wav", ""};
     }},
};

struct Kind {
  fs::file_type type;
  std::string linkText;
  bool operator==(const Kind& other) const {
    return type == other.type && linkText == other.linkText;
  }
};
Kind kindOf(const std::string& path) {
  const fs::file_status status = fs::symlink_status(path);
  return {status.type(),
          status.type() == fs::file_type::symlink ? fs::read_symlink(path).string() : ""};
}

class RenderToASpecialOutput : public Modhost,
                               public ::testing::WithParamInterface<SpecialOutputCase> {};

TEST_P(RenderToASpecialOutput, WritesThroughItAndKeepsItWhatItWas) {
  const PreparedOutput prepared = GetParam().prepare(dir);
  const Kind kind = kindOf(prepared.output);
  const std::set<std::string> before = namesIn(dir);
  const std::set<std::string> beforeReal =
      fs::exists(path("real")) ? namesIn(path("real")) : std::set<std::string>{};
  const ToolRun run = modhost({"render", kGainSplit, "-o", prepared.output, "--length", "0.5"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(kindOf(prepared.output) == kind) << "the output was replaced";
  EXPECT_EQ(namesIn(dir), before);
  if (!prepared.wavAt.empty()) {
    EXPECT_EQ(readWav(prepared.wavAt).frames(), 22050);
    std::set<std::string> expected = beforeReal;
    expected.insert(fs::path(prepared.wavAt).filename().string());
    EXPECT_EQ(namesIn(path("real")), expected) << "a temporary file was left beside the target";
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, RenderToASpecialOutput, ::testing::ValuesIn(kSpecialOutputs),
                         [](const auto& info) { return std::string(info.param.name); });

// What a reader of a FIFO receives: everything written until the last writer closes it, or
// nothing once `gaveUp` is set and no writer has come.
std::string drainFifo(const std::string& fifo, const std::atomic<bool>& gaveUp) {
  const int descriptor = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (descriptor < 0) return {};
  std::string bytes;
  char buffer[65536];
  for (;;) {
    pollfd ready{descriptor, POLLIN, 0};
    const int events = poll(&ready, 1, 100);
    if (events > 0) {
      const ssize_t got = read(descriptor, buffer, sizeof buffer);
      if (got > 0) {
        bytes.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got == 0 && (ready.revents & POLLHUP) != 0) break;
    }
    if (events == 0 && gaveUp) break;
  }
  close(descriptor);
  return bytes;
}

TEST_F(Modhost, RenderToAFifoHandsTheWholeFileToItsReader) {
  const std::string fifo = path("out.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> toolEnded{false};
  std::string received;
  std::thread reader([&] { received = drainFifo(fifo, toolEnded); });
  const ToolRun run = modhost({"render", kGainSplit, "-o", "out.wav", "--length", "0.5"});
  toolEnded = true;
  reader.join();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO was replaced";
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"out.wav"});
  const std::string copy = path("received.wav");
  std::ofstream(copy, std::ios::binary) << received;
  const Wav wav = readWav(copy);
  EXPECT_EQ(wav.frames(), 22050);
  EXPECT_EQ(wav.channels, 2);
}

// =============================================================================================
// Samples that are not finite numbers: written as they are and counted plainly

std::vector<float> nanThen(int nans, std::vector<float> rest) {
  rest.insert(rest.begin(), static_cast<size_t>(nans), kNaN);
  return rest;
}

std::vector<float> sine(int frames, float level) {
  std::vector<float> samples(static_cast<size_t>(frames));
  for (int n = 0; n < frames; ++n) {
    samples[static_cast<size_t>(n)] =
        level * static_cast<float>(std::sin(6.283185307179586 * 441.0 * n / 44100.0));
  }
  return samples;
}

struct NonFiniteCase {
  const char* name;
  std::vector<float> input;
  std::string summary;  // the channel's line after its name
};
void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }

class RenderOfNonFiniteOutput : public Modhost,
                                public ::testing::WithParamInterface<NonFiniteCase> {};

TEST_P(RenderOfNonFiniteOutput, KeepsTheSamplesAndCountsThemInTheSummary) {
  const NonFiniteCase& c = GetParam();
  writeWav(path("in.wav"), c.input, 44100);
  const ToolRun run =
      modhost({"render", kGainSplit, "-i", "in.wav", "-o", "out.wav", "--output-pin", "Dry Out"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("  channel 1 \"Dry Out\"                " + c.summary +
                         ", last status reported: none\n"),
            std::string::npos)
      << run.out;
  const Wav wav = readWav(path("out.wav"));
  ASSERT_EQ(wav.samples.size(), c.input.size());
  for (size_t k = 0; k < c.input.size(); ++k) {
    ASSERT_EQ(std::isnan(wav.samples[k]), std::isnan(c.input[k])) << k;
    if (!std::isnan(c.input[k])) {
      ASSERT_EQ(wav.samples[k], c.input[k]) << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderOfNonFiniteOutput,
    ::testing::Values(NonFiniteCase{"AllNaN", std::vector<float>(4410, kNaN),
                                    "4410 samples not finite"},
                      NonFiniteCase{"NaNThenSine", nanThen(8, sine(4402, 0.5f)),
                                    "peak -6.0 dBFS, 8 samples not finite"},
                      NonFiniteCase{"NaNThenSilence", nanThen(8, std::vector<float>(4402, 0.0f)),
                                    "silent apart from 8 samples not finite"},
                      NonFiniteCase{"Infinities",
                                    {0.25f, std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(), 0.0f},
                                    "peak -12.0 dBFS, 2 samples not finite"},
                      NonFiniteCase{"Silence", std::vector<float>(100, 0.0f), "peak silent"}),
    [](const auto& info) { return std::string(info.param.name); });

// FLAC holds integers and Ogg Vorbis loses a NaN in its transform: both refuse such samples with
// the reason, never with libsndfile's "No Error", and leave no file.
TEST_F(Modhost, FormatsThatCannotHoldNonFiniteSamplesSaySo) {
  writeWav(path("in.wav"), nanThen(8, sine(4402, 0.5f)), 44100);
  const std::pair<const char*, const char*> formats[] = {{"out.flac", "24-bit FLAC"},
                                                         {"out.ogg", "Ogg Vorbis"}};
  for (const auto& [file, description] : formats) {
    SCOPED_TRACE(file);
    const ToolRun run = modhost({"render", kGainSplit, "-i", "in.wav", "-o", file});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(run.err, std::string("modhost: cannot write '") + file + "': " + description +
                           " cannot hold samples that are not finite numbers (channel 1 has one "
                           "at 0.000 s); a .wav or .aiff file keeps them\n");
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"in.wav"});
  }
}

}  // namespace

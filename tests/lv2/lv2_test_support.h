// What the LV2 tests share: running a command and reading what it printed, the check that no
// process was left behind, a test signal, and a fixture that writes bundles with `modhost lv2`
// into a folder of its own for each test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/shell_quoting.h"
#include "tests/support/wav_test_files.h"

struct CommandResult {
  int status = -1;
  std::string output;
  double seconds = 0.0;
};

inline CommandResult runCommand(const std::string& command) {
  CommandResult result;
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// True when no process we started, nor any orphan handed to us, is left: neither running nor a
// zombie.
inline bool noChildrenLeft(std::string* what) {
  int status = 0;
  const pid_t pid = waitpid(-1, &status, WNOHANG);
  if (pid == -1 && errno == ECHILD) return true;
  *what = pid == 0 ? "a child process is still running"
                   : "a zombie child (pid " + std::to_string(pid) + ") was left";
  return false;
}

// A saw with some noise on it: every sample differs from the last, nothing is silent.
inline std::vector<float> testSignal(size_t frames, int rate) {
  std::vector<float> samples(frames);
  uint32_t state = 20261213;
  for (size_t k = 0; k < frames; ++k) {
    state = state * 1664525u + 1013904223u;
    const double phase = std::fmod(k * 147.0 / rate, 1.0);
    samples[k] = static_cast<float>(0.4 * (2.0 * phase - 1.0) +
                                    0.05 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5));
  }
  return samples;
}

// One bundle per library, written into a directory of its own for each test.
class Lv2Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    char pattern[] = "/tmp/lv2-bridge-tests-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    bundles = directory + "/bundles";
    setenv("LV2_PATH", bundles.c_str(), 1);
    unsetenv("MODHOST_LV2_STATS");
    writeWav(input(), testSignal(kFrames, kRate), kRate);
  }

  void TearDown() override { runCommand("rm -rf " + shellQuoted(directory)); }

  // Writes the bundle for `library` and returns the URI of its first plug-in (the one without CV
  // ports; the one with them is that URI and ":cv").
  std::string bundle(const std::string& library, const std::string& name) {
    const CommandResult made =
        runCommand(shellQuoted(MODHOST_BINARY) + " lv2 " + shellQuoted(library) + " --out " +
                   shellQuoted(bundleDir(name)));
    EXPECT_EQ(made.status, 0) << made.output;
    return made.output.substr(0, made.output.find_first_of(" \n"));
  }
  std::string bundleDir(const std::string& name) const { return bundles + "/" + name + ".lv2"; }
  std::string input() const { return directory + "/in.wav"; }
  std::string path(const std::string& name) const { return directory + "/" + name; }

  static constexpr int kRate = 48000;
  static constexpr size_t kFrames = 12000;
  std::string directory;
  std::string bundles;
};

// A JACK server with the dummy backend (no audio hardware) for the length of a test, named so
// that it meets no other; jalv started with the environment it sets finds it.
class DummyJackServer {
 public:
  DummyJackServer(const std::string& log, int periodFrames) {
    name = "lv2-bridge-test-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    std::string words[] = {"jackd", "-n", name,    "-r", "-d",
                           "dummy", "-r", "48000", "-p", std::to_string(periodFrames)};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    extern char** environ;
    if (posix_spawnp(&pid, "jackd", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int k = 0; k < 50 && pid > 0 && !running; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      running = runCommand("jack_lsp").output.find("system:playback_1") != std::string::npos;
    }
  }
  ~DummyJackServer() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  DummyJackServer(const DummyJackServer&) = delete;
  DummyJackServer& operator=(const DummyJackServer&) = delete;

  bool up() const { return running; }

 private:
  std::string name;
  pid_t pid = -1;
  bool running = false;
};

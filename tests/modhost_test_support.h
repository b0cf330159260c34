// Helpers shared by modhost's command-line tests and the tests of its parts: running the tool
// binary as a user does, in a folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_quoting.h"

// Root mean square of `samples`; 0 for none.
inline double rms(const std::vector<float>& samples) {
  double sum = 0.0;
  for (float sample : samples) sum += static_cast<double>(sample) * sample;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

#ifdef MODHOST_BINARY

inline std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the modhost binary in `directory` as a shell would, with `environment` assignments
// ("NAME=value ...") placed before it.
inline ToolRun runTool(const std::vector<std::string>& arguments, const std::string& directory,
                       const std::string& environment) {
  const std::string outPath = directory + "/modhost.stdout";
  const std::string errPath = directory + "/modhost.stderr";
  std::string command =
      "cd " + shellQuoted(directory) + " && " + environment + " " + shellQuoted(MODHOST_BINARY);
  for (const std::string& argument : arguments) command += " " + shellQuoted(argument);
  command += " >" + shellQuoted(outPath) + " 2>" + shellQuoted(errPath) + " </dev/null";
  const int status = std::system(command.c_str());
  ToolRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readText(outPath);
  run.err = readText(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return run;
}

// Each test runs the tool in a fresh folder, removed afterwards.
class Modhost : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/modhost-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string path(const std::string& name) const { return dir + "/" + name; }
  ToolRun modhost(const std::vector<std::string>& arguments, const std::string& environment = "") {
    return runTool(arguments, dir, environment);
  }

  std::string dir;
};

#endif

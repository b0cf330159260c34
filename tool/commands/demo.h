// modhost demo: the built-in demonstration. It runs ordinary modhost command lines (printing
// each one, so they can be copied) against the two libraries of this build.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace modhost {

// Runs one modhost command line (without the program name) and returns its exit status.
using CommandRunner = std::function<int(const std::vector<std::string>& arguments)>;

struct DemoOptions {
  std::string outputDirectory = "modhost-demo";
  std::string libraryDirectory;  // where libbiquad_cascade.so and libstep_quantizer.so are
};

int runDemo(const DemoOptions& options, const CommandRunner& run);

// `text` as one shell word: quoted when it holds anything but plain characters.
std::string shellWord(const std::string& text);

}  // namespace modhost

/*
 * Runs a fixed demonstration: two renders and two frequency-response plots, each an ordinary
 * modhost command line. The output directory is created and made absolute first, so the paths
 * inside the arguments work from anywhere. Each step is echoed as a shell line that can be pasted
 * back, then handed unchanged to the caller's runner. The first nonzero status ends the run and is
 * returned. Otherwise the elapsed time and the list of written files are printed. shellWord does
 * the quoting for the echoed lines.
 */
#include "tool/commands/demo.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tool/tool_error.h"

namespace modhost {
namespace {

// The title and arguments are printed before the step runs. The files are listed only after every
// step has succeeded.
struct DemoStep {
  std::string title;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> files;  // file name, what it holds
};

}  // namespace

// Returns the text unchanged when it is non-empty and every character is in the plain set.
// Otherwise it wraps the text in single quotes, writing each quote as '\'' (close, escaped quote,
// reopen): it's becomes 'it'\''s'. An empty text becomes '' because plain starts false.
std::string shellWord(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string("_./:=,+-@%").find(c) != std::string::npos;
    plain = plain && safe;
  }
  if (plain) return text;
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

int runDemo(const DemoOptions& options, const CommandRunner& run) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The error_code overload lets a failure become a ToolError with the path and reason instead of
  // a filesystem exception.
  fs::create_directories(options.outputDirectory, error);
  if (error) {
    throw ToolError("cannot create the directory " + quoted(options.outputDirectory) + ": " +
                    error.message());
  }
  const fs::path directory = fs::absolute(options.outputDirectory);
  const std::string filter = options.libraryDirectory + "/libbiquad_cascade.so";
  const std::string quantizer = options.libraryDirectory + "/libstep_quantizer.so";
  auto out = [&](const std::string& name) { return (directory / name).string(); };

  const std::vector<DemoStep> steps = {
      {"a saw through KR_Cascadix2, its cutoff swept by an LFO at audio rate; after 3 s the "
       "input stops and the filter rings out, falls silent and sleeps",
       {"render", filter, "-o", out("filter_lfo_sweep.wav"), "--set", "Input=saw:110:4", "--set",
        "Freq(Hz) | Pitch(v)=sine:0.25:1800:2000", "--set", "Q | Res(v)=4", "--set",
        "Filter Stages=2", "--set", "Gain Compensation=On", "--length", "3", "--tail", "1"},
       {{"filter_lfo_sweep.wav", "saw through the filter, cutoff swept 200-3800 Hz"}}},
      {"a sine quantized by pw:Quantizer to steps of 1 V",
       {"render", quantizer, "-o", out("quantized_sine.wav"), "--set", "Signal In=sine:220:5",
        "--set", "Step Size=1", "--length", "2"},
       {{"quantized_sine.wav", "220 Hz sine, 5 V, quantized to 1 V steps"}}},
      {"the five filter types (one stage, 1 kHz, Q 0.7071), measured and ideal",
       {"response", filter, "-o", out("response_filter_types.png"), "--csv",
        out("response_filter_types.csv"), "--set", "Freq(Hz) | Pitch(v)=1000", "--set",
        "Q | Res(v)=0.7071", "--set", "Filter Stages=1", "--overlay",
        "Filter Type=LP,HP,BP1,BP2,Notch", "--ideal"},
       {{"response_filter_types.png", "response plot of LP, HP, BP1, BP2 and Notch"},
        {"response_filter_types.csv", "the same curves as numbers"}}},
      {"a low-pass with 1, 2, 4 and 8 stages, measured and ideal",
       {"response", filter, "-o", out("response_filter_stages.png"), "--csv",
        out("response_filter_stages.csv"), "--set", "Filter Type=LP", "--set",
        "Freq(Hz) | Pitch(v)=1000", "--set", "Q | Res(v)=0.7071", "--overlay",
        "Filter Stages=1,2,4,8", "--ideal"},
       {{"response_filter_stages.png", "response plot of 1, 2, 4 and 8 low-pass stages"},
        {"response_filter_stages.csv", "the same curves as numbers"}}},
  };

  const auto started = std::chrono::steady_clock::now();
  std::printf("modhost demo: writing into %s\n", directory.string().c_str());
  for (size_t s = 0; s < steps.size(); ++s) {
    const DemoStep& step = steps[s];
    // The "$ modhost" prefix plus the quoted arguments makes a line that can be copied into a
    // shell.
    std::printf("\n[%zu/%zu] %s\n$ modhost", s + 1, steps.size(), step.title.c_str());
    for (const std::string& argument : step.arguments) {
      std::printf(" %s", shellWord(argument).c_str());
    }
    std::printf("\n");
    // Flushing before the run puts the echoed command ahead of anything the step writes. The flush
    // after the run does the same for the next step's header.
    std::fflush(stdout);
    const int status = run(step.arguments);
    std::fflush(stdout);
    // A failing step stops the demo: later steps are skipped and no file list is printed.
    if (status != 0) return status;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("\nfiles written (%.1f s):\n", seconds);
  for (const DemoStep& step : steps) {
    for (const auto& file : step.files) {
      std::printf("  %-60s %s\n", out(file.first).c_str(), file.second.c_str());
    }
  }
  return 0;
}

}  // namespace modhost

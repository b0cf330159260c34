// modhost render: one instance run over a signal, its audio output(s) written to a WAV file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tool/module_session.h"

namespace modhost {

struct RenderOptions {
  std::string library;
  std::string output;
  std::vector<std::string> assignments;  // "NAME=VALUE"
  std::string input;                     // drives the main input; empty: the built-in test signal
  int32_t sampleRate = 0;                // 0: the sound files' rate, else 44100
  int32_t blockSize = 1024;
  double seconds = 0.0;                 // 0: as long as the longest sound file, else 3 s
  double tailSeconds = 0.0;             // then the main input falls silent (Static) for this long
  std::vector<std::string> outputPins;  // empty: every audio output, in pin order
  bool showProgress = true;             // on a terminal
};

// The signal on the main input when the user gives none.
constexpr const char* kBuiltInTestSignal = "saw:110:5";

struct RenderReport {
  struct PinLine {
    int32_t pin;
    std::string name;
    std::string value;
    std::string origin;  // "default", "built-in test signal" or empty
    std::string status;  // "Streaming", "Static", or how it changed
  };
  struct OutputLine {
    std::string name;
    float peak = 0.0f;
    int64_t nonFinite = 0;
    int64_t beyondFullScale = 0;  // finite samples of magnitude above 1.0
    int32_t reportedStatus = -1;
    void tally(float sample);
  };
  std::string identifier;
  std::string output;
  std::string format;  // "32-bit float WAV", ...
  int32_t sampleRate = 0;
  std::string rateOrigin;  // where the rate came from when not given
  int32_t blockSize = 0;
  int64_t frames = 0;
  std::vector<PinLine> pins;
  std::vector<OutputLine> outputs;
  int64_t processedBlocks = 0;
  int64_t sleptBlocks = 0;
  RequestTally requests;
  // Values that may not do what their writer meant, and outputs beyond full scale.
  std::vector<std::string> warnings;
};

// Throws ToolError; writes nothing when it fails before rendering.
RenderReport render(const RenderOptions& options);
void printRenderReport(const RenderReport& report, std::FILE* out);
int runRender(const RenderOptions& options);

const char* statusName(int32_t status);

}  // namespace modhost

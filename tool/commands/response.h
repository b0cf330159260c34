// modhost response: the magnitude and phase response of a module, measured by driving its real
// processing routine with an impulse or an exponential sweep and transforming the result with
// FFTW.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modhost {

struct ResponseOptions {
  std::string library;
  std::string plot;                      // PNG; empty: no plot
  std::string csv;                       // empty: no CSV
  std::vector<std::string> assignments;  // "NAME=VALUE", constants and list items only
  std::string overlay;                   // "NAME=v1,v2,...": one curve per value
  std::string method = "impulse";        // or "sweep"
  int32_t sampleRate = 44100;
  int32_t blockSize = 1024;
  int32_t fftSize = 65536;  // samples run through the module and transformed
  double fromHz = 10.0;
  double toHz = 0.0;         // 0: half the sample rate
  double levelVolts = 10.0;  // peak of the impulse or sweep (10 V is full scale)
  bool ideal = false;        // overlay the textbook response of the module's design
  std::string inputPin;      // empty: the first audio input
  std::string outputPin;     // empty: the first audio output
  std::string title;         // empty: made from the module and the settings
  double minDb = -120.0;     // lower end of the plot's magnitude axis
};

// One curve on a logarithmic frequency grid. Points where a measured response has sunk into the
// rounding noise of the module's single-precision output (140 dB below its strongest point)
// hold NaN.
struct ResponseCurve {
  std::string label;
  bool ideal = false;
  int32_t group = 0;  // measured curves and their ideal counterparts share a group
  std::vector<double> frequencyHz;
  std::vector<double> magnitudeDb;
  std::vector<double> phaseDegrees;  // unwrapped
};

struct ResponseResult {
  std::string title;
  std::vector<ResponseCurve> curves;
  double fromHz = 0.0;
  double toHz = 0.0;
  double minDb = -120.0;
  // The response measured at two levels differs: the module is not linear in its input.
  bool nonlinear = false;
  std::vector<std::string> warnings;
};

// Points per decade of the frequency grid.
constexpr int32_t kPointsPerDecade = 320;

// Throws ToolError.
ResponseResult measureResponse(const ResponseOptions& options);
int runResponse(const ResponseOptions& options);

}  // namespace modhost

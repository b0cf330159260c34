// The textbook response of the KR_Cascadix2 filter: the same design formulas as the module's
// table-driven coefficient path, but with exact sine, cosine, power and exponential, so a
// measured curve can be judged against what the design intends.
#pragma once

#include <complex>
#include <cstdint>
#include <string>

#include "host_instance.h"

namespace modhost {

constexpr const char* kCascadeIdentifier = "KR_Cascadix2";

// The filter's controls as its pins hold them: raw buffer samples and list item numbers.
struct CascadeSettings {
  double cutoffSample = 100.0;  // "Freq(Hz) | Pitch(v)" buffer sample
  double qSample = 0.2;         // "Q | Res(v)" buffer sample
  int32_t filterType = 0;       // 0 LP, 1 HP, 2 BP1, 3 BP2, 4 Notch
  int32_t gainCompensation = 0;
  int32_t stages = 1;     // 1..8
  int32_t inputMode = 0;  // 0 Hz/Q, 1 Pitch/Res, 2 Hz/Res, 3 Pitch/Q
  double sampleRate = 44100.0;
};

// One normalised biquad section (a0 = 1), applied `stages` times, then scaled by `gain`.
struct CascadeDesign {
  double cutoffHz = 0.0;
  double q = 0.0;
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double gain = 1.0;
  int32_t stages = 1;
};

CascadeDesign designCascade(const CascadeSettings& settings);
// H(e^jw) of the whole cascade at `frequencyHz`.
std::complex<double> cascadeResponse(const CascadeDesign& design, double frequencyHz,
                                     double sampleRate);

// Whether `instance` is the KR_Cascadix2 filter (identifier and pin names), and if so its
// settings as the pins hold them after they were applied. Returns false for any other module.
bool readCascadeSettings(const host::ModuleLibrary& library, const host::HostInstance& instance,
                         CascadeSettings* settings);

}  // namespace modhost

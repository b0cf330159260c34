// The textbook response of the KR_Cascadix2 filter, for tools that draw it beside a measured one:
// the same design formulas as the module's table-driven coefficient path, but with exact sine,
// cosine, power and exponential, so a measurement can be judged against what the design
// intends. The module's internals stay behind this interface: a tool names no pin and includes
// nothing else of the module.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>

#include "modules/ideal_designs/ideal_designs.h"

namespace cascade_ideal {

// The identifier of the module this design belongs to.
constexpr const char* kModuleIdentifier = "KR_Cascadix2";

// The filter's controls as its pins hold them: raw buffer samples and list item numbers.
struct CascadeSettings {
  double cutoffSample = 100.0;  // cutoff pin's buffer sample
  double qSample = 0.2;         // Q pin's buffer sample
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

// The settings an opened instance holds, read by pin number: `pinValue(n)` gives pin n's value as
// the host holds it (an Audio pin's buffer sample, a List pin's item number). False when
// `pinCount` is not the module's.
bool settingsFromPins(const std::function<double(int32_t pin)>& pinValue, int32_t pinCount,
                      double sampleRate, CascadeSettings* settings);

// The design's response for the settings an opened instance holds (the row of the ideal design
// table, modules/ideal_designs); empty when `pinCount` is not the module's.
ideal_designs::Response responseFromPins(const ideal_designs::PinValue& pinValue, int32_t pinCount,
                                         double sampleRate);

}  // namespace cascade_ideal

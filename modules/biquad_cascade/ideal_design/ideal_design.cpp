/*
 * Designs the cascade with exact sine, cosine, power and exponential and evaluates its frequency
 * response. settingsFromPins turns the host's pin values into CascadeSettings. designCascade maps
 * the raw samples to Hz and Q, picks the output gain and forms one normalised biquad section.
 * cascadeResponse multiplies that section's response once per stage and scales it by the gain. The
 * gain compensation takes its multipliers from the module's own knot table,
 * cascade::GainCompKnots.
 */
#include "ideal_design.h"

#include <algorithm>
#include <cmath>

#include "biquad_cascade_module.h"
// The module's own knot table: the ideal design and the module share one set of figures.
#include "filter_tables.h"

namespace cascade_ideal {
namespace {

constexpr double kPi = 3.141592653589793;

// Q at the compensation's first step; below it the factor runs linearly up to 4.5 at Q = 0.
constexpr double kGainCompStep = 89.5 / 512.0;
// A Q above this is evaluated as 89.5.
constexpr double kGainCompMaxQ = 89.5;

// The compensation factor's closed form for Q >= kGainCompStep.
double gainCompensationFormula(double q, int32_t stages) {
  const double l = std::log(q);
  const double base = std::exp(((-0.0041 * l - 0.0144) * l - 0.2461) * l + 0.2759);
  // A stage count outside 1..8 takes the nearest column.
  const int32_t column = std::clamp(stages, 1, 8) - 1;
  double multiplier;
  if (l < 0.0) {
    multiplier = cascade::GainCompKnots[0][column];
  } else if (l > 4.0) {
    multiplier = cascade::GainCompKnots[8][column];
  } else {
    const double t = 2.0 * l;
    // At ln Q exactly 4, t is 8. Capping the row at 7 gives f = 1, which lands on the last knot
    // and keeps row + 1 inside the table. For example, q = e^1.25 gives t = 2.5, row 2 and f =
    // 0.5: the multiplier lies halfway between rows 2 and 3.
    const int row = std::min(static_cast<int>(t), 7);
    const double f = t - row;
    multiplier =
        cascade::GainCompKnots[row][column] +
        (cascade::GainCompKnots[row + 1][column] - cascade::GainCompKnots[row][column]) * f;
  }
  return base * multiplier;
}

double gainCompensation(double q, int32_t stages) {
  q = std::min(q, kGainCompMaxQ);
  if (q >= kGainCompStep) return gainCompensationFormula(q, stages);
  const double first = gainCompensationFormula(kGainCompStep, stages);
  // Linear from 4.5 at Q = 0 to the formula's value at the first step. A negative Q counts as 0.
  // For example, Q at half the step gives the midpoint between 4.5 and that value.
  return 4.5 + (first - 4.5) * std::max(q, 0.0) / kGainCompStep;
}

}  // namespace

CascadeDesign designCascade(const CascadeSettings& settings) {
  CascadeDesign design;
  // Mode 1 is both pitch and resonance, 2 only resonance, 3 only pitch; any other value reads as
  // Hz/Q.
  const bool pitchMode = settings.inputMode == 1 || settings.inputMode == 3;
  const bool resonanceMode = settings.inputMode == 1 || settings.inputMode == 2;
  double hz = settings.cutoffSample * 10.0;
  // A sample of 0.5 gives 440 Hz, and each 0.1 above or below moves one octave.
  if (pitchMode) hz = 440.0 * std::pow(2.0, 10.0 * settings.cutoffSample - 5.0);
  double q = settings.qSample * 10.0;
  if (resonanceMode) {
    // Clamping the sample to 0..1 keeps the Q between exp(0.05) - 0.6 and exp(0.05 e^4.5) - 0.6.
    q = std::exp(0.05 * std::exp(4.5 * std::clamp(settings.qSample, 0.0, 1.0))) - 0.6;
  }
  design.stages = std::clamp(settings.stages, 1, 8);
  design.gain = 1.0;
  // The gain is computed from the mapped Q before the 0.001 floor below is applied.
  if (settings.gainCompensation != 0 && settings.filterType <= 2) {
    design.gain = gainCompensation(q, design.stages);
  }

  const double nyquist = settings.sampleRate * 0.5;
  // Limited to 1 Hz .. nyquist, so w never exceeds pi. For example, 1000 Hz at 44100 Hz gives w of
  // about 0.1425.
  hz = std::min(std::max(hz, 1.0), nyquist);
  q = std::max(q, 0.001);
  design.cutoffHz = hz;
  design.q = q;
  const double w = 2.0 * kPi * hz / settings.sampleRate;
  const double s = std::sin(w);
  const double c = std::cos(w);
  const double alpha = s / (2.0 * q);
  const double n = 1.0 / (1.0 + alpha);
  double b0, b1, b2;
  switch (settings.filterType) {
    case 0:
      b0 = (1.0 - c) * 0.5;
      b1 = 1.0 - c;
      b2 = b0;
      break;
    case 1:
      b0 = (1.0 + c) * 0.5;
      b1 = -1.0 - c;
      b2 = b0;
      break;
    case 2:
      b0 = s * 0.5;
      b1 = 0.0;
      b2 = -b0;
      break;
    case 3:
      b0 = alpha;
      b1 = 0.0;
      b2 = -alpha;
      break;
    // Type 4 and any value not matched above get the notch numerator.
    default:
      b0 = 1.0;
      b1 = -2.0 * c;
      b2 = 1.0;
      break;
  }
  design.b0 = b0 * n;
  design.b1 = b1 * n;
  design.b2 = b2 * n;
  design.a1 = -2.0 * c * n;
  design.a2 = (1.0 - alpha) * n;
  return design;
}

std::complex<double> cascadeResponse(const CascadeDesign& design, double frequencyHz,
                                     double sampleRate) {
  const double w = 2.0 * kPi * frequencyHz / sampleRate;
  const std::complex<double> z1 = std::polar(1.0, -w);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> section =
      (design.b0 + design.b1 * z1 + design.b2 * z2) / (1.0 + design.a1 * z1 + design.a2 * z2);
  // The product starts at the gain and takes the section once per stage.
  std::complex<double> response = design.gain;
  for (int32_t k = 0; k < design.stages; ++k) response *= section;
  return response;
}

bool settingsFromPins(const std::function<double(int32_t pin)>& pinValue, int32_t pinCount,
                      double sampleRate, CascadeSettings* settings) {
  using Pin = BiquadCascadeModule::PinNumber;
  // Only a pin count one past the input mode pin is accepted.
  if (pinCount != Pin::InputModePin + 1) return false;
  settings->cutoffSample = pinValue(Pin::CutoffPin);
  settings->qSample = pinValue(Pin::QPin);
  // The casts truncate the host's list values toward zero.
  settings->filterType = static_cast<int32_t>(pinValue(Pin::FilterTypePin));
  settings->gainCompensation = static_cast<int32_t>(pinValue(Pin::GainCompensationPin));
  // The stages pin counts from 0, so adding 1 gives the stage count; designCascade clamps it to
  // 1..8.
  settings->stages = static_cast<int32_t>(pinValue(Pin::FilterStagesPin)) + 1;
  settings->inputMode = static_cast<int32_t>(pinValue(Pin::InputModePin));
  settings->sampleRate = sampleRate;
  return true;
}

}  // namespace cascade_ideal

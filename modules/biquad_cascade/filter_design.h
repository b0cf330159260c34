// Coefficient design of the biquad cascade: from one cutoff and one Q control sample to the
// normalised coefficient set that every stage shares and the output gain-compensation factor.
//
// Pure functions of (control samples, settings, tables): they touch no module, so a caller may
// design several coefficient sets ahead. Only table reads and arithmetic, all in double
// precision, no transcendental function; table positions truncate toward zero.
//
// Responses (w = 2 pi cutoff / sample rate, alpha = sin w / 2Q), normalised by 1 / (1 + alpha):
//   LP     b = (1 - cos w)/2, 1 - cos w, (1 - cos w)/2
//   HP     b = (1 + cos w)/2, -(1 + cos w), (1 + cos w)/2
//   BP1    b = sin w / 2, 0, -sin w / 2            (peak gain Q)
//   BP2    b = alpha, 0, -alpha                     (peak gain 1)
//   Notch  b = 1, -2 cos w, 1
//   all    a1 = -2 cos w, a2 = 1 - alpha
#pragma once

#include <cstdint>

#include "biquad_cascade_module.h"
#include "filter_tables.h"

// What a design reads of the instance besides the two control samples.
struct FilterSettings {
  double nyquist;            // Hz; 0.99 * nyquist limits the cutoff in every mode
  double radiansPerHz;       // 2 pi / sample rate
  int32_t inputMode;         // 0 Hz/Q, 1 Pitch/Res, 2 Hz/Res, 3 Pitch/Q; any other reads as Hz/Q
  int32_t filterType;        // 0 LP, 1 HP, 2 BP1, 3 BP2, 4 Notch; others design nothing
  int32_t gainCompensation;  // non-zero: on
  int32_t stageCount;        // active stages; selects the gain compensation row
};

struct BiquadCoefficients {
  double b0, b1, b2, a1, a2;
};

// One complete update: the factor always, the coefficients only when `hasCoefficients`.
struct ControlDesign {
  BiquadCoefficients coefficients;
  double gainFactor;
  bool hasCoefficients;
};

inline FilterSettings filterSettingsOf(const BiquadCascadeModule& module) noexcept {
  return {module.nyquist,    module.radiansPerHz,     module.inputMode,
          module.filterType, module.gainCompensation, module.stageCount};
}

inline bool isPitchMode(int32_t inputMode) noexcept {
  return inputMode == BiquadCascadeModule::PitchRes || inputMode == BiquadCascadeModule::PitchQ;
}
inline bool isResonanceMode(int32_t inputMode) noexcept {
  return inputMode == BiquadCascadeModule::PitchRes || inputMode == BiquadCascadeModule::HzRes;
}

// Cutoff in Hz: the sample times 10, or in the pitch modes 440 * 2^(10 * sample - 5) from the
// pitch table (0.5 is 440 Hz, each 0.1 one octave), limited to 0.99 * nyquist.
inline double cutoffHzOf(float cutoffSample, const FilterSettings& settings,
                         const FilterTables& tables) noexcept {
  if (!isPitchMode(settings.inputMode)) return static_cast<double>(cutoffSample) * 10.0;
  const double position = static_cast<double>(cutoffSample) * 5000.0 + 1000.0;
  return readPitchTable(tables, position, 0.99 * settings.nyquist);
}

// Q: the sample times 10, or in the resonance modes from the resonance table (0 is about 0.45,
// 1 and above about 89.49).
inline double qOf(float qSample, const FilterSettings& settings,
                  const FilterTables& tables) noexcept {
  if (!isResonanceMode(settings.inputMode)) return static_cast<double>(qSample) * 10.0;
  return readTable<0, 512>(tables.ResonanceTable, static_cast<double>(qSample) * 512.0);
}

// Output factor for a mapped Q (before the design's lower limit): 1.0 unless compensation is on
// and the type is at most BP1 (LP, HP, BP1, whose level rises with Q; BP2 and Notch never get
// compensation). A stage count outside 1..8 takes the nearest row.
inline double gainCompensationOf(double q, const FilterSettings& settings,
                                 const FilterTables& tables) noexcept {
  if (settings.gainCompensation == 0 || settings.filterType > BiquadCascadeModule::BandPass1) {
    return 1.0;
  }
  int32_t row = settings.stageCount - 1;
  row = row > kGainCompRows - 1 ? kGainCompRows - 1 : (row < 0 ? 0 : row);
  return readTable<0, 512>(tables.GainCompTable[row], (1.0 / 89.5) * q * 512.0);
}

// Designs the normalised coefficients for a cutoff in Hz (limited to 1..0.99 x nyquist, a cutoff
// that is not a number taken as 1) and a Q (at least 0.001, likewise). Returns false, designing
// nothing, for a filter type outside 0..4, and for an angle outside 0..pi, which only settings
// whose nyquist and radiansPerHz disagree can produce.
inline bool designBiquadCoefficients(double cutoffHz, double q, const FilterSettings& settings,
                                     const FilterTables& tables,
                                     BiquadCoefficients* designed) noexcept {
  if (!(cutoffHz >= 1.0)) cutoffHz = 1.0;
  // The pitch modes' limit, 0.99 x nyquist, holds in every mode: at nyquist itself the sine is
  // zero and the poles sit on the unit circle at z = -1, where a cascade rings or grows forever.
  if (cutoffHz > 0.99 * settings.nyquist) cutoffHz = 0.99 * settings.nyquist;
  if (!(q >= 0.001)) q = 0.001;
  // The angle in thousandths of a radian; cos w is read as sin(w + pi/2). For any sample rate
  // these positions stay below 4713, so the index range never changes a regular read.
  const double sinePosition = cutoffHz * settings.radiansPerHz * 1000.0;
  const double s = readTable<0, 4713>(tables.SineTable, sinePosition);
  const double c = readTable<0, 4713>(tables.SineTable, sinePosition + 1570.7963267948965);
  const double alpha = s / (2.0 * q);
  const double n = 1.0 / (1.0 + alpha);
  if (!(alpha > -0.5)) return false;

  double b0, b1, b2;
  switch (settings.filterType) {
    case BiquadCascadeModule::LowPass:
      b0 = (1.0 - c) * 0.5;
      b1 = 1.0 - c;
      b2 = (1.0 - c) * 0.5;
      break;
    case BiquadCascadeModule::HighPass:
      b0 = (-1.0 - c) * -0.5;
      b1 = -1.0 - c;
      b2 = (-1.0 - c) * -0.5;
      break;
    case BiquadCascadeModule::BandPass1:
      b0 = s * 0.5;
      b1 = 0.0;
      b2 = -(s * 0.5);
      break;
    case BiquadCascadeModule::BandPass2:
      b0 = alpha;
      b1 = 0.0;
      b2 = -alpha;
      break;
    case BiquadCascadeModule::Notch:
      b0 = 1.0;
      b1 = -2.0 * c;
      b2 = 1.0;
      break;
    default:
      return false;
  }
  designed->b0 = b0 * n;
  designed->b1 = b1 * n;
  designed->b2 = b2 * n;
  designed->a1 = -2.0 * c * n;
  designed->a2 = (1.0 - alpha) * n;
  return true;
}

// A whole coefficient update from the two control samples, as the module performs it.
inline ControlDesign designFromControls(float cutoffSample, float qSample,
                                        const FilterSettings& settings,
                                        const FilterTables& tables) noexcept {
  ControlDesign design{};
  const double hz = cutoffHzOf(cutoffSample, settings, tables);
  const double q = qOf(qSample, settings, tables);
  design.gainFactor = gainCompensationOf(q, settings, tables);
  design.hasCoefficients = designBiquadCoefficients(hz, q, settings, tables, &design.coefficients);
  return design;
}

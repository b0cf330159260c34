// Coefficient design of the biquad cascade: from one cutoff and one Q control sample to the
// normalised coefficient set that every stage shares and the output gain-compensation factor.
//
// Pure functions of (control samples, settings, tables): they touch no filter state, so a caller
// may design several coefficient sets ahead. Only table reads and arithmetic, all in double
// precision, no transcendental function; table positions truncate toward zero. They are the
// one-at-a-time instances of the lane design in lane_design.h, which the kernels run several
// looks at a time.
//
// Responses (w = 2 pi cutoff / sample rate, alpha = sin w / 2Q), normalised by 1 / (1 + alpha):
//   LP     b = (1 - cos w)/2, 1 - cos w, (1 - cos w)/2
//   HP     b = (1 + cos w)/2, -(1 + cos w), (1 + cos w)/2
//   BP1    b = sin w / 2, 0, -sin w / 2            (peak gain Q)
//   BP2    b = alpha, 0, -alpha                     (peak gain 1)
//   Notch  b = 1, -2 cos w, 1
//   all    a1 = -2 cos w, a2 = 1 - alpha
//
// Declarations and plain types only: this header is also read by the kernel translation units,
// which are compiled for wider instruction sets, and must not give them inline functions whose
// wide copies the linker could pick for the whole library.
#pragma once

#include <cstdint>

#include "filter_tables.h"

namespace cascade {

// The values of the "Filter Type" and "Input Mode" pins.
struct FilterSettingCodes {
  enum FilterType : int16_t { LowPass = 0, HighPass = 1, BandPass1 = 2, BandPass2 = 3, Notch = 4 };
  enum InputMode : int16_t { HzQ = 0, PitchRes = 1, HzRes = 2, PitchQ = 3 };
};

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

bool isPitchMode(int32_t inputMode) noexcept;
bool isResonanceMode(int32_t inputMode) noexcept;

// Cutoff in Hz: the sample times 10, or in the pitch modes 440 * 2^(10 * sample - 5) from the
// pitch table (0.5 is 440 Hz, each 0.1 one octave), limited to 0.99 * nyquist.
double cutoffHzOf(float cutoffSample, const FilterSettings& settings,
                  const FilterTables& tables) noexcept;

// Q: the sample times 10, or in the resonance modes from the resonance table (0 is about 0.45,
// 1 and above about 89.49).
double qOf(float qSample, const FilterSettings& settings, const FilterTables& tables) noexcept;

// Output factor for a mapped Q (before the design's lower limit): 1.0 unless compensation is on
// and the type is at most BP1 (LP, HP, BP1, whose level rises with Q; BP2 and Notch never get
// compensation). A stage count outside 1..8 takes the nearest row.
double gainCompensationOf(double q, const FilterSettings& settings,
                          const FilterTables& tables) noexcept;

// Designs the normalised coefficients for a cutoff in Hz (limited to 1..0.99 x nyquist, a cutoff
// that is not a number taken as 1) and a Q (at least 0.001, likewise). Returns false, designing
// nothing, for a filter type outside 0..4, and for an angle outside 0..pi, which only settings
// whose nyquist and radiansPerHz disagree can produce.
bool designBiquadCoefficients(double cutoffHz, double q, const FilterSettings& settings,
                              const FilterTables& tables, BiquadCoefficients* designed) noexcept;

// A whole coefficient update from the two control samples, as the module performs it.
ControlDesign designFromControls(float cutoffSample, float qSample, const FilterSettings& settings,
                                 const FilterTables& tables) noexcept;

}  // namespace cascade

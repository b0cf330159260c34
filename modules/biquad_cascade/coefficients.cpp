#include "biquad_cascade_module.h"
#include "filter_design.h"

void BiquadCascadeModule::updateCoefficients(float cutoffSample, float qSample) noexcept {
  lastCutoff = cutoffSample;
  lastQ = qSample;
  const ControlDesign design =
      designFromControls(cutoffSample, qSample, filterSettingsOf(*this), filterTables());
  gainFactor = design.gainFactor;
  if (design.hasCoefficients) {
    b0 = design.coefficients.b0;
    b1 = design.coefficients.b1;
    b2 = design.coefficients.b2;
    a1 = design.coefficients.a1;
    a2 = design.coefficients.a2;
  }
}

void BiquadCascadeModule::designBiquad(double cutoffHz, double q) noexcept {
  BiquadCoefficients designed;
  if (designBiquadCoefficients(cutoffHz, q, filterSettingsOf(*this), filterTables(), &designed)) {
    b0 = designed.b0;
    b1 = designed.b1;
    b2 = designed.b2;
    a1 = designed.a1;
    a2 = designed.a2;
  }
}

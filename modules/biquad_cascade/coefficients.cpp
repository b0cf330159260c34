#include "biquad_cascade_module.h"

void BiquadCascadeModule::updateCoefficients(float, float) noexcept {}
void BiquadCascadeModule::designBiquad(double, double) noexcept {}

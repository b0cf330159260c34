#include "biquad_cascade_module.h"

void BiquadCascadeModule::onPinStatusChange(Pin&) noexcept {}
void BiquadCascadeModule::processFiltering(void*, int32_t, int32_t) noexcept {}
void BiquadCascadeModule::processWatchingInput(void*, int32_t, int32_t) noexcept {}
void BiquadCascadeModule::processFilteringToSleep(void*, int32_t, int32_t) noexcept {}
void BiquadCascadeModule::clearStageState(int, int) noexcept {}

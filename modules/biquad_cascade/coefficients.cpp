// The one-at-a-time coefficient design: the scalar lane of lane_design.h, for the core's looks at
// the controls and for every caller of filter_design.h.
#include "cascade_state.h"
#include "filter_design.h"
#include "lane_design.h"

namespace cascade {
namespace {
using ScalarDesigner = LaneDesigner<ScalarDesign>;
}  // namespace

// Only codes 1 and 3 read the cutoff through the pitch table. Every other value, including codes
// outside 0..3, counts as a Hz cutoff.
bool isPitchMode(int32_t inputMode) noexcept {
  return inputMode == FilterSettingCodes::PitchRes || inputMode == FilterSettingCodes::PitchQ;
}
bool isResonanceMode(int32_t inputMode) noexcept {
  return inputMode == FilterSettingCodes::PitchRes || inputMode == FilterSettingCodes::HzRes;
}

double cutoffHzOf(float cutoffSample, const FilterSettings& settings,
                  const FilterTables& tables) noexcept {
  // The scalar lane's representable test always answers true, so this flag stays true and needs no
  // check after the read.
  bool inRange = true;
  return ScalarDesigner(DesignSettings(settings, tables)).cutoffHz(cutoffSample, &inRange);
}

double qOf(float qSample, const FilterSettings& settings, const FilterTables& tables) noexcept {
  bool inRange = true;
  return ScalarDesigner(DesignSettings(settings, tables)).q(qSample, &inRange);
}

double gainCompensationOf(double q, const FilterSettings& settings,
                          const FilterTables& tables) noexcept {
  bool inRange = true;
  return ScalarDesigner(DesignSettings(settings, tables)).gainFactor(q, &inRange);
}

// Skips the mapping from control samples: readAngles gets the Hz and Q directly, with a factor of
// 1.0 that is then ignored and every lane in range. Only the limits, the sine and cosine reads and
// the coefficient arithmetic run.
bool designBiquadCoefficients(double cutoffHz, double q, const FilterSettings& settings,
                              const FilterTables& tables, BiquadCoefficients* designed) noexcept {
  const DesignSettings prepared(settings, tables);
  const ScalarDesigner designer(prepared);
  const DesignedLanes<ScalarDesign> lanes =
      designer.complete(designer.readAngles(cutoffHz, q, 1.0, true));
  // The count is 0 when alpha is not above -0.5, where 1 + alpha would not be positive, or when
  // the type is outside 0..4. On false, *designed is left as it was.
  if (lanes.hasCoefficients == 0) return false;
  *designed = {lanes.b0, lanes.b1, lanes.b2, lanes.a1, lanes.a2};
  return true;
}

// readTables maps both samples, reads the gain factor for the mapped Q and then the angles;
// complete then forms the coefficients.
ControlDesign designFromControls(float cutoffSample, float qSample, const FilterSettings& settings,
                                 const FilterTables& tables) noexcept {
  const DesignSettings prepared(settings, tables);
  const ScalarDesigner designer(prepared);
  const DesignedLanes<ScalarDesign> lanes =
      designer.complete(designer.readTables(cutoffSample, qSample));
  ControlDesign design{};
  // The factor is copied even when no coefficients result, so a caller always gets a usable output
  // level.
  design.gainFactor = lanes.gainFactor;
  design.hasCoefficients = lanes.hasCoefficients != 0;
  // Without coefficients, the value-initialised struct leaves all five at zero.
  if (design.hasCoefficients) {
    design.coefficients = {lanes.b0, lanes.b1, lanes.b2, lanes.a1, lanes.a2};
  }
  return design;
}

FilterSettings designSettings(const CascadeState& state, const DesignPins& pins) noexcept {
  // The braces follow FilterSettings' field order: nyquist, radiansPerHz, inputMode, filterType,
  // gainCompensation, stageCount.
  return {state.nyquist,   state.radiansPerHz,    pins.inputMode,
          pins.filterType, pins.gainCompensation, state.stageCount};
}

void updateCoefficients(CascadeState& state, float cutoffSample, float qSample,
                        const FilterSettings& settings) noexcept {
  // The samples are recorded before designing, so they are kept even when the design yields no
  // coefficients.
  state.lastCutoff = cutoffSample;
  state.lastQ = qSample;
  const ControlDesign design = designFromControls(cutoffSample, qSample, settings, filterTables());
  state.gainFactor = design.gainFactor;
  // Only a design with coefficients reaches putCoefficients. Otherwise the state's coefficients
  // are not passed anything new here, while the gain factor above is always replaced.
  if (design.hasCoefficients) putCoefficients(state, design.coefficients);
}

}  // namespace cascade

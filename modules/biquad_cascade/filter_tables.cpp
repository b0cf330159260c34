#include "filter_tables.h"

#include <cfenv>
#include <limits>

namespace cascade {

void buildFilterTables(FilterTables& tables) noexcept {
  for (int32_t i = 0; i <= kPitchTableSize - 2; ++i) {
    tables.PitchTable[i] = 440.0 * std::pow(2.0, (i - 1000) * 0.002 - 5.0);
  }
  tables.PitchTable[kPitchTableSize - 1] = std::numeric_limits<double>::infinity();

  for (int32_t k = 0; k <= kSineTableSize - 2; ++k) tables.SineTable[k] = std::sin(k * 0.001);
  // The last entries of the sine and resonance tables are sin(4.713) and exp(0.05 exp(4.5)) - 0.6:
  // the entries before them have exactly these arguments (4713 * 0.001 and 4.5 * 512 / 512 are
  // exact), so they are copied rather than written as constant expressions, which the compiler
  // may evaluate with other rounding than the run-time library's.
  tables.SineTable[kSineTableSize - 1] = tables.SineTable[kSineTableSize - 2];

  for (int32_t i = 0; i <= kResonanceTableSize - 2; ++i) {
    tables.ResonanceTable[i] = std::exp(0.05 * std::exp(4.5 * i * (1.0 / 512.0))) - 0.6;
  }
  tables.ResonanceTable[kResonanceTableSize - 1] = tables.ResonanceTable[kResonanceTableSize - 2];

  // Entry i stands for Q = i * 89.5 / 512; the factor is a cubic in ln Q, exponentiated, times
  // the stage count's multiplier interpolated between the knots around ln Q.
  for (int32_t i = 1; i <= kGainCompTableSize - 2; ++i) {
    const double x = i * 0.1748046875;
    const double lnQ = std::log(x);
    const double base = std::exp(((-0.0041 * lnQ - 0.0144) * lnQ - 0.2461) * lnQ + 0.2759);
    for (int32_t k = 0; k < kGainCompRows; ++k) {
      double multiplier;
      if (lnQ < 0.0) {
        multiplier = GainCompKnots[0][k];
      } else if (lnQ >= 4.0) {
        // At exactly 4 (no entry's Q is e^4) the interpolation would also give the last knot.
        multiplier = GainCompKnots[kGainCompKnotRows - 1][k];
      } else {
        const double knotPosition = 2.0 * lnQ;
        const int32_t knot = static_cast<int32_t>(knotPosition);
        const double fraction = knotPosition - knot;
        multiplier = GainCompKnots[knot][k] +
                     (GainCompKnots[knot + 1][k] - GainCompKnots[knot][k]) * fraction;
      }
      tables.GainCompTable[k][i] = base * multiplier;
    }
  }
  for (int32_t k = 0; k < kGainCompRows; ++k) {
    tables.GainCompTable[k][0] = 4.5;
    tables.GainCompTable[k][kGainCompTableSize - 1] =
        0.225 * GainCompKnots[kGainCompKnotRows - 1][k];
  }
}

namespace {
FilterTables libraryTables;

// Runs when the dynamic loader maps the library, before any caller can reach it: so no open pays
// for the build, and no thread ever sees the tables unfinished, without any lock.
// The loading thread's rounding mode and flush settings (x87 and SSE alike) must not shape the
// tables: they are built under the default environment, and the loader gets its own back.
__attribute__((constructor)) void buildLibraryTables() {
  std::fenv_t loaderEnvironment;
  std::fegetenv(&loaderEnvironment);
  std::fesetenv(FE_DFL_ENV);
  buildFilterTables(libraryTables);
  std::fesetenv(&loaderEnvironment);
}
}  // namespace

const FilterTables& filterTables() noexcept { return libraryTables; }

}  // namespace cascade

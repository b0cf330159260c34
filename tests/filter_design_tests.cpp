// The filter's lookup tables and coefficient design, with the module's sources compiled in so the
// tests reach the module object, its tables and the design functions directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "biquad_cascade_module.h"
#include "filter_design.h"
#include "filter_processing_support.h"
#include "filter_tables.h"

namespace {

using cascade::BiquadCoefficients;
using cascade::buildFilterTables;
using cascade::CascadeCore;
using cascade::CascadeState;
using cascade::cutoffHzOf;
using cascade::designBiquadCoefficients;
using cascade::DesignPins;
using cascade::FilterSettingCodes;
using cascade::FilterSettings;
using cascade::FilterTables;
using cascade::filterTables;
using cascade::GainCompKnots;
using cascade::kGainCompRows;
using cascade::kMaxStages;
using cascade::limitedPitchEntry;
using cascade::qOf;
using cascade::readPitchTable;
using cascade::readTable;
using cascade::StageState;
using cascade::TablePosition;
using cascade::tablePosition;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// A cascade core prepared at a sample rate as an instance's open prepares it, with the setting
// pins its designs read (the module's defaults until a test sets them).
struct OpenedCore {
  void updateCoefficients(float cutoffSample, float qSample) {
    core.updateCoefficients(cutoffSample, qSample, pins);
  }
  void designBiquad(double cutoffHz, double q) { core.designBiquad(cutoffHz, q, pins); }
  const CascadeState& state() const { return core.state(); }

  CascadeCore core;
  DesignPins pins = {FilterSettingCodes::LowPass, 0, FilterSettingCodes::HzQ};
};

std::unique_ptr<OpenedCore> openedCore(float sampleRate, int32_t blockSize = 1024) {
  auto opened = std::make_unique<OpenedCore>();
  opened->core.prepare(sampleRate, blockSize);
  return opened;
}

BiquadCoefficients coefficientsOf(const CascadeState& state) {
  return {state.b0, state.b1, state.b2, state.a1, state.a2};
}
BiquadCoefficients coefficientsOf(const OpenedCore& opened) {
  return coefficientsOf(opened.state());
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameBits(const BiquadCoefficients& a, const BiquadCoefficients& b) {
  return sameBits(a.b0, b.b0) && sameBits(a.b1, b.b1) && sameBits(a.b2, b.b2) &&
         sameBits(a.a1, b.a1) && sameBits(a.a2, b.a2);
}

bool allFinite(const BiquadCoefficients& c) {
  return std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2) && std::isfinite(c.a1) &&
         std::isfinite(c.a2);
}

const BiquadCoefficients kSentinel = {0.125, -0.25, 0.375, -0.5, 0.625};

// The pitch table exactly as an open at one sample rate fills it when the table itself carries
// that rate's limit, written down plainly; and the plain interpolating read over it.
std::vector<double> pitchTableBuiltForRate(float sampleRate) {
  const double limit = 0.99 * (static_cast<double>(sampleRate) * 0.5);
  std::vector<double> table(7002);
  for (int i = 0; i <= 7000; ++i) {
    const double v = 440.0 * std::pow(2.0, (i - 1000) * 0.002 - 5.0);
    table[i] = v < limit ? v : limit;
  }
  table[7001] = limit;
  return table;
}

double plainRead(const std::vector<double>& table, double position, int lo, int hi) {
  int i = static_cast<int>(position);  // callers keep positions inside the 32-bit range
  const double f = position - i;
  if (i > hi) {
    i = hi;
  } else if (i < lo) {
    i = lo;
  }
  return table[i] + (table[i + 1] - table[i]) * f;
}

// ---------------------------------------------------------------------------------------------
// Tables

// A table entry and the figure it holds.
struct TableFigure {
  int32_t entry;
  double value;
};

// Resonance entries 0, 256 and 512: Q at the bottom, the middle and the top of the range.
const TableFigure kResonanceFigures[] = {{0, 0.451271}, {256, 1.007028}, {512, 89.494270}};

TEST(FilterTables, PitchEntriesFollowTheOctaveGrid) {
  const FilterTables& tables = filterTables();
  const TableFigure figures[] = {{0, 3.4375}, {1000, 13.75}, {3500, 440.0}, {7000, 56320.0}};
  for (const TableFigure& f : figures) EXPECT_EQ(tables.PitchTable[f.entry], f.value) << f.entry;
  // Every 500 entries is one octave, exactly.
  for (int i = 0; i <= 7000; i += 500) {
    EXPECT_EQ(tables.PitchTable[i], 3.4375 * std::ldexp(1.0, i / 500)) << i;
  }
  for (int i = 1; i <= 7000; ++i) ASSERT_GT(tables.PitchTable[i], tables.PitchTable[i - 1]) << i;
  // Stored without a limit: the reading instance supplies it.
  EXPECT_EQ(tables.PitchTable[7001], kInf);
}

TEST(FilterTables, PitchLimitAt44100) {
  const FilterTables& tables = filterTables();
  const double limit = 0.99 * 22050.0;
  EXPECT_EQ(limit, 21829.5);
  const TableFigure belowTheLimit[] = {{0, 3.4375}, {1000, 13.75}, {3500, 440.0}};
  for (const TableFigure& f : belowTheLimit) {
    EXPECT_EQ(limitedPitchEntry(tables, f.entry, limit), f.value) << f.entry;
  }
  EXPECT_NEAR(limitedPitchEntry(tables, 6316, limit), 21819.94, 0.005);
  EXPECT_LT(limitedPitchEntry(tables, 6316, limit), limit);
  for (int i = 6317; i <= 7001; ++i) EXPECT_EQ(limitedPitchEntry(tables, i, limit), limit) << i;
}

TEST(FilterTables, AboveAbout113778HzNoRegularPitchEntryIsLimited) {
  const FilterTables& tables = filterTables();
  const double limit = 0.99 * (120000.0 * 0.5);
  for (int i = 0; i <= 7000; ++i) {
    ASSERT_EQ(limitedPitchEntry(tables, i, limit), tables.PitchTable[i]) << i;
  }
  EXPECT_EQ(limitedPitchEntry(tables, 7000, limit), 56320.0);
  EXPECT_EQ(limitedPitchEntry(tables, 7001, limit), 59400.0);
  // Entry 3500 stays 440 Hz down to a sample rate of about 889.
  EXPECT_EQ(limitedPitchEntry(tables, 3500, 0.99 * (890.0 * 0.5)), 440.0);
  EXPECT_LT(limitedPitchEntry(tables, 3500, 0.99 * (888.0 * 0.5)), 440.0);
}

TEST(FilterTables, SineEntries) {
  const FilterTables& tables = filterTables();
  for (int k = 0; k <= 4713; ++k) ASSERT_EQ(tables.SineTable[k], std::sin(k * 0.001)) << k;
  EXPECT_EQ(tables.SineTable[0], 0.0);
  EXPECT_EQ(tables.SineTable[4714], tables.SineTable[4713]);
  EXPECT_NEAR(tables.SineTable[4713], -0.99999981, 1e-8);
  EXPECT_LT(tables.SineTable[3142], 0.0);
  EXPECT_NEAR(tables.SineTable[3142], -0.000407, 5e-7);
}

TEST(FilterTables, ResonanceEntries) {
  const FilterTables& tables = filterTables();
  for (const TableFigure& f : kResonanceFigures) {
    EXPECT_NEAR(tables.ResonanceTable[f.entry], f.value, 5e-7) << f.entry;
  }
  EXPECT_EQ(tables.ResonanceTable[513], tables.ResonanceTable[512]);
  for (int i = 1; i <= 512; ++i) {
    ASSERT_GT(tables.ResonanceTable[i], tables.ResonanceTable[i - 1]) << i;
  }
}

TEST(FilterTables, GainCompensationEntries) {
  const FilterTables& tables = filterTables();
  const double lastEntries[kGainCompRows] = {0.252,    0.00495,   6.75e-5,    9.45e-7,
                                             1.035e-8, 1.575e-10, 1.0125e-12, 1.0125e-14};
  for (int row = 0; row < kGainCompRows; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(tables.GainCompTable[row][0], 4.5);
    EXPECT_EQ(tables.GainCompTable[row][513], 0.225 * GainCompKnots[8][row]);
    EXPECT_NEAR(tables.GainCompTable[row][513], lastEntries[row], lastEntries[row] * 1e-12);
    for (int i = 1; i <= 512; ++i) ASSERT_GT(tables.GainCompTable[row][i], 0.0) << i;
    // Entries 1..5 (Q below 1) carry knot row 0, entries 313..512 (Q above e^4) knot row 8:
    // there a row is the first row scaled by the ratio of the two knots.
    for (int i = 1; i <= 5; ++i) {
      EXPECT_NEAR(tables.GainCompTable[row][i] / tables.GainCompTable[0][i],
                  GainCompKnots[0][row] / GainCompKnots[0][0], 1e-14);
    }
    for (int i = 313; i <= 512; ++i) {
      ASSERT_NEAR(tables.GainCompTable[row][i] / tables.GainCompTable[0][i],
                  GainCompKnots[8][row] / GainCompKnots[8][0], 1e-14)
          << i;
    }
  }
  EXPECT_NEAR(tables.GainCompTable[0][1], 1.58396, 5e-6);
  EXPECT_NEAR(tables.GainCompTable[7][512], 1.01097e-14, 5e-20);
  // Between the knots the factor falls faster the more stages there are.
  for (int row = 1; row < kGainCompRows; ++row) {
    EXPECT_LT(tables.GainCompTable[row][200], tables.GainCompTable[row - 1][200]) << row;
  }
}

// The tables are complete as soon as the library is loaded, before any instance opens (run on
// its own, as the test runner does, this test is the first code of its process to look).
TEST(FilterTables, CompleteBeforeAnyOpen) {
  const FilterTables& tables = filterTables();
  EXPECT_EQ(tables.PitchTable[3500], 440.0);
  EXPECT_EQ(tables.SineTable[4714], tables.SineTable[4713]);
  EXPECT_NE(tables.SineTable[4713], 0.0);
  EXPECT_EQ(tables.ResonanceTable[513], tables.ResonanceTable[512]);
  for (int row = 0; row < kGainCompRows; ++row) {
    EXPECT_EQ(tables.GainCompTable[row][0], 4.5);
    EXPECT_EQ(tables.GainCompTable[row][513], 0.225 * GainCompKnots[8][row]);
  }
}

TEST(FilterTables, BuiltOnceAndNeverRewrittenByOpen) {
  const FilterTables& first = filterTables();
  auto snapshot = std::make_unique<FilterTables>(first);
  for (float rate : {44100.0f, 8000.0f, 192000.0f, 0.0f, -1.0f, kNaNf}) openedCore(rate);
  EXPECT_EQ(&filterTables(), &first);
  EXPECT_EQ(std::memcmp(snapshot.get(), &first, sizeof(FilterTables)), 0);
  // A fresh build gives the same bits.
  auto rebuilt = std::make_unique<FilterTables>();
  buildFilterTables(*rebuilt);
  EXPECT_EQ(std::memcmp(rebuilt.get(), &first, sizeof(FilterTables)), 0);
}

// ---------------------------------------------------------------------------------------------
// The interpolating read

struct ReadCase {
  double position;
  int32_t index;
  double fraction;
};

TEST(TableRead, TruncatesTowardZeroAndLimitsOnlyTheIndex) {
  const ReadCase cases[] = {
      {0.0, 0, 0.0},
      {2.25, 2, 0.25},
      {3.0, 3, 0.0},
      {3.75, 3, 0.75},    // the highest regular index with its own fraction
      {5.5, 3, 0.5},      // above: index limited, fraction of the unlimited position
      {-0.25, 0, -0.25},  // below: fraction between -1 and 0
      {-1.75, 0, -0.75},
      {-250.0, 0, 0.0},
      {2147483647.75, 3, 0.75},  // the last position the 32-bit range truncates
      {-2147483648.5, 0, -0.5},  // past the range: the position's own fractional part
      {3.0e9 + 0.5, 3, 0.5},
      {-3.0e9 - 0.25, 0, -0.25},
      {1.0e300, 3, 0.0},
      {-1.0e300, 0, 0.0},
      {kInf, 3, 0.0},
      {-kInf, 0, 0.0},
      {kNaN, 0, 0.0},  // not a number: the lowest entry
  };
  const double table[5] = {10.0, 20.0, 40.0, 80.0, 160.0};
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.position);
    const TablePosition at = tablePosition(c.position, 0, 3);
    EXPECT_EQ(at.index, c.index);
    EXPECT_EQ(at.fraction, c.fraction);
    const double expected = table[c.index] + (table[c.index + 1] - table[c.index]) * c.fraction;
    EXPECT_EQ((readTable<0, 3>(table, c.position)), expected);
  }
}

TEST(TableRead, IndexStaysInsideTheRangeForAnyPosition) {
  const double positions[] = {kNaN,         -kNaN,         kInf,           -kInf,
                              1e308,        -1e308,        4.9e-324,       -4.9e-324,
                              2147483648.0, -2147483649.0, 2147483647.999, -2147483648.999,
                              4713.9999999, 4714.0,        4715.5,         -0.9999999,
                              -1.0};
  const int32_t ranges[][2] = {{0, 4713}, {0, 7000}, {0, 512}, {3, 3}, {2, 9}};
  for (const auto& range : ranges) {
    for (double position : positions) {
      const TablePosition at = tablePosition(position, range[0], range[1]);
      EXPECT_GE(at.index, range[0]) << position;
      EXPECT_LE(at.index, range[1]) << position;
      EXPECT_TRUE(std::isfinite(at.fraction)) << position;
      EXPECT_LT(std::fabs(at.fraction), 1.0) << position;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Control mapping

// The per-instance pitch limit gives exactly the values of a table built for that instance's
// own sample rate, at the entries, between a regular and a limited entry, at entry 7001, above
// and below the table.
TEST(PitchMapping, MatchesATableBuiltForEachSampleRate) {
  const FilterTables& tables = filterTables();
  for (float rate : {44100.0f, 48000.0f, 22050.0f, 96000.0f, 192000.0f, 8000.0f, 113778.0f,
                     120000.0f, 890.0f, 100.0f, 1.0f}) {
    SCOPED_TRACE(rate);
    const std::vector<double> reference = pitchTableBuiltForRate(rate);
    const double limit = 0.99 * (static_cast<double>(rate) * 0.5);
    for (int i = 0; i <= 7001; ++i) {
      ASSERT_TRUE(sameBits(limitedPitchEntry(tables, i, limit), reference[i])) << i;
    }
    std::vector<double> positions = {-0.25,  -0.75,  -1.5,    -250.0,   7000.25,    7000.999,
                                     7001.0, 7001.5, 7002.75, 8000.125, 1e6 + 0.375};
    for (int i = 0; i <= 7001; ++i) {
      for (double f : {0.0, 0.125, 0.5, 0.9375}) positions.push_back(i + f);
    }
    for (double position : positions) {
      ASSERT_TRUE(sameBits(readPitchTable(tables, position, limit),
                           plainRead(reference, position, 0, 7000)))
          << position;
    }
    // Through the control mapping, both pitch modes, over a sweep of float samples.
    FilterSettings settings{static_cast<double>(rate) * 0.5, kTwoPi / rate, 0, 0, 0, 1};
    for (int32_t mode : {FilterSettingCodes::PitchRes, FilterSettingCodes::PitchQ}) {
      settings.inputMode = mode;
      for (int k = -3000; k <= 15000; ++k) {
        const float sample = static_cast<float>(k) * 0.0001f;
        const double position = static_cast<double>(sample) * 5000.0 + 1000.0;
        ASSERT_TRUE(
            sameBits(cutoffHzOf(sample, settings, tables), plainRead(reference, position, 0, 7000)))
            << sample;
      }
    }
  }
}

struct CutoffCase {
  float sample;
  double hz;
  double tolerance;  // 0: exact
};

TEST(PitchMapping, FiguresAt44100) {
  const CutoffCase cases[] = {
      {0.5f, 440.0, 0.0},          {0.0f, 13.75, 0.0},
      {-0.2f, 3.4375, 1e-7},       {-0.25f, 3.4375, 0.0},  // below the table: index 0, fraction 0
      {-0.20005f, 3.436308, 5e-7},                         // index 0 with a fraction of about -0.25
      {0.6f, 880.0, 1e-3},         {1.2f, 21829.5, 0.0},
      {2.0f, 21829.5, 0.0},        {1000.0f, 21829.5, 0.0},
  };
  const FilterTables& tables = filterTables();
  for (int32_t mode : {FilterSettingCodes::PitchRes, FilterSettingCodes::PitchQ}) {
    const FilterSettings settings{22050.0, kTwoPi / 44100.0, mode, 0, 0, 1};
    for (const CutoffCase& c : cases) {
      SCOPED_TRACE(c.sample);
      if (c.tolerance == 0.0) {
        EXPECT_EQ(cutoffHzOf(c.sample, settings, tables), c.hz);
      } else {
        EXPECT_NEAR(cutoffHzOf(c.sample, settings, tables), c.hz, c.tolerance);
      }
    }
  }
  // The Hz modes, and any mode number outside 1..3, read the sample times 10.
  for (int32_t mode : {0, 2, 4, 7, -1, 32767}) {
    const FilterSettings settings{22050.0, kTwoPi / 44100.0, mode, 0, 0, 1};
    EXPECT_EQ(cutoffHzOf(100.0f, settings, tables), 1000.0) << mode;
    EXPECT_EQ(cutoffHzOf(0.5f, settings, tables), 5.0) << mode;
  }
}

TEST(ResonanceMapping, Figures) {
  const FilterTables& tables = filterTables();
  for (int32_t mode : {FilterSettingCodes::PitchRes, FilterSettingCodes::HzRes}) {
    SCOPED_TRACE(mode);
    const FilterSettings settings{22050.0, kTwoPi / 44100.0, mode, 0, 0, 1};
    // Sample s reads resonance entry 512 s.
    for (const TableFigure& f : kResonanceFigures) {
      const float sample = static_cast<float>(f.entry) / 512.0f;
      EXPECT_NEAR(qOf(sample, settings, tables), f.value, 5e-7) << sample;
    }
    for (float above : {1.0001f, 1.5f, 2.0f, 1000.0f}) {
      EXPECT_EQ(qOf(above, settings, tables), qOf(1.0f, settings, tables)) << above;
    }
    // Between entries, linear interpolation.
    EXPECT_EQ(
        qOf(0.25f / 512.0f, settings, tables),
        tables.ResonanceTable[0] + (tables.ResonanceTable[1] - tables.ResonanceTable[0]) * 0.25);
  }
  for (int32_t mode : {0, 3, 5}) {
    const FilterSettings settings{22050.0, kTwoPi / 44100.0, mode, 0, 0, 1};
    EXPECT_EQ(qOf(0.5f, settings, tables), 5.0) << mode;
  }
}

// ---------------------------------------------------------------------------------------------
// Coefficients

struct ReferenceSet {
  int16_t filterType;
  double b0, b1, b2;
};

// 1000 Hz, Q 0.7071068 at 44100: a1 and a2 are shared by every response.
TEST(Coefficients, ReferenceSetAt44100) {
  const ReferenceSet sets[] = {
      {FilterSettingCodes::LowPass, 0.004604043, 0.009208086, 0.004604043},
      {FilterSettingCodes::HighPass, 0.9041522, -1.808304, 0.9041522},
      {FilterSettingCodes::BandPass1, 0.06451910, 0.0, -0.06451910},
      {FilterSettingCodes::BandPass2, 0.09124378, 0.0, -0.09124378},
      {FilterSettingCodes::Notch, 0.9087562, -1.799096, 0.9087562},
  };
  auto module = openedCore(44100.0f);
  const float qSample = 0.070710678f;
  for (const ReferenceSet& set : sets) {
    SCOPED_TRACE(set.filterType);
    module->pins.filterType = set.filterType;
    module->updateCoefficients(100.0f, qSample);
    // Seven significant figures.
    auto near = [](double actual, double expected) {
      EXPECT_NEAR(actual, expected, std::fabs(expected) * 6e-7 + 1e-15);
    };
    near(module->state().b0, set.b0);
    near(module->state().b1, set.b1);
    near(module->state().b2, set.b2);
    near(module->state().a1, -1.799096);
    near(module->state().a2, 0.8175124);
    EXPECT_EQ(module->state().b0, set.filterType == FilterSettingCodes::BandPass1 ||
                                          set.filterType == FilterSettingCodes::BandPass2
                                      ? -module->state().b2
                                      : module->state().b2);
    EXPECT_EQ(module->state().lastCutoff, 100.0f);
    EXPECT_EQ(module->state().lastQ, qSample);
    EXPECT_EQ(module->state().gainFactor, 1.0);
  }
}

// updateCoefficients maps the controls and designs from them: the same result as designing
// directly from the mapped cutoff and Q.
TEST(Coefficients, UpdateDesignsFromTheMappedControls) {
  struct MappedCase {
    int16_t mode;
    float cutoff, q;
    double hz, mappedQ;
  };
  const FilterTables& tables = filterTables();
  const MappedCase cases[] = {
      {FilterSettingCodes::HzQ, 100.0f, 0.2f, 1000.0, static_cast<double>(0.2f) * 10.0},
      {FilterSettingCodes::PitchQ, 0.5f, 0.2f, 440.0, static_cast<double>(0.2f) * 10.0},
      {FilterSettingCodes::PitchRes, 0.0f, 0.5f, 13.75, tables.ResonanceTable[256]},
      {FilterSettingCodes::HzRes, 250.0f, 1.0f, 2500.0, tables.ResonanceTable[512]},
  };
  for (const MappedCase& c : cases) {
    for (int16_t type = 0; type <= 4; ++type) {
      SCOPED_TRACE(testing::Message() << "mode " << c.mode << " type " << type);
      auto viaUpdate = openedCore(44100.0f);
      viaUpdate->pins.inputMode = c.mode;
      viaUpdate->pins.filterType = type;
      viaUpdate->updateCoefficients(c.cutoff, c.q);
      auto direct = openedCore(44100.0f);
      direct->pins.filterType = type;
      direct->designBiquad(c.hz, c.mappedQ);
      EXPECT_TRUE(sameBits(coefficientsOf(*viaUpdate), coefficientsOf(*direct)));
    }
  }
}

TEST(Coefficients, CutoffAndQAreLimited) {
  auto module = openedCore(44100.0f);
  auto reference = openedCore(44100.0f);
  struct LimitCase {
    double hz, q, limitedHz, limitedQ;
  };
  const LimitCase cases[] = {
      {0.0, 0.7, 1.0, 0.7},
      {-500.0, 0.7, 1.0, 0.7},
      {0.5, 0.7, 1.0, 0.7},
      {30000.0, 0.7, 0.99 * 22050.0, 0.7},
      {1e30, 0.7, 0.99 * 22050.0, 0.7},
      {kInf, 0.7, 0.99 * 22050.0, 0.7},
      {1000.0, 0.0, 1000.0, 0.001},
      {1000.0, -3.0, 1000.0, 0.001},
      {1000.0, 0.0005, 1000.0, 0.001},
      // Not a number: the lowest cutoff, the lowest Q.
      {kNaN, 0.7, 1.0, 0.7},
      {1000.0, kNaN, 1000.0, 0.001},
  };
  for (int16_t type = 0; type <= 4; ++type) {
    module->pins.filterType = reference->pins.filterType = type;
    for (const LimitCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "type " << type << " hz " << c.hz << " q " << c.q);
      module->designBiquad(c.hz, c.q);
      reference->designBiquad(c.limitedHz, c.limitedQ);
      EXPECT_TRUE(sameBits(coefficientsOf(*module), coefficientsOf(*reference)));
    }
  }
  // The cutoff stops at 0.99 x nyquist (the pitch limit), not at nyquist, where the low-pass
  // would approach b = (1, 2, 1), a = (2, 1) with its poles on the unit circle and a cascade
  // would ring or grow forever (tests/hardening_tests.cpp): nyquist designs what 0.99 x nyquist
  // does, close to that set but with its poles well inside.
  module->pins.filterType = FilterSettingCodes::LowPass;
  reference->pins.filterType = FilterSettingCodes::LowPass;
  module->designBiquad(22050.0, 0.7071);
  reference->designBiquad(0.99 * 22050.0, 0.7071);
  EXPECT_TRUE(sameBits(coefficientsOf(*module), coefficientsOf(*reference)));
  EXPECT_NEAR(module->state().b1, 2.0, 0.05);
  EXPECT_NEAR(module->state().a1, 2.0, 0.05);
  EXPECT_LT(module->state().a2, 0.99);  // pole radius sqrt(a2)
  // Through the controls: sample 0 in Hz/Q asks for 0 Hz and Q 0.
  module->updateCoefficients(0.0f, 0.0f);
  reference->pins.filterType = FilterSettingCodes::LowPass;
  reference->designBiquad(1.0, 0.001);
  EXPECT_TRUE(sameBits(coefficientsOf(*module), coefficientsOf(*reference)));
}

TEST(Coefficients, UnknownFilterTypeKeepsTheCoefficients) {
  auto module = openedCore(44100.0f);
  for (int16_t type : {int16_t{5}, int16_t{-1}, int16_t{100}, int16_t{-32768}}) {
    for (int16_t compensation : {int16_t{0}, int16_t{1}}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " compensation " << compensation);
      module->core.setCoefficients(kSentinel);
      module->core.setGainFactor(3.0);
      module->pins.filterType = type;
      module->pins.gainCompensation = compensation;
      module->updateCoefficients(123.0f, 0.3f);
      EXPECT_TRUE(sameBits(coefficientsOf(*module), kSentinel));
      // Compensation follows the type alone: types above BP1 never get it, lower ones (negative
      // ones included) read the table row even though they design nothing.
      if (compensation != 0 && type < 0) {
        const double q = 0.3f * 10.0;
        const double expected = readTable<0, 512>(
            filterTables().GainCompTable[module->state().stageCount - 1], (1.0 / 89.5) * q * 512.0);
        EXPECT_EQ(module->state().gainFactor, expected);
        EXPECT_NE(module->state().gainFactor, 1.0);
      } else {
        EXPECT_EQ(module->state().gainFactor, 1.0);
      }
      EXPECT_EQ(module->state().lastCutoff, 123.0f);
      EXPECT_EQ(module->state().lastQ, 0.3f);
      module->designBiquad(1000.0, 0.7);
      EXPECT_TRUE(sameBits(coefficientsOf(*module), kSentinel));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Gain compensation

TEST(GainCompensation, Figures) {
  auto module = openedCore(44100.0f);
  module->pins.gainCompensation = 1;
  struct GainCase {
    int16_t type, stages;
    float qSample;  // Hz/Q: Q = 10 * sample
    double factor, tolerance;
  };
  const GainCase cases[] = {
      {FilterSettingCodes::LowPass, 1, 0.0f, 4.5, 0.0},  // Q 0: entry 0
      {FilterSettingCodes::HighPass, 8, 0.0f, 4.5, 0.0},
      {FilterSettingCodes::BandPass1, 4, 1e-7f, 4.5, 1e-4},       // Q -> 0
      {FilterSettingCodes::LowPass, 1, 0.1f, 1.0596, 1e-4},       // Q 1, one stage
      {FilterSettingCodes::LowPass, 8, 8.95f, 1.011e-14, 1e-17},  // Q 89.5, eight stages
      {FilterSettingCodes::BandPass2, 1, 0.1f, 1.0, 0.0},         // never compensated
      {FilterSettingCodes::Notch, 8, 0.1f, 1.0, 0.0},
  };
  for (const GainCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " stages " << c.stages);
    module->pins.filterType = c.type;
    module->core.setStageCount(c.stages);
    module->updateCoefficients(100.0f, c.qSample);
    if (c.tolerance == 0.0) {
      EXPECT_EQ(module->state().gainFactor, c.factor);
    } else {
      EXPECT_NEAR(module->state().gainFactor, c.factor, c.tolerance);
    }
  }
  module->pins.gainCompensation = 0;
  module->pins.filterType = FilterSettingCodes::LowPass;
  module->updateCoefficients(100.0f, 0.1f);
  EXPECT_EQ(module->state().gainFactor, 1.0);
}

// The row is stageCount - 1, read at 512 * Q / 89.5 with the mapped Q before the design's lower
// limit; a stage count outside 1..8 takes the nearest row.
TEST(GainCompensation, RowAndPosition) {
  const FilterTables& tables = filterTables();
  auto module = openedCore(44100.0f);
  module->pins.gainCompensation = 1;
  const int16_t stageCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 0, -1, -32768, 9, 100, 32767};
  const float qSamples[] = {0.05f, 0.7071f, 2.0f, 8.9f, 20.0f, -0.01f, 1e30f};
  for (int16_t stages : stageCounts) {
    const int row = stages < 1 ? 0 : (stages > 8 ? 7 : stages - 1);
    for (float qSample : qSamples) {
      SCOPED_TRACE(testing::Message() << "stages " << stages << " q " << qSample);
      module->core.setStageCount(stages);
      module->updateCoefficients(100.0f, qSample);
      const double q = static_cast<double>(qSample) * 10.0;
      const double position = (1.0 / 89.5) * q * 512.0;
      double expected;
      if (position < 2147483648.0) {
        expected = plainRead(
            std::vector<double>(tables.GainCompTable[row], tables.GainCompTable[row] + 514),
            position, 0, 512);
      } else {
        expected = tables.GainCompTable[row][512];
      }
      EXPECT_TRUE(sameBits(module->state().gainFactor, expected)) << module->state().gainFactor;
    }
  }
  // A negative Q extrapolates beyond entry 0, while the design itself uses Q 0.001.
  module->core.setStageCount(1);
  module->updateCoefficients(100.0f, -0.01f);
  EXPECT_GT(module->state().gainFactor, 4.5);
}

// ---------------------------------------------------------------------------------------------
// Responses against the textbook with exact sine and cosine

double magnitude(const BiquadCoefficients& c, double omega) {
  const std::complex<double> z1 = std::polar(1.0, -omega);
  const std::complex<double> z2 = z1 * z1;
  return std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2));
}

// The textbook biquad of each response from sin w, cos w and Q.
BiquadCoefficients textbook(int type, double s, double c, double q) {
  const double alpha = s / (2.0 * q);
  const double a0 = 1.0 + alpha;
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  switch (type) {
    case 0:
      b0 = (1.0 - c) / 2.0;
      b1 = 1.0 - c;
      b2 = b0;
      break;
    case 1:
      b0 = (1.0 + c) / 2.0;
      b1 = -(1.0 + c);
      b2 = b0;
      break;
    case 2:
      b0 = q * alpha;
      b2 = -q * alpha;
      break;
    case 3:
      b0 = alpha;
      b2 = -alpha;
      break;
    default:
      b0 = 1.0;
      b1 = -2.0 * c;
      b2 = 1.0;
      break;
  }
  return {b0 / a0, b1 / a0, b2 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
}

// The designed response may differ from the textbook one only through the sine table: linear
// interpolation over steps of h = 0.001 rad misses sin w and cos w by at most h^2/8 = 1.25e-7
// each. So the designed magnitude must lie within the spread of the textbook magnitudes over
// every (sin, cos) pair within 1.25e-7 of the exact ones. The spread is sampled on a 5 x 5 grid
// over that square (corners included; a first-order estimate is not enough, since at the peak of
// a resonance the magnitude is stationary in cos w) and taken 1.5 times, plus 1e-9 relative for
// rounding in the design and in the evaluation.
TEST(Responses, MagnitudeMatchesTheTextbookWithinTheTableResolution) {
  constexpr double kInterpolationError = 0.001 * 0.001 / 8.0;
  double worstRatio = 0.0;
  for (float rate : {44100.0f, 96000.0f}) {
    auto module = openedCore(rate);
    const double fs = rate;
    for (int type = 0; type <= 4; ++type) {
      module->pins.filterType = static_cast<int16_t>(type);
      for (double cutoff : {30.0, 200.0, 1000.0, 5000.0, 12000.0, 0.45 * fs}) {
        for (double q : {0.5, 0.7071, 2.0, 8.0}) {
          module->designBiquad(cutoff, q);
          const BiquadCoefficients designed = coefficientsOf(*module);
          const double w = kTwoPi * cutoff / fs;
          const double s = std::sin(w), c = std::cos(w);
          const BiquadCoefficients exact = textbook(type, s, c, q);
          std::vector<double> omegas = {w};
          for (int k = 0; k <= 64; ++k) {
            omegas.push_back(kTwoPi * 10.0 * std::pow(0.49 * fs / 10.0, k / 64.0) / fs);
          }
          for (double omega : omegas) {
            const double m = magnitude(exact, omega);
            double spread = 0.0;
            for (int i = -2; i <= 2; ++i) {
              for (int j = -2; j <= 2; ++j) {
                const BiquadCoefficients nearby = textbook(type, s + i * kInterpolationError / 2.0,
                                                           c + j * kInterpolationError / 2.0, q);
                spread = std::max(spread, std::fabs(magnitude(nearby, omega) - m));
              }
            }
            const double bound = 1.5 * spread + 1e-9 * m + 1e-12;
            const double error = std::fabs(magnitude(designed, omega) - m);
            ASSERT_LE(error, bound) << "rate " << fs << " type " << type << " cutoff " << cutoff
                                    << " q " << q << " omega " << omega;
            worstRatio = std::max(worstRatio, error / bound);
          }
        }
      }
    }
  }
  RecordProperty("worstErrorToBoundRatio", std::to_string(worstRatio));
  std::printf("worst error / bound: %.3f\n", worstRatio);
}

// Properties that hold for any sine and cosine the table gives: unit gain of LP and Notch at DC,
// of HP and Notch at nyquist, and zero gain where each response has its zeros.
TEST(Responses, ExactGainsAtDcAndNyquist) {
  struct EdgeGain {
    int16_t type;
    double atDc, atNyquist;
  };
  const EdgeGain gains[] = {
      {0, 1.0, 0.0}, {1, 0.0, 1.0}, {2, 0.0, 0.0}, {3, 0.0, 0.0}, {4, 1.0, 1.0}};
  auto module = openedCore(48000.0f);
  for (const EdgeGain& g : gains) {
    module->pins.filterType = g.type;
    for (double cutoff : {20.0, 440.0, 3000.0, 15000.0}) {
      for (double q : {0.3, 0.7071, 5.0, 40.0}) {
        SCOPED_TRACE(testing::Message() << g.type << " " << cutoff << " " << q);
        module->designBiquad(cutoff, q);
        EXPECT_NEAR(magnitude(coefficientsOf(*module), 0.0), g.atDc, 1e-9);
        EXPECT_NEAR(magnitude(coefficientsOf(*module), kPi), g.atNyquist, 1e-9);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Odd controls and sample rates

const float kOddSamples[] = {kNaNf, -kNaNf, kInff,  -kInff,  3.4e38f, -3.4e38f,
                             1e30f, -1e30f, 4.3e5f, -4.3e5f, 5e8f,    -5e8f,
                             0.0f,  -0.0f,  1e-45f, 0.5f,    1.2f,    100.0f};
const int16_t kOddModes[] = {0, 1, 2, 3, 4, -1, 32767};
const int16_t kOddTypes[] = {0, 1, 2, 3, 4, 5, -1};
const int16_t kOddStageCounts[] = {1, 8, 0, 9, -1};

// Every update leaves finite coefficients (or the previous ones) and a finite gain factor; no
// table is read outside its bounds (the sanitizer build checks every indexing).
void expectSoundUpdates(OpenedCore& module) {
  for (int16_t mode : kOddModes) {
    module.pins.inputMode = mode;
    for (int16_t type : kOddTypes) {
      module.pins.filterType = type;
      for (int16_t stages : kOddStageCounts) {
        module.core.setStageCount(stages);
        module.pins.gainCompensation = 1;
        for (float cutoff : kOddSamples) {
          for (float q : kOddSamples) {
            module.core.setCoefficients(kSentinel);
            module.updateCoefficients(cutoff, q);
            const BiquadCoefficients after = coefficientsOf(module);
            ASSERT_TRUE(allFinite(after) || sameBits(after, kSentinel))
                << "mode " << mode << " type " << type << " cutoff " << cutoff << " q " << q;
            ASSERT_TRUE(std::isfinite(module.state().gainFactor))
                << "mode " << mode << " type " << type << " cutoff " << cutoff << " q " << q;
            if (type >= 0 && type <= 4) {
              ASSERT_TRUE(allFinite(after));
            }
          }
        }
      }
    }
  }
}

TEST(OddControls, EveryModeGivesFiniteCoefficients) {
  for (float rate : {44100.0f, 8000.0f, 192000.0f}) {
    SCOPED_TRACE(rate);
    auto module = openedCore(rate);
    expectSoundUpdates(*module);
  }
}

TEST(OddControls, NotANumberReadsAsTheLowestSetting) {
  auto module = openedCore(44100.0f);
  auto reference = openedCore(44100.0f);
  module->designBiquad(kNaN, kNaN);
  reference->designBiquad(1.0, 0.001);
  EXPECT_TRUE(sameBits(coefficientsOf(*module), coefficientsOf(*reference)));
  // In the table modes a NaN sample reads entry 0 of its table.
  module->pins.inputMode = FilterSettingCodes::PitchRes;
  module->updateCoefficients(kNaNf, kNaNf);
  reference->designBiquad(filterTables().PitchTable[0], filterTables().ResonanceTable[0]);
  EXPECT_TRUE(sameBits(coefficientsOf(*module), coefficientsOf(*reference)));
  EXPECT_TRUE(std::isnan(module->state().lastCutoff));
  EXPECT_TRUE(std::isnan(module->state().lastQ));
}

// The sample rate is used as given; a rate of zero, below zero, not a number or infinite still
// reads every table inside its bounds and designs finite coefficients.
TEST(OddSampleRates, DesignsStayFinite) {
  for (float rate : {0.0f, -0.0f, -44100.0f, -1.0f, kNaNf, kInff, -kInff, 1e-45f, 3.4e38f, 1.0f}) {
    SCOPED_TRACE(rate);
    auto module = openedCore(rate);
    const double fs = rate;
    EXPECT_TRUE(sameBits(module->state().nyquist, fs * 0.5) || std::isnan(fs));
    EXPECT_TRUE(sameBits(module->state().radiansPerHz, kTwoPi / fs) || std::isnan(fs));
    expectSoundUpdates(*module);
  }
}

// Settings whose nyquist and radiansPerHz disagree can ask for an angle past pi; the design then
// leaves the coefficients as they were rather than producing an unstable or infinite set.
TEST(OddSampleRates, DisagreeingSettingsDesignNothing) {
  const FilterTables& tables = filterTables();
  const FilterSettings settings{1e6, kTwoPi / 44100.0, 0, FilterSettingCodes::LowPass, 0, 1};
  BiquadCoefficients designed = kSentinel;
  EXPECT_FALSE(designBiquadCoefficients(1e5, 0.001, settings, tables, &designed));
  EXPECT_TRUE(sameBits(designed, kSentinel));
  for (double hz : {1.0, 1e3, 3e4, 1e5, 9e5, 1e6}) {
    for (double q : {0.001, 0.7, 100.0}) {
      if (designBiquadCoefficients(hz, q, settings, tables, &designed)) {
        EXPECT_TRUE(allFinite(designed)) << hz << " " << q;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// open, and instances at different sample rates

TEST(Open, FreshModuleDefaults) {
  // The cascade's state as a new core holds it...
  const CascadeCore core;
  const CascadeState& state = core.state();
  EXPECT_EQ(state.gainFactor, 1.0);
  EXPECT_TRUE(sameBits(coefficientsOf(state), BiquadCoefficients{0.0, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(state.stageCount, 2);
  EXPECT_EQ(state.controlPhaseMask, 3);
  EXPECT_EQ(state.controlPhase, 0);
  EXPECT_EQ(state.silentCount, 0);
  EXPECT_EQ(state.silenceLimit, 0);
  EXPECT_EQ(state.nyquist, 0.0);
  EXPECT_EQ(state.radiansPerHz, 0.0);
  EXPECT_EQ(state.lastCutoff, 0.0f);
  EXPECT_EQ(state.lastQ, 0.0f);
  // ...and in a newly constructed module, with the pins' starting values (a host writes the
  // pins' defaults before it opens, so only the constructor shows them).
  const BiquadCascadeModule module(nullptr, 0);
  EXPECT_TRUE(sameBits(coefficientsOf(module.core().state()), coefficientsOf(state)));
  EXPECT_EQ(module.core().state().gainFactor, 1.0);
  EXPECT_EQ(module.core().state().stageCount, 2);
  EXPECT_EQ(module.core().state().controlPhaseMask, 3);
  EXPECT_EQ(module.filterStages, 1);
  EXPECT_EQ(module.filterType, 0);
  EXPECT_EQ(module.gainCompensation, 0);
  EXPECT_EQ(module.inputMode, 0);
}

TEST(Open, PreparesTheInstanceAndKeepsItsDesign) {
  std::string error;
  auto instance = host::HostInstance::create(filter_test::filterLibrary(), {}, &error);
  ASSERT_TRUE(instance) << error;
  instance->setSampleRate(48000.0f);
  instance->setBlockSize(512);
  CascadeCore& core = filter_test::coreOf(*instance);
  core.setCoefficients(kSentinel);
  core.setGainFactor(0.75);
  core.setCachedControls(3.0f, 4.0f);
  core.setSilentCount(17);
  core.setControlPhase(2);
  core.setStageCount(3);
  StageState histories;
  for (int k = 0; k < kMaxStages; ++k) {
    histories.x1[k] = histories.x2[k] = 1.0 + k;
    histories.y1[k] = histories.y2[k] = -1.0 - k;
  }
  core.setStageState(histories);
  instance->open();
  const CascadeState& state = core.state();
  EXPECT_EQ(instance->currentRoutine(), filter_test::filterRoutines().watching);
  EXPECT_EQ(state.silenceLimit, 1024);
  EXPECT_EQ(state.nyquist, 24000.0);
  EXPECT_EQ(state.radiansPerHz, kTwoPi / 48000.0);
  for (int k = 0; k < kMaxStages; ++k) {
    EXPECT_TRUE(sameBits(state.stageState.x1[k], 0.0) && sameBits(state.stageState.x2[k], 0.0) &&
                sameBits(state.stageState.y1[k], 0.0) && sameBits(state.stageState.y2[k], 0.0))
        << k;
  }
  EXPECT_TRUE(sameBits(coefficientsOf(state), kSentinel));
  EXPECT_EQ(state.gainFactor, 0.75);
  EXPECT_EQ(state.lastCutoff, 3.0f);
  EXPECT_EQ(state.lastQ, 4.0f);
  EXPECT_EQ(state.silentCount, 17);
  EXPECT_EQ(state.controlPhase, 2);
  EXPECT_EQ(state.stageCount, 3);
  // A sample rate set after open counts from the next open.
  instance->setSampleRate(96000.0f);
  EXPECT_EQ(state.nyquist, 24000.0);
  instance->open();
  EXPECT_EQ(state.nyquist, 48000.0);
}

// Each instance reads the pitch table with its own limit, whatever was opened since: a 96 kHz
// instance keeps 47520 Hz at the top of the pitch range after a 44.1 kHz instance opened.
TEST(SampleRates, EachInstanceKeepsItsOwnPitchLimit) {
  auto fast = openedCore(96000.0f);
  auto slow = openedCore(44100.0f);
  const std::vector<double> fastTable = pitchTableBuiltForRate(96000.0f);
  const std::vector<double> slowTable = pitchTableBuiltForRate(44100.0f);
  for (auto* module : {fast.get(), slow.get()}) {
    module->pins.inputMode = FilterSettingCodes::PitchQ;
    module->pins.filterType = FilterSettingCodes::LowPass;
  }
  auto designAt = [](float rate, double hz) {
    auto reference = openedCore(rate);
    reference->designBiquad(hz, static_cast<double>(0.7f) * 10.0);
    return coefficientsOf(*reference);
  };
  struct PitchCase {
    float sample;
    double fastHz, slowHz;
  };
  const PitchCase cases[] = {{1.2f, 47520.0, 21829.5},
                             {2.0f, 47520.0, 21829.5},
                             {0.5f, 440.0, 440.0},
                             {1.0f, 14080.0, 14080.0}};
  for (const PitchCase& c : cases) {
    SCOPED_TRACE(c.sample);
    fast->updateCoefficients(c.sample, 0.7f);
    slow->updateCoefficients(c.sample, 0.7f);
    EXPECT_TRUE(sameBits(coefficientsOf(*fast), designAt(96000.0f, c.fastHz)));
    EXPECT_TRUE(sameBits(coefficientsOf(*slow), designAt(44100.0f, c.slowHz)));
  }
  // A sweep over the whole pitch range, opening another instance in between: each instance's
  // designs equal those from its own rate's table.
  for (int k = -2500; k <= 13000; k += 7) {
    const float sample = static_cast<float>(k) * 0.0001f;
    const double position = static_cast<double>(sample) * 5000.0 + 1000.0;
    if (k % 1001 == 0) openedCore(k % 2 == 0 ? 22050.0f : 192000.0f);
    fast->updateCoefficients(sample, 0.7f);
    slow->updateCoefficients(sample, 0.7f);
    ASSERT_TRUE(sameBits(coefficientsOf(*fast),
                         designAt(96000.0f, plainRead(fastTable, position, 0, 7000))))
        << sample;
    ASSERT_TRUE(sameBits(coefficientsOf(*slow),
                         designAt(44100.0f, plainRead(slowTable, position, 0, 7000))))
        << sample;
  }
}

// ---------------------------------------------------------------------------------------------
// Threads

struct Control {
  float cutoff, q;
};

std::vector<Control> controlSweep(int count) {
  std::vector<Control> sweep;
  for (int k = 0; k < count; ++k) {
    sweep.push_back({-0.3f + 1.6f * static_cast<float>(k) / static_cast<float>(count),
                     1.1f * static_cast<float>((k * 37) % count) / static_cast<float>(count)});
  }
  return sweep;
}

struct Design {
  BiquadCoefficients coefficients;
  double gainFactor;
};

std::vector<Design> designsOf(OpenedCore& module, const std::vector<Control>& sweep) {
  std::vector<Design> designs;
  for (const Control& control : sweep) {
    module.updateCoefficients(control.cutoff, control.q);
    designs.push_back({coefficientsOf(module), module.state().gainFactor});
  }
  return designs;
}

void configure(OpenedCore& module, int16_t type) {
  module.pins.inputMode = FilterSettingCodes::PitchRes;
  module.pins.filterType = type;
  module.pins.gainCompensation = 1;
  module.core.setStageCount(4);
}

// Several threads open instances at different rates at the same moment and design at once: each
// gets exactly the designs of an instance at its rate opened alone.
TEST(Threads, ConcurrentOpensDesignAsAlone) {
  const std::vector<Control> sweep = controlSweep(3000);
  const float rates[] = {44100.0f, 96000.0f, 22050.0f, 48000.0f};
  std::vector<std::vector<Design>> results(4);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 4) {
      }
      auto module = openedCore(rates[t]);
      configure(*module, FilterSettingCodes::LowPass);
      results[t] = designsOf(*module, sweep);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    auto module = openedCore(rates[t]);
    configure(*module, FilterSettingCodes::LowPass);
    const std::vector<Design> expected = designsOf(*module, sweep);
    for (size_t k = 0; k < sweep.size(); ++k) {
      ASSERT_TRUE(sameBits(results[t][k].coefficients, expected[k].coefficients)) << t << " " << k;
      ASSERT_TRUE(sameBits(results[t][k].gainFactor, expected[k].gainFactor)) << t << " " << k;
    }
  }
}

// One thread keeps designing on a 96 kHz instance while another opens instances at other rates:
// every design equals the one computed while nothing else ran.
TEST(Threads, OpeningWhileAnotherInstanceDesigns) {
  const std::vector<Control> sweep = controlSweep(2000);
  auto designing = openedCore(96000.0f);
  configure(*designing, FilterSettingCodes::BandPass1);
  const std::vector<Design> expected = designsOf(*designing, sweep);

  std::atomic<bool> done{false};
  std::atomic<int> opens{0};
  std::thread opener([&] {
    const float rates[] = {44100.0f, 8000.0f, 22050.0f, 192000.0f};
    while (!done.load()) {
      auto module = openedCore(rates[opens.load() % 4]);
      configure(*module, FilterSettingCodes::HighPass);
      module->updateCoefficients(1.2f, 0.5f);
      opens.fetch_add(1);
    }
  });
  int mismatches = 0;
  for (int round = 0; round < 40 || opens.load() < 20; ++round) {
    for (size_t k = 0; k < sweep.size(); ++k) {
      designing->updateCoefficients(sweep[k].cutoff, sweep[k].q);
      if (!sameBits(coefficientsOf(*designing), expected[k].coefficients) ||
          !sameBits(designing->state().gainFactor, expected[k].gainFactor)) {
        ++mismatches;
      }
    }
  }
  done.store(true);
  opener.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_GE(opens.load(), 20);
}

}  // namespace

// The filter's lookup tables, which keep power, exponential, sine and cosine off the coefficient
// path, and the one interpolating read that every coefficient computation uses.
//
// The tables are built once per library, when the dynamic loader maps it, before any caller can
// reach it; afterwards they are read-only, so any number of instances may read them on any
// threads while others open. Nothing in them depends on the sample rate: the pitch table is
// stored without its upper limit, and each read applies the reading instance's own limit
// (`readPitchTable`).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace cascade {

constexpr int32_t kPitchTableSize = 7002;     // entries 0..7000 plus the limit at 7001
constexpr int32_t kSineTableSize = 4715;      // 0 .. 4.714 rad in 0.001 rad steps
constexpr int32_t kResonanceTableSize = 514;  // entries 0..512 plus a repeat of 512
constexpr int32_t kGainCompTableSize = 514;   // entries 0..512 plus the limit at 513
constexpr int32_t kGainCompRows = 8;          // row k serves a cascade of k + 1 stages
constexpr int32_t kGainCompKnotRows = 9;      // knots at ln Q = 0, 0.5, ... 4

// Gain compensation multipliers: row r is the knot at ln Q = r * 0.5, column c the multiplier
// for a cascade of c + 1 stages. Between knots the multiplier is interpolated linearly in ln Q.
constexpr double GainCompKnots[kGainCompKnotRows][kGainCompRows] = {
    {0.8, 0.81, 0.815, 0.845, 0.795, 0.785, 0.735, 0.725},
    {0.85, 0.7, 0.52, 0.37, 0.25, 0.17, 0.09, 0.055},
    {0.85, 0.55, 0.25, 0.1, 0.04, 0.015, 0.0055, 0.002},
    {0.85, 0.35, 0.08, 0.024, 0.0045, 0.0013, 0.00027, 7.5e-5},
    {0.85, 0.2, 0.032, 0.005, 0.0007, 8e-5, 1.3e-5, 1.5e-6},
    {0.853, 0.13, 0.013, 0.001, 7e-5, 5e-6, 2e-7, 3e-8},
    {0.89, 0.07, 0.005, 0.00025, 1.3e-5, 5.2e-7, 1e-8, 5e-10},
    {0.872, 0.043, 0.0017, 5e-5, 1.5e-6, 3.2e-8, 1e-9, 2.5e-11},
    {1.12, 0.022, 0.0003, 4.2e-6, 4.6e-8, 7e-10, 4.5e-12, 4.5e-14},
};

struct FilterTables {
  // Hz at pitch position i: 440 * 2^((i - 1000) * 0.002 - 5), 500 entries per octave from
  // 3.4375 Hz (entry 0) over 440 Hz (entry 3500) to 56320 Hz (entry 7000). Entry 7001 is
  // +infinity, so that the reading instance's limit turns it into the limit itself.
  double PitchTable[kPitchTableSize];
  // sin(k * 0.001) for k = 0..4713; entry 4714 repeats sin(4.713). Covers sin w for w up to pi
  // and cos w read as sin(w + pi/2).
  double SineTable[kSineTableSize];
  // Q at resonance position i: exp(0.05 * exp(4.5 * i / 512)) - 0.6, from about 0.451 to 89.49.
  double ResonanceTable[kResonanceTableSize];
  // Output factor at Q = i * 89.5 / 512 for a cascade of row + 1 stages: a smooth function of
  // ln Q times the row's knot multiplier; entry 0 is 4.5, entry 513 is 0.225 times the last knot.
  double GainCompTable[kGainCompRows][kGainCompTableSize];
};

// The library's tables, complete from the moment the library is loaded.
const FilterTables& filterTables() noexcept;

// Fills a complete set of tables (what loading the library does once).
void buildFilterTables(FilterTables& tables) noexcept;

// A table position split into an entry index, limited to lo..hi, and the fraction of the
// unlimited position (negative below zero, not limited).
struct TablePosition {
  int32_t index;
  double fraction;
};

// Truncates `position` toward zero and limits the index to lo..hi, keeping the fraction of the
// unlimited position. Positions past the 32-bit range take the nearer end of the range with the
// position's own fractional part (0 for infinities); a position that is not a number reads as
// entry lo with fraction 0. The index is therefore always inside lo..hi.
inline TablePosition tablePosition(double position, int32_t lo, int32_t hi) noexcept {
  TablePosition at;
  if (position >= -2147483648.0 && position < 2147483648.0) {
    const int32_t whole = static_cast<int32_t>(position);
    at.fraction = position - whole;
    at.index = whole > hi ? hi : (whole < lo ? lo : whole);
  } else if (!std::isnan(position)) {
    double whole;
    at.fraction = std::modf(position, &whole);
    at.index = position > 0.0 ? hi : lo;
  } else {
    at.fraction = 0.0;
    at.index = lo;
  }
  return at;
}

// Linear interpolation between entry i and its right-hand neighbour at `position`, with the
// index limited to Lo..Hi (a range that always leaves the neighbour inside the table).
template <int32_t Lo, int32_t Hi, size_t N>
inline double readTable(const double (&table)[N], double position) noexcept {
  static_assert(0 <= Lo && Lo <= Hi && static_cast<size_t>(Hi) + 1 < N, "neighbour outside table");
  const TablePosition at = tablePosition(position, Lo, Hi);
  const double left = table[at.index];
  return left + (table[at.index + 1] - left) * at.fraction;
}

// Pitch table entry i (0..7001) as a table limited to `limit` (0.99 * nyquist) holds it: entries
// not below the limit, and entry 7001, read as the limit.
inline double limitedPitchEntry(const FilterTables& tables, int32_t i, double limit) noexcept {
  const double hz = tables.PitchTable[i];
  return hz < limit ? hz : limit;
}

// Reads the pitch table at `position` (index range 0..7000) as limited to `limit`, entry by entry
// before interpolating, so that every instance gets exactly the values of a table built for its
// own sample rate.
inline double readPitchTable(const FilterTables& tables, double position, double limit) noexcept {
  const TablePosition at = tablePosition(position, 0, kPitchTableSize - 2);
  const double left = limitedPitchEntry(tables, at.index, limit);
  return left + (limitedPitchEntry(tables, at.index + 1, limit) - left) * at.fraction;
}

}  // namespace cascade

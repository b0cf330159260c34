// The coefficient design, written once over a lane type: a lane holds one look at the controls,
// and a register of lanes designs several looks at once with exactly the arithmetic of one look
// alone. The lane types: ScalarDesign (a lane is a double; what updateCoefficients and the
// design functions of filter_design.h run), Sse2Design (two looks per register) here, and the
// wider ones beside their kernels.
//
// Every lane computes the same table reads (truncated position, index limited to the table's
// range, fraction of the unlimited position, left + (right - left) * fraction), the same limits
// and the same expressions in the same order, in double precision, so a lane's bits are those of
// the scalar design. The scalar lane also reads positions that are not numbers or lie outside
// the 32-bit range (tablePosition); the vector lanes report such a register as not exact, and
// the caller designs it with the scalar lane.
//
// Internal linkage throughout: this header is compiled once per instruction set, and the linker
// must never merge copies of different instruction sets.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "filter_design.h"
#include "filter_tables.h"
#include "lane_checks.h"

namespace cascade {
namespace {

// One look per lane of plain doubles.
struct ScalarDesign {
  using V = double;
  using Mask = bool;
  using Index = int32_t;
  static constexpr int kWidth = 1;
  static constexpr int kAllLanes = 0x1;

  static V splat(double x) { return x; }
  static V looks(const float* p, int) { return *p; }
  static Mask allLanes() { return true; }
  static Mask atLeast(V a, V b) { return a >= b; }
  static Mask above(V a, V b) { return a > b; }
  static Mask both(Mask a, Mask b) { return a && b; }
  static int lanes(Mask mask) { return mask ? 1 : 0; }
  static V select(Mask mask, V a, V b) { return mask ? a : b; }
  static V lesser(V a, V b) { return a < b ? a : b; }
  static V greater(V a, V b) { return a > b ? a : b; }
  static V negate(V a) { return -a; }
  static double lane(V v, int) { return v; }
  // Every position has an entry: see tablePosition.
  static Mask representable(V) { return true; }
  static TablePosition split(V position, int32_t lo, int32_t hi) {
    return tablePosition(position, lo, hi);
  }
  // Table entries i and i + 1 of every lane.
  static void gatherNeighbours(const double* table, Index i, V* left, V* right) {
    *left = table[i];
    *right = table[i + 1];
  }
};

// A position split into a limited index and the fraction of the unlimited position, lane by lane.
template <class Index, class V>
struct LanePositions {
  Index index;
  V fraction;
};

// Two looks per SSE2 register.
struct Sse2Design {
  using V = __m128d;
  using Mask = __m128d;
  using Index = __m128i;
  static constexpr int kWidth = 2;
  static constexpr int kAllLanes = 0x3;

  static V splat(double x) { return _mm_set1_pd(x); }
  // The looks at p[0], p[4] (every fourth sample), widened; lanes past `count` repeat p[0].
  static V looks(const float* p, int count) {
    const __m128 first = _mm_load_ss(p);
    return _mm_cvtps_pd(_mm_unpacklo_ps(first, count > 1 ? _mm_load_ss(p + 4) : first));
  }
  // Looks `first` and `first` + 1 of four held in one register, widened.
  static V widen(__m128 fourLooks, int first) {
    return _mm_cvtps_pd(first == 0 ? fourLooks : _mm_movehl_ps(fourLooks, fourLooks));
  }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V reversed(V v) { return _mm_shuffle_pd(v, v, 1); }
  // One lane, taken in registers (a load from a just-stored vector may not be forwarded).
  static double lane(V v, int lane) { return _mm_cvtsd_f64(lane == 0 ? v : _mm_unpackhi_pd(v, v)); }
  static Mask allLanes() { return _mm_castsi128_pd(_mm_set1_epi32(-1)); }
  static Mask atLeast(V a, V b) { return _mm_cmpge_pd(a, b); }
  static Mask above(V a, V b) { return _mm_cmpgt_pd(a, b); }
  static Mask below(V a, V b) { return _mm_cmplt_pd(a, b); }
  static Mask both(Mask a, Mask b) { return _mm_and_pd(a, b); }
  static int lanes(Mask mask) { return _mm_movemask_pd(mask); }
  // mask ? a : b, lane by lane.
  static V select(Mask mask, V a, V b) {
    return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
  }
  // a < b ? a : b, lane by lane (what minpd computes).
  static V lesser(V a, V b) { return _mm_min_pd(a, b); }
  // a > b ? a : b, lane by lane (what maxpd computes).
  static V greater(V a, V b) { return _mm_max_pd(a, b); }
  static V negate(V a) { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }
  static Index truncate(V a) { return _mm_cvttpd_epi32(a); }
  static V toDouble(Index i) { return _mm_cvtepi32_pd(i); }
  // i > hi ? hi : (i < lo ? lo : i)
  static Index limit(Index i, int32_t lo, int32_t hi) {
    const Index high = _mm_set1_epi32(hi);
    const Index low = _mm_set1_epi32(lo);
    const Index overHigh = _mm_cmpgt_epi32(i, high);
    i = _mm_or_si128(_mm_and_si128(overHigh, high), _mm_andnot_si128(overHigh, i));
    const Index underLow = _mm_cmpgt_epi32(low, i);
    return _mm_or_si128(_mm_and_si128(underLow, low), _mm_andnot_si128(underLow, i));
  }
  // Each lane's two neighbours in one load, then the lanes transposed.
  static void gatherNeighbours(const double* table, Index i, V* left, V* right) {
    const V lane0 = _mm_loadu_pd(table + _mm_cvtsi128_si32(i));
    const V lane1 = _mm_loadu_pd(table + _mm_cvtsi128_si32(_mm_shuffle_epi32(i, 1)));
    *left = _mm_unpacklo_pd(lane0, lane1);
    *right = _mm_unpackhi_pd(lane0, lane1);
  }
};

// The vector lanes' table positions, shared by every vector lane type D: exact for positions
// that truncate to a 32-bit integer, which `representable` tells.
template <class D>
typename D::Mask representablePositions(typename D::V position) {
  return D::both(D::atLeast(position, D::splat(-2147483648.0)),
                 D::below(position, D::splat(2147483648.0)));
}
template <class D>
LanePositions<typename D::Index, typename D::V> splitPositions(typename D::V position, int32_t lo,
                                                               int32_t hi) {
  const typename D::Index whole = D::truncate(position);
  return {D::limit(whole, lo, hi), position - D::toDouble(whole)};
}

// What a design reads besides the two control samples, prepared once for many looks.
struct DesignSettings {
  DesignSettings(const FilterSettings& settings, const FilterTables& tables)
      : tables(tables),
        pitchMode(settings.inputMode == FilterSettingCodes::PitchRes ||
                  settings.inputMode == FilterSettingCodes::PitchQ),
        resonanceMode(settings.inputMode == FilterSettingCodes::PitchRes ||
                      settings.inputMode == FilterSettingCodes::HzRes),
        filterType(settings.filterType),
        radiansPerHz(settings.radiansPerHz),
        cutoffLimit(0.99 * settings.nyquist) {
    // Compensation for LP, HP and BP1 only; a stage count outside 1..8 takes the nearest row.
    if (settings.gainCompensation != 0 && settings.filterType <= FilterSettingCodes::BandPass1) {
      int32_t row = settings.stageCount - 1;
      row = row > kGainCompRows - 1 ? kGainCompRows - 1 : (row < 0 ? 0 : row);
      gainRow = tables.GainCompTable[row];
    }
    // Every limited cutoff, 1 Hz to cutoffLimit, puts the angle positions between these two (the
    // products are monotonic in the cutoff); when both lie in the sine table's index range, no
    // position needs a range check or a limited index.
    const double lowest = 1.0 * radiansPerHz * 1000.0;
    const double highest = cutoffLimit * radiansPerHz * 1000.0 + 1570.7963267948965;
    anglesInTable = cutoffLimit >= 1.0 && lowest >= 0.0 && highest < 4713.0;
  }

  const FilterTables& tables;
  bool pitchMode;
  bool resonanceMode;
  int32_t filterType;
  double radiansPerHz;
  // 0.99 x nyquist: the upper limit of every cutoff, the pitch table's too. At nyquist itself the
  // sine is zero and the poles sit on the unit circle at z = -1, where a cascade rings or grows
  // forever.
  double cutoffLimit;
  const double* gainRow = nullptr;  // null: the factor is 1.0
  bool anglesInTable = false;       // every angle position lies in 0 .. 4713
};

// A register of looks halfway through their design: the table reads done.
template <class D>
struct HalfDesignedLanes {
  typename D::V sine, cosine, q, gainFactor;
  bool exact;  // false: some table position was unusable, the lanes mean nothing
};

// The designs of one register of looks, lane by lane.
template <class D>
struct DesignedLanes {
  typename D::V b0, b1, b2, a1, a2, gainFactor;
  int hasCoefficients;  // bit j: lane j designed coefficients (else only the factor)
  bool exact;           // false: some table position was unusable, the lanes mean nothing
};

// What a design lane type D must provide, as LaneDesigner uses it. D::V holds one look per lane,
// D::Mask a set of lanes, D::Index a table index per lane; besides V's arithmetic operators:
//   kWidth, kAllLanes               looks per register; the lanes() of a full mask
//   V splat(double)
//   V looks(const float* p, int count)   the looks p[0], p[4], ... (count of them, the rest p[0])
//   Mask allLanes(), atLeast(V, V), above(V, V), both(Mask, Mask)
//   int lanes(Mask)                 bit j: lane j set
//   V select(Mask, V a, V b)        a where set, else b
//   V lesser(V, V), greater(V, V)   what minpd and maxpd compute, NaN operands included
//   V negate(V)
//   double lane(V, int)
//   void gatherNeighbours(const double* table, Index i, V* left, V* right)   entries i and i + 1
// and for the vector lanes (kWidth > 1), whose positions LaneDesigner splits itself:
//   Mask below(V, V); Index truncate(V); V toDouble(Index); Index limit(Index, int32_t, int32_t);
//   V widen(__m128 fourLooks, int first); void store(double*, V); V reversed(V)
// or for the one-look lane (kWidth == 1), which reads every position as the module does:
//   Mask representable(V); TablePosition split(V, int32_t lo, int32_t hi)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
template <class D>
using LooksOf = decltype(D::looks(std::declval<const float*>(), 0));
template <class D>
using AllLanesOf = decltype(D::allLanes());
template <class D>
using AtLeastOf =
    decltype(D::atLeast(std::declval<typename D::V>(), std::declval<typename D::V>()));
template <class D>
using AboveOf = decltype(D::above(std::declval<typename D::V>(), std::declval<typename D::V>()));
template <class D>
using BelowOf = decltype(D::below(std::declval<typename D::V>(), std::declval<typename D::V>()));
template <class D>
using BothOf =
    decltype(D::both(std::declval<typename D::Mask>(), std::declval<typename D::Mask>()));
template <class D>
using LanesOf = decltype(D::lanes(std::declval<typename D::Mask>()));
template <class D>
using SelectOf = decltype(D::select(std::declval<typename D::Mask>(), std::declval<typename D::V>(),
                                    std::declval<typename D::V>()));
template <class D>
using LesserOf = decltype(D::lesser(std::declval<typename D::V>(), std::declval<typename D::V>()));
template <class D>
using GreaterOf =
    decltype(D::greater(std::declval<typename D::V>(), std::declval<typename D::V>()));
template <class D>
using NegateOf = decltype(D::negate(std::declval<typename D::V>()));
template <class D>
using LaneOf = decltype(D::lane(std::declval<typename D::V>(), 0));
template <class D>
using GatherOf =
    decltype(D::gatherNeighbours(std::declval<const double*>(), std::declval<typename D::Index>(),
                                 std::declval<typename D::V*>(), std::declval<typename D::V*>()));
template <class D>
using TruncateOf = decltype(D::truncate(std::declval<typename D::V>()));
template <class D>
using ToDoubleOf = decltype(D::toDouble(std::declval<typename D::Index>()));
template <class D>
using LimitOf = decltype(D::limit(std::declval<typename D::Index>(), 0, 0));
template <class D>
using WidenOf = decltype(D::widen(std::declval<__m128>(), 0));
template <class D>
using ReversedOf = decltype(D::reversed(std::declval<typename D::V>()));
template <class D>
using RepresentableOf = decltype(D::representable(std::declval<typename D::V>()));
template <class D>
using SplitOf = decltype(D::split(std::declval<typename D::V>(), 0, 0));
template <class D>
using DesignArithmeticOf = decltype(std::declval<typename D::V>() * std::declval<typename D::V>() /
                                        std::declval<typename D::V>() +
                                    std::declval<typename D::V>() - std::declval<typename D::V>());

template <class D>
struct DesignLaneChecks {
  using V = typename D::V;
  using Mask = typename D::Mask;
  using Index = typename D::Index;
  static_assert(D::kWidth >= 1 && D::kAllLanes == (1 << D::kWidth) - 1,
                "kWidth looks per register, kAllLanes the lanes() of a full mask");
  static_assert(Gives<V, SplatOf, D>::value, "V splat(double)");
  static_assert(Gives<V, LooksOf, D>::value, "V looks(const float*, int)");
  static_assert(Gives<Mask, AllLanesOf, D>::value, "Mask allLanes()");
  static_assert(Gives<Mask, AtLeastOf, D>::value, "Mask atLeast(V, V)");
  static_assert(Gives<Mask, AboveOf, D>::value, "Mask above(V, V)");
  static_assert(Gives<Mask, BothOf, D>::value, "Mask both(Mask, Mask)");
  static_assert(Gives<int, LanesOf, D>::value, "int lanes(Mask)");
  static_assert(Gives<V, SelectOf, D>::value, "V select(Mask, V, V)");
  static_assert(Gives<V, LesserOf, D>::value, "V lesser(V, V)");
  static_assert(Gives<V, GreaterOf, D>::value, "V greater(V, V)");
  static_assert(Gives<V, NegateOf, D>::value, "V negate(V)");
  static_assert(Gives<double, LaneOf, D>::value, "double lane(V, int)");
  static_assert(Gives<void, GatherOf, D>::value,
                "void gatherNeighbours(const double*, Index, V*, V*)");
  static_assert(Gives<V, DesignArithmeticOf, D>::value, "V's +, -, * and / giving V");

  static constexpr bool positionsChecked() {
    if constexpr (D::kWidth > 1) {
      static_assert(Gives<Mask, BelowOf, D>::value, "Mask below(V, V)");
      static_assert(Gives<Index, TruncateOf, D>::value, "Index truncate(V)");
      static_assert(Gives<V, ToDoubleOf, D>::value, "V toDouble(Index)");
      static_assert(Gives<Index, LimitOf, D>::value, "Index limit(Index, int32_t, int32_t)");
      static_assert(Gives<V, WidenOf, D>::value, "V widen(__m128, int)");
      static_assert(Gives<void, StoreOf, D>::value, "void store(double*, V)");
      static_assert(Gives<V, ReversedOf, D>::value, "V reversed(V)");
    } else {
      static_assert(Gives<Mask, RepresentableOf, D>::value, "Mask representable(V)");
      static_assert(Gives<TablePosition, SplitOf, D>::value,
                    "TablePosition split(V, int32_t, int32_t)");
    }
    return true;
  }
  static constexpr bool value = positionsChecked();
};
#pragma GCC diagnostic pop

template <class D>
class LaneDesigner {
  static_assert(DesignLaneChecks<D>::value);

 public:
  using V = typename D::V;
  using Mask = typename D::Mask;

  explicit LaneDesigner(const DesignSettings& settings) : settings(settings) {}

  // The design in two halves, so that a caller can run them at different times and neither
  // holds a long chain of dependent operations: first the looks cutoff[4 * j], q[4 * j] for
  // j < count (at most D::kWidth; read straight from the streams, so that no lane waits for a
  // store) through every table read...
  HalfDesignedLanes<D> readTables(const float* cutoff, const float* q, int count) const {
    return readTables(D::looks(cutoff, count), D::looks(q, count));
  }
  HalfDesignedLanes<D> readTables(V cutoffSample, V qSample) const {
    Mask inRange = D::allLanes();
    const V hz = cutoffHz(cutoffSample, &inRange);
    const V qValue = q(qSample, &inRange);
    const V gain = gainFactor(qValue, &inRange);
    return readAngles(hz, qValue, gain, inRange);
  }

  // Cutoff in Hz from the cutoff sample.
  V cutoffHz(V cutoffSample, Mask* inRange) const {
    if (!settings.pitchMode) return cutoffSample * D::splat(10.0);
    const V position = cutoffSample * D::splat(5000.0) + D::splat(1000.0);
    *inRange = D::both(*inRange, representable(position));
    // The pitch table as limited to this instance's 0.99 * nyquist, entry by entry.
    const double* table = settings.tables.PitchTable;
    const V limit = D::splat(settings.cutoffLimit);
    const auto at = split(position, 0, kPitchTableSize - 2);
    V left, right;
    D::gatherNeighbours(table, at.index, &left, &right);
    left = D::lesser(left, limit);
    return left + (D::lesser(right, limit) - left) * at.fraction;
  }

  // Q from the Q sample.
  V q(V qSample, Mask* inRange) const {
    if (!settings.resonanceMode) return qSample * D::splat(10.0);
    const V position = qSample * D::splat(512.0);
    *inRange = D::both(*inRange, representable(position));
    return read(settings.tables.ResonanceTable, position, 0, 512);
  }

  // The output factor for a mapped Q.
  V gainFactor(V qValue, Mask* inRange) const {
    if (settings.gainRow == nullptr) return D::splat(1.0);
    const V position = D::splat(1.0 / 89.5) * qValue * D::splat(512.0);
    *inRange = D::both(*inRange, representable(position));
    return read(settings.gainRow, position, 0, 512);
  }

  // The limits of cutoff and Q and the sine and cosine reads.
  HalfDesignedLanes<D> readAngles(V hz, V qValue, V gain, Mask inRange) const {
    HalfDesignedLanes<D> out;
    out.gainFactor = gain;
    // Cutoff limited to 1 Hz .. 0.99 x nyquist (a NaN becomes 1 Hz), Q to at least 0.001:
    // hz >= 1 ? hz : 1, then limit < hz ? limit : hz, and q >= 0.001 ? q : 0.001, each a single
    // maximum or minimum with the same result for every input, NaN included.
    hz = D::greater(hz, D::splat(1.0));
    hz = D::lesser(D::splat(settings.cutoffLimit), hz);
    qValue = D::greater(qValue, D::splat(0.001));
    // The angle in thousandths of a radian; cos w is read as sin(w + pi/2). For any sample rate
    // these positions stay below 4713, so the index range never changes a regular read.
    const V sinePosition = hz * D::splat(settings.radiansPerHz) * D::splat(1000.0);
    const V cosinePosition = sinePosition + D::splat(1570.7963267948965);
    if (settings.anglesInTable) {
      out.exact = D::lanes(inRange) == D::kAllLanes;
      out.sine = readWithin(settings.tables.SineTable, sinePosition);
      out.cosine = readWithin(settings.tables.SineTable, cosinePosition);
    } else {
      inRange =
          D::both(inRange, D::both(representable(sinePosition), representable(cosinePosition)));
      out.exact = D::lanes(inRange) == D::kAllLanes;
      out.sine = read(settings.tables.SineTable, sinePosition, 0, 4713);
      out.cosine = read(settings.tables.SineTable, cosinePosition, 0, 4713);
    }
    out.q = qValue;
    return out;
  }

  // ...then the coefficients.
  DesignedLanes<D> complete(const HalfDesignedLanes<D>& half) const {
    DesignedLanes<D> out;
    out.gainFactor = half.gainFactor;
    out.exact = half.exact;
    const V sine = half.sine;
    const V cosine = half.cosine;
    const V alpha = sine / (D::splat(2.0) * half.q);
    const V n = D::splat(1.0) / (D::splat(1.0) + alpha);
    out.hasCoefficients = D::lanes(D::above(alpha, D::splat(-0.5)));

    V b0, b1, b2;
    switch (settings.filterType) {
      case FilterSettingCodes::LowPass:
        b0 = (D::splat(1.0) - cosine) * D::splat(0.5);
        b1 = D::splat(1.0) - cosine;
        b2 = (D::splat(1.0) - cosine) * D::splat(0.5);
        break;
      case FilterSettingCodes::HighPass:
        b0 = (D::splat(-1.0) - cosine) * D::splat(-0.5);
        b1 = D::splat(-1.0) - cosine;
        b2 = (D::splat(-1.0) - cosine) * D::splat(-0.5);
        break;
      case FilterSettingCodes::BandPass1:
        b0 = sine * D::splat(0.5);
        b1 = D::splat(0.0);
        b2 = D::negate(sine * D::splat(0.5));
        break;
      case FilterSettingCodes::BandPass2:
        b0 = alpha;
        b1 = D::splat(0.0);
        b2 = D::negate(alpha);
        break;
      case FilterSettingCodes::Notch:
        b0 = D::splat(1.0);
        b1 = D::splat(-2.0) * cosine;
        b2 = D::splat(1.0);
        break;
      default:
        out.hasCoefficients = 0;
        b0 = b1 = b2 = D::splat(0.0);
        break;
    }
    out.b0 = b0 * n;
    out.b1 = b1 * n;
    out.b2 = b2 * n;
    out.a1 = D::splat(-2.0) * cosine * n;
    out.a2 = (D::splat(1.0) - alpha) * n;
    return out;
  }

 private:
  static Mask representable(V position) {
    if constexpr (D::kWidth == 1) {
      return D::representable(position);
    } else {
      return representablePositions<D>(position);
    }
  }
  static auto split(V position, int32_t lo, int32_t hi) {
    if constexpr (D::kWidth == 1) {
      return D::split(position, lo, hi);
    } else {
      return splitPositions<D>(position, lo, hi);
    }
  }
  static V read(const double* table, V position, int32_t lo, int32_t hi) {
    const auto at = split(position, lo, hi);
    V left, right;
    D::gatherNeighbours(table, at.index, &left, &right);
    return left + (right - left) * at.fraction;
  }
  // The same read for positions known to lie within the index range, where limiting the index
  // changes nothing.
  static V readWithin(const double* table, V position) {
    if constexpr (D::kWidth == 1) {
      return read(table, position, 0, 4713);
    } else {
      const typename D::Index whole = D::truncate(position);
      const V fraction = position - D::toDouble(whole);
      V left, right;
      D::gatherNeighbours(table, whole, &left, &right);
      return left + (right - left) * fraction;
    }
  }

  const DesignSettings& settings;
};

}  // namespace
}  // namespace cascade

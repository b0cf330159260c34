// The coefficient design of several control looks at once, one look per SIMD lane, for the
// kernel translation units only.
//
// It computes exactly what updateCoefficients computes (filter_design.h): the same table reads
// (truncated position, index limited to the table's range, fraction of the unlimited position,
// left + (right - left) * fraction), the same limits and the same expressions in the same order,
// in double precision, so every lane's bits are those of the one-at-a-time design. Table
// positions that are not numbers or lie outside the 32-bit range take a special path there; a
// batch with such a position is reported, and the caller designs it one look at a time.
//
// Internal linkage throughout, like cascade_diagonal.h: this header is compiled once per
// instruction set. It uses only the types and the table accessor of filter_tables.h, none of its
// inline functions, which would otherwise be emitted in AVX encoding for the whole library.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "biquad_cascade_module.h"
#include "filter_tables.h"

namespace {

// Two looks per SSE2 register.
struct Sse2Design {
  using V = __m128d;
  using Index = __m128i;
  static constexpr int kWidth = 2;
  static constexpr int kAllLanes = 0x3;

  static V splat(double x) { return _mm_set1_pd(x); }
  // The looks at p[0], p[4] (every fourth sample), widened; lanes past `count` repeat p[0].
  static V looks(const float* p, int count) {
    const __m128 first = _mm_load_ss(p);
    return _mm_cvtps_pd(_mm_unpacklo_ps(first, count > 1 ? _mm_load_ss(p + 4) : first));
  }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V reversed(V v) { return _mm_shuffle_pd(v, v, 1); }
  // One lane, taken in registers (a load from a just-stored vector may not be forwarded).
  static double lane(V v, int lane) { return _mm_cvtsd_f64(lane == 0 ? v : _mm_unpackhi_pd(v, v)); }
  static V atLeast(V a, V b) { return _mm_cmpge_pd(a, b); }
  static V above(V a, V b) { return _mm_cmpgt_pd(a, b); }
  static V below(V a, V b) { return _mm_cmplt_pd(a, b); }
  static V both(V a, V b) { return _mm_and_pd(a, b); }
  static int lanes(V mask) { return _mm_movemask_pd(mask); }
  // mask ? a : b, lane by lane.
  static V select(V mask, V a, V b) {
    return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
  }
  // a < b ? a : b, lane by lane (what minpd computes).
  static V lesser(V a, V b) { return _mm_min_pd(a, b); }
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
  static V gather(const double* table, Index i) {
    const int32_t i0 = _mm_cvtsi128_si32(i);
    const int32_t i1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(i, 1));
    return _mm_loadh_pd(_mm_load_sd(table + i0), table + i1);
  }
};

// What a design reads besides the two control samples, fixed for one processing call.
struct DesignSettings {
  explicit DesignSettings(const BiquadCascadeModule& module)
      : tables(filterTables()),
        pitchMode(module.inputMode == BiquadCascadeModule::PitchRes ||
                  module.inputMode == BiquadCascadeModule::PitchQ),
        resonanceMode(module.inputMode == BiquadCascadeModule::PitchRes ||
                      module.inputMode == BiquadCascadeModule::HzRes),
        filterType(module.filterType),
        radiansPerHz(module.radiansPerHz),
        cutoffLimit(0.99 * module.nyquist) {
    // Compensation for LP, HP and BP1 only; a stage count outside 1..8 takes the nearest row.
    if (module.gainCompensation != 0 && module.filterType <= BiquadCascadeModule::BandPass1) {
      int32_t row = module.stageCount - 1;
      row = row > kGainCompRows - 1 ? kGainCompRows - 1 : (row < 0 ? 0 : row);
      gainRow = tables.GainCompTable[row];
    }
  }

  const FilterTables& tables;
  bool pitchMode;
  bool resonanceMode;
  int32_t filterType;
  double radiansPerHz;
  double cutoffLimit;  // 0.99 x nyquist: the upper limit of every cutoff, the pitch table's too
  const double* gainRow = nullptr;  // null: the factor is 1.0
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

template <class D>
class LaneDesigner {
 public:
  using V = typename D::V;
  using Index = typename D::Index;

  explicit LaneDesigner(const DesignSettings& settings) : settings(settings) {}

  // The design in two halves, so that a caller can run them at different times and neither
  // holds a long chain of dependent operations: first the looks cutoff[4 * j], q[4 * j] for
  // j < count (at most D::kWidth; read straight from the streams, so that no lane waits for a
  // store) through every table read, not exact when a table position of some lane was not a
  // number or outside the 32-bit range...
  HalfDesignedLanes<D> readTables(const float* cutoff, const float* q, int count) const {
    const DesignSettings& s = settings;
    HalfDesignedLanes<D> out;
    const V cutoffSample = D::looks(cutoff, count);
    const V qSample = D::looks(q, count);
    V inRange = D::atLeast(D::splat(0.0), D::splat(0.0));  // all lanes

    V hz;
    if (s.pitchMode) {
      const V position = cutoffSample * D::splat(5000.0) + D::splat(1000.0);
      inRange = D::both(inRange, representable(position));
      hz = readPitch(position);
    } else {
      hz = cutoffSample * D::splat(10.0);
    }
    V qValue;
    if (s.resonanceMode) {
      const V position = qSample * D::splat(512.0);
      inRange = D::both(inRange, representable(position));
      qValue = read(s.tables.ResonanceTable, position, 0, 512);
    } else {
      qValue = qSample * D::splat(10.0);
    }
    V gain = D::splat(1.0);
    if (s.gainRow != nullptr) {
      const V position = D::splat(1.0 / 89.5) * qValue * D::splat(512.0);
      inRange = D::both(inRange, representable(position));
      gain = read(s.gainRow, position, 0, 512);
    }
    out.gainFactor = gain;

    // Cutoff limited to 1 Hz .. 0.99 x nyquist, the pitch limit (a NaN becomes 1 Hz), Q to at
    // least 0.001: at nyquist itself the poles would sit on the unit circle (designBiquad).
    hz = D::select(D::atLeast(hz, D::splat(1.0)), hz, D::splat(1.0));
    const V limit = D::splat(s.cutoffLimit);
    hz = D::select(D::above(hz, limit), limit, hz);
    qValue = D::select(D::atLeast(qValue, D::splat(0.001)), qValue, D::splat(0.001));
    const V sinePosition = hz * D::splat(s.radiansPerHz) * D::splat(1000.0);
    const V cosinePosition = sinePosition + D::splat(1570.7963267948965);
    inRange = D::both(inRange, D::both(representable(sinePosition), representable(cosinePosition)));
    out.exact = D::lanes(inRange) == D::kAllLanes;

    out.sine = read(s.tables.SineTable, sinePosition, 0, 4713);
    out.cosine = read(s.tables.SineTable, cosinePosition, 0, 4713);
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
      case BiquadCascadeModule::LowPass:
        b0 = (D::splat(1.0) - cosine) * D::splat(0.5);
        b1 = D::splat(1.0) - cosine;
        b2 = (D::splat(1.0) - cosine) * D::splat(0.5);
        break;
      case BiquadCascadeModule::HighPass:
        b0 = (D::splat(-1.0) - cosine) * D::splat(-0.5);
        b1 = D::splat(-1.0) - cosine;
        b2 = (D::splat(-1.0) - cosine) * D::splat(-0.5);
        break;
      case BiquadCascadeModule::BandPass1:
        b0 = sine * D::splat(0.5);
        b1 = D::splat(0.0);
        b2 = D::negate(sine * D::splat(0.5));
        break;
      case BiquadCascadeModule::BandPass2:
        b0 = alpha;
        b1 = D::splat(0.0);
        b2 = D::negate(alpha);
        break;
      case BiquadCascadeModule::Notch:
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
  // Positions that truncate to a 32-bit integer (NaN is not one).
  static V representable(V position) {
    return D::both(D::atLeast(position, D::splat(-2147483648.0)),
                   D::below(position, D::splat(2147483648.0)));
  }

  static V read(const double* table, V position, int32_t lo, int32_t hi) {
    const Index whole = D::truncate(position);
    const V fraction = position - D::toDouble(whole);
    const Index index = D::limit(whole, lo, hi);
    const V left = D::gather(table, index);
    return left + (D::gather(table + 1, index) - left) * fraction;
  }

  // The pitch table as limited to this instance's 0.99 * nyquist, entry by entry.
  V readPitch(V position) const {
    const double* table = settings.tables.PitchTable;
    const V limit = D::splat(settings.cutoffLimit);
    const Index whole = D::truncate(position);
    const V fraction = position - D::toDouble(whole);
    const Index index = D::limit(whole, 0, kPitchTableSize - 2);
    const V left = D::lesser(D::gather(table, index), limit);
    return left + (D::lesser(D::gather(table + 1, index), limit) - left) * fraction;
  }

  const DesignSettings& settings;
};

}  // namespace

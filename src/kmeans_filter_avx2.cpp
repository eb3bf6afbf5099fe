// The code-2 assignment through a filter, in the AVX2 copy: for a tile of
// eight points, every centre's squared distance is first approximated by
// fused multiply-adds in the product form |x - m|^2 + |y - m|^2 - 2 (x - m).(y - m)
// (m the mean of the centres, so that the terms stay small where the data
// lie far from zero), and only the centres that a proven bound cannot rule
// out get the exact distance: the plain loop's sum of (x - y)^2 in
// coordinate order from +0.0, compared by strict less-than in increasing
// centre order. No bit of an approximation reaches an output: a label is
// always the one the plain loop gives, ties to the lowest number.
//
// This file is the one place where the library fuses a multiply and an
// add, and only in the functions named *filter*; the exact distances are
// formed in functions of their own, compiled without FMA.
//
// The bound. Let u = 2^-53, x~ = fl(x - m), y~ = fl(y - m) (m any finite
// vector), a = |x~|, b = |y~|, and sx, sy their squared norms as formed
// here (in any order: the argument holds for every order). Write D for the
// real sum of (x_l - y_l)^2, Dx for the exact loop's double, A for the
// approximation fl(fl(sx + sy) - 2 fl(x~.y~)).
//  - Centring: |(x~_l - y~_l) - (x_l - y_l)| <= u (|x_l - m_l| + |y_l - m_l|),
//    so sqrt of sum (x~ - y~)^2 is within u (a + b)(1 + u) of sqrt(D), and
//    with sqrt(D) <= (a + b)(1 + u) the squares differ by at most
//    2.01 u (a + b)^2.
//  - Products: each of x~.y~, sx, sy is a p-term sum of products, off by at
//    most gamma_p times the sum of |products| (gamma_p = p u / (1 - p u)),
//    that is at most gamma_p (a b, a^2, b^2); the two last operations add
//    2 u (sx + sy + 2 a b). So |A - D| <= (gamma_p + 2u)(a + b)^2 + 2.01 u
//    (a + b)^2 <= (p + 5) u (a + b)^2 (1 + 2^-20) while p u < 2^-21.
//  - The exact loop: every term is >= 0, so Dx = D (1 + t) with
//    |t| <= gamma_(p+2) (a subtraction, a square, p - 1 additions).
//  - Hence |Dx - A| <= ((p + 5) u (1 + gamma) + gamma_(p+2) (1 + ...)) (a + b)^2
//    + gamma_(p+2) |A - D| <= (2p + 8) u (a + b)^2, and (a + b)^2 <= 2 (sx + sy)
//    (1 + gamma_p): |Dx - A| <= (4p + 20) u (sx + sy) = kappa0 (sx + sy).
//  - Underflow adds at most 2^-1075 to each of the 6p + 8 roundings of A and
//    Dx: eta0 = (6p + 8) 2^-1075.
// The filter uses kappa = (8p + 96) u and eta = (12p + 64) 2^-1074, twice
// those, so that the roundings of its own comparisons (fewer than twenty,
// each at most u times a quantity below 4 (sx + sy)) are covered too. A
// centre c is kept when L_c = A_c - kappa sy_c <= U + 2 (kappa sx + eta),
// with U the smallest B_c' = A_c' + kappa sy_c' so far: a centre dropped
// has Dx_c > A_c - kappa0 (sx + sy_c) - eta0 > A_c' + kappa0 (sx + sy_c') +
// eta0 >= Dx_c', strictly above the exact distance of a centre that is
// kept (the one with the smallest B is always kept, since L <= B), so it
// cannot be nearest nor tie with the nearest.
// What it assumes: every coordinate finite and sx, sy <= 2^996, so that
// no sum overflows (every |x_l - y_l| and Dx stay below 2^999 whatever p),
// and p u < 2^-21. A centre with a NaN or infinite coordinate has a NaN or
// +inf exact distance to every point, which never wins: it is dropped. A
// finite centre with sy above 2^996 (or a mean that overflows) leaves the
// whole pass to the exact tiles; a point with a coordinate that is not
// finite or sx above 2^996 is measured against every centre exactly, as
// is a point with more than kCandidates centres within the bound (many
// copies of one centre).
#include "strict_fp.h"

#include "isa.h"

#if OLVARA_AVX2_COPY && !defined(OLVARA_NO_FILTER)

#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "distance_kernels.h"
#include "kernel_limits.h"
#include "kmeans_steps.h"

#define OLVARA_FILTER_TARGET __attribute__((target("avx2,fma")))
#define OLVARA_EXACT_TARGET __attribute__((target("avx2")))

namespace olvara {
namespace {

using std::ptrdiff_t;

// The filter's shapes are limits of kernel_limits.h: tiles of
// kFilterPoints points (two vectors) against register tiles of up to
// kFilterCentres centres, at most kCandidates kept centres per point.
static_assert(kFilterPoints == 8, "tiles of two four-lane vectors");
constexpr double kFilterLimit = 0x1p996;

// The exact distances of the eight points from row i0 each to one centre
// (0-based, centre[e] for point i0 + e), lane by lane: every lane adds its
// (x - y)^2 in coordinate order from +0.0, a subtraction, a product and a
// sum each rounded, as the plain loop does.
OLVARA_EXACT_TARGET __attribute__((noinline)) void exact_distances_of_tile(
    const KmeansInput &in, ptrdiff_t i0, const int *centre, double *out) {
  const ptrdiff_t n = in.n, k = in.k;
  const double *y[kFilterPoints];
  for (int e = 0; e < kFilterPoints; ++e) y[e] = in.centres + centre[e];
  const double *x = in.data + i0;
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  for (ptrdiff_t off = 0, end = k * in.p; off < end; off += k, x += n) {
    const __m256d y0 = _mm256_set_pd(y[3][off], y[2][off], y[1][off], y[0][off]);
    const __m256d y1 = _mm256_set_pd(y[7][off], y[6][off], y[5][off], y[4][off]);
    const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(x), y0);
    const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(x + 4), y1);
    s0 = _mm256_add_pd(s0, _mm256_mul_pd(d0, d0));
    s1 = _mm256_add_pd(s1, _mm256_mul_pd(d1, d1));
  }
  _mm256_storeu_pd(out, s0);
  _mm256_storeu_pd(out + 4, s1);
}

OLVARA_EXACT_TARGET __attribute__((noinline)) int exact_nearest_all(
    const KmeansInput &in, ptrdiff_t i) {
  return nearest_centre(OLVARA_EUCLIDEAN, in.data, in.n, in.p, in.centres,
                        in.k, static_cast<int>(i));
}

// The mean m of the centres whose coordinates are all finite, and each
// centre's sy (NaN for the others) into in.scratch. False when the bound
// cannot be used this pass (no finite centre, or one too large).
OLVARA_FILTER_TARGET __attribute__((noinline)) bool filter_prepare(
    const KmeansInput &in, double *m) {
  const int k = in.k, p = in.p;
  double *sy = in.scratch;
  for (int c = 0; c < k; ++c) sy[c] = 0.0;
  // 0 * y is 0 for a finite y, NaN otherwise.
  for (int l = 0; l < p; ++l) {
    const double *y = in.centres + static_cast<ptrdiff_t>(l) * k;
    for (int c = 0; c < k; ++c) sy[c] += 0.0 * y[c];
  }
  int finite = 0;
  for (int c = 0; c < k; ++c) finite += sy[c] == 0.0;
  if (finite == 0) return false;
  for (int l = 0; l < p; ++l) {
    const double *y = in.centres + static_cast<ptrdiff_t>(l) * k;
    double s = 0.0;
    for (int c = 0; c < k; ++c)
      if (sy[c] == 0.0) s += y[c];
    m[l] = s / finite;
    if (!std::isfinite(m[l])) return false;
  }
  for (int l = 0; l < p; ++l) {
    const double *y = in.centres + static_cast<ptrdiff_t>(l) * k;
    for (int c = 0; c < k; ++c) {
      const double d = y[c] - m[l];
      sy[c] = std::fma(d, d, sy[c]);  // NaN stays NaN
    }
  }
  for (int c = 0; c < k; ++c)
    if (!std::isnan(sy[c]) && !(sy[c] <= kFilterLimit)) return false;
  return true;
}

// Per lane of a point tile: the centres kept so far, their L values.
struct FilterLane {
  int count;
  bool overflow;
  int centre[kCandidates];
  double low[kCandidates];
};

struct FilterTile {
  __m256d xc_norm[2];   // sx
  __m256d slack[2];     // 2 (kappa sx + eta)
  __m256d low_best[2];  // U, the smallest B so far
  FilterLane lane[kFilterPoints];
};

// Appends centre c with L value `low` to a lane's list, dropping first,
// when it is full, the entries above the lane's threshold.
inline void filter_keep(FilterLane *ln, int c, double low, double thr) {
  if (ln->overflow) return;
  if (ln->count == kCandidates) {
    int kept = 0;
    for (int q = 0; q < ln->count; ++q)
      if (ln->low[q] <= thr) {
        ln->centre[kept] = ln->centre[q];
        ln->low[kept] = ln->low[q];
        ++kept;
      }
    ln->count = kept;
    if (kept == kCandidates) {
      ln->overflow = true;
      return;
    }
  }
  ln->centre[ln->count] = c;
  ln->low[ln->count] = low;
  ++ln->count;
}

// Centres c0 .. c0 + C - 1 against the tile's centred points xc (l-th
// coordinate of the eight points at xc + 8 l).
template <int C>
OLVARA_FILTER_TARGET __attribute__((noinline)) void filter_centre_tile(
    const KmeansInput &in, const double *m, const double *xc, int c0,
    double kappa, FilterTile *t) {
  const ptrdiff_t k = in.k;
  const int p = in.p;
  __m256d acc[C][2];
  for (int c = 0; c < C; ++c) acc[c][0] = acc[c][1] = _mm256_setzero_pd();
  const double *y = in.centres + c0;
  for (int l = 0; l < p; ++l, y += k) {
    const __m256d x0 = _mm256_load_pd(xc + 8 * l), x1 = _mm256_load_pd(xc + 8 * l + 4);
    const __m256d ml = _mm256_broadcast_sd(m + l);
    OLVARA_UNROLL
    for (int c = 0; c < C; ++c) {
      const __m256d yc = _mm256_sub_pd(_mm256_broadcast_sd(y + c), ml);
      acc[c][0] = _mm256_fmadd_pd(x0, yc, acc[c][0]);
      acc[c][1] = _mm256_fmadd_pd(x1, yc, acc[c][1]);
    }
  }
  const __m256d two = _mm256_set1_pd(2.0), kap = _mm256_set1_pd(kappa);
  __m256d low[C][2];
  OLVARA_UNROLL
  for (int c = 0; c < C; ++c) {
    const __m256d syc = _mm256_broadcast_sd(in.scratch + c0 + c);
    const __m256d tc = _mm256_mul_pd(kap, syc);
    for (int j = 0; j < 2; ++j) {
      const __m256d a = _mm256_fnmadd_pd(two, acc[c][j], _mm256_add_pd(t->xc_norm[j], syc));
      low[c][j] = _mm256_sub_pd(a, tc);
      // A NaN B (a dropped centre) leaves U as it is.
      t->low_best[j] = _mm256_min_pd(_mm256_add_pd(a, tc), t->low_best[j]);
    }
  }
  __m256d thr[2];
  for (int j = 0; j < 2; ++j) thr[j] = _mm256_add_pd(t->low_best[j], t->slack[j]);
  OLVARA_UNROLL
  for (int c = 0; c < C; ++c)
    for (int j = 0; j < 2; ++j) {
      int bits = _mm256_movemask_pd(_mm256_cmp_pd(low[c][j], thr[j], _CMP_LE_OQ));
      if (bits == 0) continue;
      alignas(32) double lo[4], th[4];
      _mm256_store_pd(lo, low[c][j]);
      _mm256_store_pd(th, thr[j]);
      for (; bits != 0; bits &= bits - 1) {
        const int u = __builtin_ctz(bits);
        filter_keep(&t->lane[4 * j + u], c0 + c, lo[u], th[u]);
      }
    }
}

// The centres go in tiles of near-equal sizes; with at least
// kFilterMinTerms / kFilterMaxDims = 32 centres those are 5 or 6.
static_assert(kFilterMinTerms / kFilterMaxDims >= 4 * kFilterCentres,
              "centre tiles of kFilterCentres - 1 or kFilterCentres");
OLVARA_FILTER_TARGET void filter_run_tile(int count, const KmeansInput &in,
                                          const double *m, const double *xc,
                                          int c0, double kappa, FilterTile *t) {
  if (count == kFilterCentres)
    return filter_centre_tile<kFilterCentres>(in, m, xc, c0, kappa, t);
  filter_centre_tile<kFilterCentres - 1>(in, m, xc, c0, kappa, t);
}

}  // namespace

// Where code 2 takes the filter: rows of kFilterMinDims to kFilterMaxDims
// coordinates (a tile's centred points are kept on the stack) and centres
// of kFilterMinTerms coordinates or more in all. Below those the exact
// tiles were as fast or faster (measured with bench/passes.cpp: 0.8x at
// 20000 x 16, k = 200 and 20000 x 20, k = 500, 1.0x at 100000 x 50,
// k = 100; 1.15-1.6x from 20000 x 32, k = 400 and 20000 x 64, k = 150 up to
// 10000 x 200, k = 1000).
bool filter_applies_avx2(const KmeansInput &in) {
  return in.scratch != nullptr &&
         in.p >= kFilterMinDims && in.p <= kFilterMaxDims &&
         static_cast<long long>(in.k) * in.p >= kFilterMinTerms &&
         in.n >= kFilterPoints;
}

OLVARA_FILTER_TARGET int assign_filtered_avx2(const KmeansInput &in, int *labels) {
  alignas(32) double m[kFilterMaxDims];
  alignas(32) double xc[kFilterMaxDims * kFilterPoints];
  if (!filter_prepare(in, m)) return -1;
  const ptrdiff_t n = in.n;
  const int p = in.p, k = in.k;
  const double kappa = (8.0 * p + 96.0) * 0x1p-53;
  const double eta = (12.0 * p + 64.0) * 0x1p-1074;
  const __m256d limit = _mm256_set1_pd(kFilterLimit);
  bool changed = false;
  ptrdiff_t i0 = 0;
  for (; i0 + kFilterPoints <= n; i0 += kFilterPoints) {
    FilterTile t;
    __m256d sx[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    const double *x = in.data + i0;
    // The columns of the tile after next (their p streams, n apart, are
    // more than the hardware prefetcher follows), where that is inside the
    // data.
    const ptrdiff_t ahead = two_groups_ahead(i0, n, kFilterPoints);
    for (int l = 0; l < p; ++l, x += n) {
      __builtin_prefetch(x + ahead);
      const __m256d ml = _mm256_broadcast_sd(m + l);
      const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(x), ml);
      const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(x + 4), ml);
      _mm256_store_pd(xc + 8 * l, d0);
      _mm256_store_pd(xc + 8 * l + 4, d1);
      sx[0] = _mm256_fmadd_pd(d0, d0, sx[0]);
      sx[1] = _mm256_fmadd_pd(d1, d1, sx[1]);
    }
    int usable = 0;
    for (int j = 0; j < 2; ++j) {
      t.xc_norm[j] = sx[j];
      t.slack[j] = _mm256_mul_pd(
          _mm256_set1_pd(2.0),
          _mm256_fmadd_pd(_mm256_set1_pd(kappa), sx[j], _mm256_set1_pd(eta)));
      t.low_best[j] = _mm256_set1_pd(HUGE_VAL);
      // sx <= 2^996: every coordinate finite and small enough (NaN: no).
      usable |= _mm256_movemask_pd(_mm256_cmp_pd(sx[j], limit, _CMP_LE_OQ)) << (4 * j);
    }
    for (int e = 0; e < kFilterPoints; ++e) {
      t.lane[e].count = 0;
      t.lane[e].overflow = (usable >> e & 1) == 0;
    }
    if (usable != 0) {
      const int tiles = (k + kFilterCentres - 1) / kFilterCentres;
      const int base = k / tiles, extra = k % tiles;
      int c0 = 0;
      for (int tile = 0; tile < tiles; ++tile) {
        const int cc = base + (tile < extra ? 1 : 0);
        filter_run_tile(cc, in, m, xc, c0, kappa, &t);
        c0 += cc;
      }
    }
    alignas(32) double thr[kFilterPoints];
    _mm256_store_pd(thr, _mm256_add_pd(t.low_best[0], t.slack[0]));
    _mm256_store_pd(thr + 4, _mm256_add_pd(t.low_best[1], t.slack[1]));
    // The centres still within the bound, in increasing order; then their
    // exact distances, the r-th of every point in round r (a point with
    // fewer measures its last again, which changes nothing).
    int rounds = 0;
    for (int e = 0; e < kFilterPoints; ++e) {
      FilterLane &ln = t.lane[e];
      if (ln.overflow) continue;
      int kept = 0;
      for (int q = 0; q < ln.count; ++q)
        if (ln.low[q] <= thr[e]) ln.centre[kept++] = ln.centre[q];
      ln.count = kept;
      if (kept > rounds) rounds = kept;
    }
    double best[kFilterPoints];
    int label[kFilterPoints];
    for (int e = 0; e < kFilterPoints; ++e) {
      best[e] = HUGE_VAL;
      label[e] = kUnassigned;
    }
    for (int r = 0; r < rounds; ++r) {
      int centre[kFilterPoints];
      for (int e = 0; e < kFilterPoints; ++e) {
        const FilterLane &ln = t.lane[e];
        centre[e] = ln.overflow || ln.count == 0 ? 0
                    : ln.centre[r < ln.count ? r : ln.count - 1];
      }
      double d[kFilterPoints];
      exact_distances_of_tile(in, i0, centre, d);
      for (int e = 0; e < kFilterPoints; ++e) {
        const FilterLane &ln = t.lane[e];
        if (!ln.overflow && r < ln.count && d[e] < best[e]) {
          best[e] = d[e];
          label[e] = centre[e] + 1;
        }
      }
    }
    for (int e = 0; e < kFilterPoints; ++e) {
      const ptrdiff_t i = i0 + e;
      if (t.lane[e].overflow) label[e] = exact_nearest_all(in, i);
      if (labels[i] != label[e]) {
        labels[i] = label[e];
        changed = true;
      }
    }
  }
  for (; i0 < n; ++i0) {
    const int label = exact_nearest_all(in, i0);
    if (labels[i0] != label) {
      labels[i0] = label;
      changed = true;
    }
  }
  return changed ? 1 : 0;
}

}  // namespace olvara

#endif

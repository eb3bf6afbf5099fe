// The k-means assignment for rows of one to four coordinates under codes 2
// and 3, with the centre sums gathered: one loop over all point tiles that
// keeps a tile's coordinates in registers and takes the centres one at a
// time. With so few coordinates a tile's arithmetic is short, and the
// calls, the copy buffer and the state that the general tiles carry between
// centre tiles would cost more than it. Needs simd-inl.h, kmeans_tile-inl.h
// and kmeans_sums-inl.h.
#ifndef OLVARA_KMEANS_SHORT_ROWS_INL_H
#define OLVARA_KMEANS_SHORT_ROWS_INL_H

#include <cstddef>

#include "isa.h"
#include "kernel_limits.h"
#include "olvara.h"

namespace olvara {
namespace {

// Each distance is added in coordinate order from +0.0 and the nearest kept
// by strict less-than in centre order, as in the tiles; each point is added
// to its cluster's row of sums right after its tile, points in increasing
// order. Returns the first point left for the plain loop (the last n % kPW)
// and tells whether a label changed.
template <int Metric, int P>
OLVARA_TARGET __attribute__((noinline)) std::ptrdiff_t km_short_rows(
    const double *data, std::ptrdiff_t n, const double *centres,
    std::ptrdiff_t k, int *labels, double *sums, int pad, bool *changed) {
  static_assert(Metric == OLVARA_EUCLIDEAN || Metric == OLVARA_MANHATTAN,
                "distances without roots");
  bool any = false;
  std::ptrdiff_t i0 = 0;
  for (; i0 + kPW <= n; i0 += kPW) {
    Vec x[P][kP];
    OLVARA_UNROLL
    for (int l = 0; l < P; ++l) {
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) x[l][j] = vload(data + i0 + l * n + j * kLanes);
    }
    Vec best[kP], label[kP];
    OLVARA_UNROLL
    for (int j = 0; j < kP; ++j) {
      best[j] = vsplat(HUGE_VAL);
      label[j] = vsplat(static_cast<double>(kUnassigned));
    }
    for (std::ptrdiff_t c = 0; c < k; ++c) {
      Vec d[kP];
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) d[j] = vsplat(0.0);
      OLVARA_UNROLL
      for (int l = 0; l < P; ++l) {
        const Vec y = vbroadcast(centres + c + l * k);
        OLVARA_UNROLL
        for (int j = 0; j < kP; ++j) {
          const Vec e = x[l][j] - y;
          d[j] = d[j] + (Metric == OLVARA_EUCLIDEAN ? e * e : vwhole_abs(e));
        }
      }
      const Vec number = vsplat(static_cast<double>(c + 1));
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) {
        const Mask closer = (Mask)(d[j] < best[j]);
        best[j] = vselect(closer, d[j], best[j]);
        label[j] = vselect(closer, number, label[j]);
      }
    }
    int lab[kPW];
    if (km_store_labels(label, labels + i0, lab)) any = true;
    for (int e = 0; e < kPW; ++e)
      if (lab[e] >= 0)
        km_add_point(data + i0 + e, n, P, sums + static_cast<std::ptrdiff_t>(lab[e]) * pad);
  }
  *changed = any;
  return i0;
}

// km_short_rows for p from 1 to kShortDims.
template <int Metric>
OLVARA_TARGET std::ptrdiff_t km_short_rows_of(
    int p, const double *data, std::ptrdiff_t n, const double *centres,
    std::ptrdiff_t k, int *labels, double *sums, int pad, bool *changed) {
  switch (p) {
    case 1: return km_short_rows<Metric, 1>(data, n, centres, k, labels, sums, pad, changed);
    case 2: return km_short_rows<Metric, 2>(data, n, centres, k, labels, sums, pad, changed);
    case 3: return km_short_rows<Metric, 3>(data, n, centres, k, labels, sums, pad, changed);
    default: return km_short_rows<Metric, 4>(data, n, centres, k, labels, sums, pad, changed);
  }
}

}  // namespace
}  // namespace olvara

#endif

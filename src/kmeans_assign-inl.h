// The assignment step of a k-means pass for one instruction set, one
// instance per metric code and way of summing, which fill the copy's table
// (kernel_table.h): full point tiles through the register tiles
// (kmeans_panels-inl.h; with more than kCentreBlock centres under codes 1
// and 4, kmeans_centre_blocks-inl.h), or rows of up to kShortDims
// coordinates through their own loop (kmeans_short_rows-inl.h), the last
// n % kPW points through the plain loop, which gives the same distances;
// for short rows, each tile's points added to the new centres' sums while
// they are in cache (kmeans_sums-inl.h). Needs those headers.
#ifndef OLVARA_KMEANS_ASSIGN_INL_H
#define OLVARA_KMEANS_ASSIGN_INL_H

#include <cmath>
#include <cstddef>

#include "distance_kernels.h"
#include "isa.h"
#include "kernel_limits.h"
#include "kmeans_steps.h"
#include "olvara.h"

namespace olvara {
namespace {

// The assignment under code Metric. With Gather (sums_can_be_gathered),
// each assigned point is also added to its cluster's row of sums in this
// frame, and the sums are written over the centres when a label changed.
template <int Metric, bool Gather>
OLVARA_TARGET __attribute__((noinline)) bool km_assign(const KmeansInput &in,
                                                       int *labels) {
  constexpr bool pearson_like =
      Metric == OLVARA_PEARSON || Metric == OLVARA_ABSPEARSON;
  const std::ptrdiff_t n = in.n;
  const int k = in.k, p = in.p;
  // A multiple of the lanes of every copy (only formed for the short rows
  // whose sums are gathered: p + 3 could overflow).
  const int pad = Gather ? sums_row_length(p) : 0;
  bool changed = false;

  alignas(64) double sums_store[Gather ? kGatherDoubles : 1];
  double *const sums = Gather ? sums_store : nullptr;
  if (Gather)
    for (std::ptrdiff_t e = 0; e < static_cast<std::ptrdiff_t>(k) * pad; ++e)
      sums[e] = 0.0;

  // Without the centres' roots (more centres than they have room for)
  // the centres go in blocks (km_tiles_in_blocks).
  const bool tiles = !(pearson_like && in.centre_root == nullptr);

  // Code 1: the reciprocal roots, when every root is NaN or in range.
  alignas(64) double recip_store[Metric == OLVARA_PEARSON ? kCentreBlock : 1];
  const double *recip = nullptr;
  if (Metric == OLVARA_PEARSON && tiles && k >= 1 && k <= kCentreBlock &&
      km_reciprocals(in.centre_root, k, recip_store))
    recip = recip_store;

  std::ptrdiff_t i0 = 0;
  if constexpr (Gather &&
                (Metric == OLVARA_EUCLIDEAN || Metric == OLVARA_MANHATTAN)) {
    if (p >= 1 && p <= kShortDims)
      i0 = km_short_rows_of<Metric>(p, in.data, n, in.centres, k, labels, sums,
                                    pad, &changed);
  }

  if constexpr (pearson_like && !Gather) {
    if (!tiles)
      i0 = km_tiles_in_blocks<Metric>(
          in, Metric == OLVARA_PEARSON ? recip_store : nullptr, labels, &changed);
  }
  if (tiles) {
    if constexpr (Gather)
      i0 = km_tiles<Metric, false>(in, recip, i0, labels, sums, &changed);
    else
      i0 = p > kRowDims && km_panel_tiles(k) >= 1
               ? km_tiles<Metric, true>(in, recip, i0, labels, nullptr, &changed)
               : km_tiles<Metric, false>(in, recip, i0, labels, nullptr, &changed);
  }

  for (std::ptrdiff_t i = i0; i < n; ++i) {
    const int label = nearest_centre(Metric, in.data, static_cast<int>(n), p,
                                     in.centres, k, static_cast<int>(i));
    if (labels[i] != label) {
      labels[i] = label;
      changed = true;
    }
    if (Gather && label >= 1)
      km_add_point(in.data + i, n, p, sums + static_cast<std::ptrdiff_t>(label - 1) * pad);
  }

  // Every distance has been measured: the old centres can go.
  if (Gather && changed)
    for (int c = 0; c < k; ++c)
      for (int l = 0; l < p; ++l)
        in.centres[c + static_cast<std::ptrdiff_t>(l) * k] =
            sums[static_cast<std::ptrdiff_t>(c) * pad + l];
  return changed;
}

}  // namespace
}  // namespace olvara

#endif

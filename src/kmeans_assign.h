// The assignment step of a k-means pass for one instruction set: full point
// tiles through the register tiles (kmeans_tile.h), or rows of up to four
// coordinates through their own loop (kmeans_short_rows.h), the last
// n % kPW points through the plain loop, which gives the same distances;
// with a sums buffer, each tile's points added to the new centres' sums
// while they are in cache (kmeans_sums.h). Needs those three headers.
#ifndef OLVARA_KMEANS_ASSIGN_H
#define OLVARA_KMEANS_ASSIGN_H

#include <cmath>
#include <cstddef>

#include "distance_kernels.h"
#include "isa.h"
#include "kmeans_steps.h"
#include "olvara.h"

namespace olvara {
namespace {

template <int Metric>
OLVARA_TARGET bool km_assign_metric(const KmeansInput &in, int *labels,
                                    double *sums) {
  constexpr bool pearson_like =
      Metric == OLVARA_PEARSON || Metric == OLVARA_ABSPEARSON;
  const std::ptrdiff_t n = in.n;
  const int k = in.k, p = in.p;
  // A multiple of the lanes of every copy.
  const int pad = sums_row_length(p);
  bool changed = false;
  std::ptrdiff_t i0 = 0;

  alignas(64) double copy_store[kCopyDoubles];
  alignas(64) double partial_store[kPartialDoubles];
  const bool one_block = p <= kBlockDims;
  const bool blocked = !one_block && k <= kBlockedCentres;
  KmArgs plain;
  plain.data = in.data;
  plain.centres = in.centres;
  plain.centre_root = in.centre_root;
  plain.copy = one_block || blocked ? copy_store : nullptr;
  plain.partial = blocked ? partial_store : nullptr;
  plain.n = n;
  plain.k = k;
  plain.p = p;
  plain.block = one_block || blocked ? kBlockDims : p;

  if (sums != nullptr) {
    for (std::ptrdiff_t e = 0; e < static_cast<std::ptrdiff_t>(k) * pad; ++e)
      sums[e] = 0.0;
    // The padding coordinates of the copied tiles, which the centre tiles
    // never write, add zeros to the padding of the sums.
    for (int e = p * kPW; e < pad * kPW; ++e) copy_store[e] = 0.0;
  }

  // Without the centres' roots (more centres than they have room for)
  // every distance comes from the plain loop.
  const bool tiles = !(pearson_like && in.centre_root == nullptr);

  // Code 1: the reciprocal roots, when every root is NaN or in range.
  KmArgs ranked = plain;
  alignas(64) double scale_store[Metric == OLVARA_PEARSON ? kRankCentres : 1];
  bool rank = false;
  if (Metric == OLVARA_PEARSON && tiles && k >= 1 && k <= kRankCentres) {
    rank = true;
    for (int c = 0; c < k && rank; ++c) {
      const double r = in.centre_root[c];
      rank = std::isnan(r) || (r >= kRankLow && r <= kRankHigh);
      scale_store[c] = 1.0 / r;
    }
    ranked.centre_root = scale_store;
  }

  if constexpr (Metric == OLVARA_EUCLIDEAN || Metric == OLVARA_MANHATTAN) {
    if (sums != nullptr && p >= 1 && p <= kShortDims)
      i0 = km_short_rows_of<Metric>(p, in.data, n, in.centres, k, labels, sums,
                                    pad, &changed);
  }

  // Ranks that rarely settle a tile (centres that tie for many points, as
  // copies of one another do until the copy is left empty) cost a second
  // round each time: past one miss in eight ranked tiles, the rest of the
  // pass goes by distance alone.
  int tried = 0, missed = 0;
  const KmSplit sp = km_split(Metric, k);
  for (; tiles && i0 + kPW <= n; i0 += kPW) {
    KmTile t;
    const bool by_rank = rank && 8 * missed <= tried + 64;
    if (km_point_tile<Metric>(ranked, plain, sp, i0, by_rank, &t)) ++missed;
    tried += by_rank;
    int lab[kPW];
    if (km_store_labels(t.label, labels + i0, lab)) changed = true;
    if (sums != nullptr) km_add_tile(copy_store, pad, lab, sums);
  }

  for (std::ptrdiff_t i = i0; i < n; ++i) {
    const int label = nearest_centre(Metric, in.data, static_cast<int>(n), p,
                                     in.centres, k, static_cast<int>(i));
    if (labels[i] != label) {
      labels[i] = label;
      changed = true;
    }
    if (sums != nullptr && label >= 1) {
      double *row = sums + static_cast<std::ptrdiff_t>(label - 1) * pad;
      for (int l = 0; l < p; ++l) row[l] += in.data[i + l * n];
    }
  }
  return changed;
}

// The assignment under a known metric code; with sums (see
// sums_can_be_gathered), the sums gathered too.
OLVARA_TARGET bool km_assign(const KmeansInput &in, int *labels, double *sums) {
  switch (in.metric) {
    case OLVARA_PEARSON: return km_assign_metric<OLVARA_PEARSON>(in, labels, sums);
    case OLVARA_EUCLIDEAN: return km_assign_metric<OLVARA_EUCLIDEAN>(in, labels, sums);
    case OLVARA_MANHATTAN: return km_assign_metric<OLVARA_MANHATTAN>(in, labels, sums);
    default: return km_assign_metric<OLVARA_ABSPEARSON>(in, labels, sums);
  }
}

}  // namespace
}  // namespace olvara

#endif

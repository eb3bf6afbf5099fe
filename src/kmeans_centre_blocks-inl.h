// Codes 1 and 4 with more centres than the roots' buffer holds: the full
// point tiles in chunks of kChunkPoints, each chunk measured against the
// centres a block of kCentreBlock at a time, the block's roots (and under
// code 1 its reciprocal roots, when they can rank) formed on the stack once
// per chunk and block. Every point carries its smallest distance and its
// label from one block to the next, and a later block's centre takes it
// only at a strictly smaller distance, so the labels are those of one
// search over all k centres in increasing order. Where the ranks settle a
// block, the leader's distance is formed by the plain loop (the same double
// as the tiles').
//
// Needs kmeans_tile-inl.h and kmeans_rank-inl.h.
#ifndef OLVARA_KMEANS_CENTRE_BLOCKS_INL_H
#define OLVARA_KMEANS_CENTRE_BLOCKS_INL_H

#include <cmath>
#include <cstddef>

#include "distance_kernels.h"
#include "isa.h"
#include "kernel_limits.h"
#include "kmeans_steps.h"
#include "olvara.h"

namespace olvara {
namespace {

static_assert(kChunkPoints % kPW == 0, "chunks of whole point tiles");

// Labels of the full point tiles; `recip` (kCentreBlock doubles, code 1
// only, else null) takes each block's reciprocal roots. Returns the first
// point after the last tile.
template <int Metric>
OLVARA_TARGET __attribute__((noinline)) std::ptrdiff_t km_tiles_in_blocks(
    const KmeansInput &in, double *recip, int *labels, bool *changed) {
  static_assert(Metric == OLVARA_PEARSON || Metric == OLVARA_ABSPEARSON,
                "blocks of centres are for the codes with roots");
  alignas(64) double copy_store[kCopyDoubles];
  alignas(64) double root_store[kCentreBlock];
  alignas(64) double run_best[kChunkPoints];
  alignas(64) double run_label[kChunkPoints];
  const std::ptrdiff_t n = in.n;
  const int k = in.k, p = in.p;

  KmArgs a;
  a.data = in.data;
  a.centres = in.centres;
  a.centre_root = root_store;
  a.centre_recip = recip;
  a.copy = p <= kRowDims ? copy_store : nullptr;
  a.n = n;
  a.k = k;
  a.p = p;
  a.block = p;

  int tried = 0, missed = 0;
  std::ptrdiff_t i0 = 0;
  while (i0 + kPW <= n) {
    const std::ptrdiff_t left = (n - i0) / kPW;
    const int count = left < kChunkPoints / kPW ? static_cast<int>(left)
                                                : kChunkPoints / kPW;
    for (int e = 0; e < count * kPW; ++e) {
      run_best[e] = HUGE_VAL;
      run_label[e] = static_cast<double>(kUnassigned);
    }
    for (int cb = 0; cb < k; cb += kCentreBlock) {
      const int kb = k - cb < kCentreBlock ? k - cb : kCentreBlock;
      const double *block_centres = in.centres + cb;
      centre_roots_of(block_centres, k, kb, p, root_store);
      const bool rank = Metric == OLVARA_PEARSON && recip != nullptr &&
                        km_reciprocals(root_store, kb, recip);
      a.centres = block_centres;
      a.first_centre = cb;
      const KmSplit sp = km_split(Metric, kb);
      for (int g = 0; g < count; ++g) {
        const std::ptrdiff_t first = i0 + g * kPW;
        double *best_at = run_best + g * kPW, *label_at = run_label + g * kPW;
        KmTile t;
        km_start(&t, HUGE_VAL);
        for (int j = 0; j < kP; ++j) {
          t.best[j] = vload(best_at + j * kLanes);
          t.label[j] = vload(label_at + j * kLanes);
        }
        // Under code 4 no distance is below 0.0.
        if (Metric == OLVARA_ABSPEARSON && km_all_zero(t.best)) continue;
        const std::ptrdiff_t ahead = two_groups_ahead(first, n, kPW);
        bool sum_sq = true;
        if constexpr (Metric == OLVARA_PEARSON) {
          if (rank && km_ranks_pay(tried, missed)) {
            ++tried;
            KmTile r;
            km_start(&r, -HUGE_VAL);
            if (km_close_row<Metric, true>(a, sp, first, true, nullptr, 0, ahead, &r) &&
                km_ranks_settle(r)) {
              for (int e = 0; e < kPW; ++e) {
                const int c = static_cast<int>(r.label[e / kLanes][e % kLanes]) - 1;
                const double d = pearson_strided(
                    in.data, in.centres, p, static_cast<int>(first + e), c,
                    static_cast<int>(n), k);
                if (d < best_at[e]) {
                  best_at[e] = d;
                  label_at[e] = static_cast<double>(c + 1);
                }
              }
              continue;
            }
            ++missed;
            // Distance by distance, with the points' roots formed above.
            for (int j = 0; j < kP; ++j) t.root[j] = r.root[j];
            sum_sq = false;
          }
        }
        km_close_row<Metric, false>(a, sp, first, sum_sq, nullptr, 0,
                                    sum_sq ? ahead : 0, &t);
        for (int j = 0; j < kP; ++j) {
          vstore(best_at + j * kLanes, t.best[j]);
          vstore(label_at + j * kLanes, t.label[j]);
        }
      }
    }
    for (int g = 0; g < count; ++g) {
      Vec label[kP];
      for (int j = 0; j < kP; ++j) label[j] = vload(run_label + g * kPW + j * kLanes);
      int lab[kPW];
      if (km_store_labels(label, labels + i0 + g * kPW, lab)) *changed = true;
    }
    i0 += count * kPW;
  }
  return i0;
}

}  // namespace
}  // namespace olvara

#endif

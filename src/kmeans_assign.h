// The assignment step of a k-means pass for one instruction set: full point
// tiles through the register tiles (kmeans_tile.h), or rows of up to four
// coordinates through their own loop (kmeans_short_rows.h), the last
// n % kPW points through the plain loop, which gives the same distances;
// for short rows, each tile's points added to the new centres' sums while
// they are in cache (kmeans_sums.h). Needs those three headers.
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

// The gathered sums are added from the copy of a tile's whole rows.
static_assert(kGatherDims <= kRowDims, "gathering needs rows of one block");

// What the point tiles of one assignment share besides the arguments: under
// code 1 the centres' reciprocal roots (null: no ranking), and where the
// tiles begin (after the short-row loop, if it ran).
struct KmTileRun {
  const double *scale;
  std::ptrdiff_t first;
};

// The full point tiles from run.first on, in panels of `panel` tiles whose
// rows are taken in blocks of `block` coordinates (Panels), or one tile at a
// time with whole rows (a single block, copied when the row fits the copy
// buffer). Writes the labels, adds the tiles' points to `sums` if given
// (whole rows only), and returns the first point after the last tile. Each
// way keeps its buffers in a frame of its own, so that only one of them is
// on the stack.
template <int Metric, bool Panels>
OLVARA_TARGET __attribute__((noinline)) std::ptrdiff_t km_tiles(
    const KmeansInput &in, const KmTileRun &run, int *labels, double *sums,
    bool *changed) {
  constexpr bool pearson_like =
      Metric == OLVARA_PEARSON || Metric == OLVARA_ABSPEARSON;
  constexpr int copy_doubles = Panels ? kPanelDims * kPW : kCopyDoubles;
  alignas(64) double copy_store[copy_doubles];
  alignas(64) double partial_store[Panels ? kPartialDoubles : 1];
  const std::ptrdiff_t n = in.n;
  const int k = in.k, p = in.p;
  const int pad = sums != nullptr ? sums_row_length(p) : 0;

  KmArgs plain;
  plain.data = in.data;
  plain.centres = in.centres;
  plain.centre_root = in.centre_root;
  plain.copy = Panels || p <= kRowDims ? copy_store : nullptr;
  plain.n = n;
  plain.k = k;
  plain.p = p;
  plain.block = Panels ? kPanelDims : p;
  KmArgs ranked = plain;
  if (run.scale != nullptr) ranked.centre_root = run.scale;

  // The padding coordinates of the copied tiles, which the centre tiles
  // never write, add zeros to the padding of the sums.
  if (sums != nullptr)
    for (int e = p * kPW; e < pad * kPW; ++e) copy_store[e] = 0.0;

  // Ranks that rarely settle a tile (centres that tie for many points, as
  // copies of one another do until the copy is left empty) cost a second
  // round each time: past one miss in eight ranked tiles, the rest of the
  // pass goes by distance alone.
  int tried = 0, missed = 0;
  const KmSplit sp = km_split(Metric, k);
  // The panel's tiles go through every block but the last together; in the
  // last block each tile is finished and its labels stored in turn.
  const int block = plain.block;
  const int panel = Panels ? km_panel_tiles(k) : 1;
  const int last = Panels ? (p - 1) / block * block : 0;
  const std::ptrdiff_t region = km_region_doubles(k);
  std::ptrdiff_t i0 = run.first;
  while (i0 + kPW <= n) {
    const std::ptrdiff_t left = (n - i0) / kPW;
    const int count = left < panel ? static_cast<int>(left) : panel;
    // Each tile prefetches, column by column, the points of the tile that
    // comes two after it in this order (in a later block, or in the first
    // block of the panel after, whose tiles start two tiles on in the
    // data), where those are a whole block inside the data; a tile on its
    // own prefetches those of the tile two on in the same columns.
    for (int l0 = 0; l0 < last; l0 += block)
      for (int g = 0; g < count; ++g) {
        const int blocks_on = (g + 2) / count, tile_on = (g + 2) % count;
        const std::ptrdiff_t ahead =
            panel == 1 ? (i0 + 3 * kPW <= n ? 2 * kPW : 0)
            : l0 + blocks_on * block < last
                ? blocks_on * static_cast<std::ptrdiff_t>(block) * n +
                      (tile_on - g) * kPW
                : 0;
        km_measure<Metric, false>(plain, sp, i0 + g * kPW, pearson_like,
                                  partial_store + g * region, l0, l0 + block,
                                  ahead, nullptr);
      }
    for (int g = 0; g < count; ++g) {
      const std::ptrdiff_t first = i0 + g * kPW;
      const std::ptrdiff_t ahead =
          first + 3 * kPW > n ? 0
          : panel == 1 || g + 2 < count ? 2 * kPW
                                        : 2 * kPW - last * n;
      KmTile t;
      const bool by_rank = run.scale != nullptr && 8 * missed <= tried + 64;
      if (km_point_tile<Metric>(ranked, plain, sp, first, by_rank,
                                partial_store + g * region, last, ahead, &t))
        ++missed;
      tried += by_rank;
      int lab[kPW];
      if (km_store_labels(t.label, labels + first, lab)) *changed = true;
      if (sums != nullptr) km_add_tile(copy_store, pad, lab, sums);
    }
    i0 += count * kPW;
  }
  return i0;
}

// Codes 1 and 4 with more centres than the roots' buffer holds: the full
// point tiles in chunks of kChunkPoints, each chunk measured against the
// centres a block of kRootCentres at a time, the block's roots (and under
// code 1 its reciprocal roots, in `scale`, when they can rank) formed on
// the stack once per chunk and block. Every point carries its smallest
// distance and its label from one block to the next, and a later block's
// centre takes it only at a strictly smaller distance, so the labels are
// those of one search over all k centres in increasing order. Where the
// ranks settle a block, the leader's distance is formed by the plain loop
// (the same double as the tiles'). Returns the first point after the last
// tile.
constexpr int kChunkPoints = 128;
static_assert(kChunkPoints % kPW == 0, "chunks of whole point tiles");
static_assert(kRankCentres == kRootCentres, "one block size for roots and ranks");

template <int Metric>
OLVARA_TARGET __attribute__((noinline)) std::ptrdiff_t km_tiles_in_blocks(
    const KmeansInput &in, double *scale, int *labels, bool *changed) {
  static_assert(Metric == OLVARA_PEARSON || Metric == OLVARA_ABSPEARSON,
                "blocks of centres are for the codes with roots");
  alignas(64) double copy_store[kCopyDoubles];
  alignas(64) double root_store[kRootCentres];
  alignas(64) double run_best[kChunkPoints];
  alignas(64) double run_label[kChunkPoints];
  const std::ptrdiff_t n = in.n;
  const int k = in.k, p = in.p;

  KmArgs plain;
  plain.data = in.data;
  plain.centres = in.centres;
  plain.centre_root = root_store;
  plain.copy = p <= kRowDims ? copy_store : nullptr;
  plain.n = n;
  plain.k = k;
  plain.p = p;
  plain.block = p;
  KmArgs ranked = plain;
  ranked.centre_root = scale;

  // As in km_tiles: past one miss in eight ranked tiles, distances alone.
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
    for (int cb = 0; cb < k; cb += kRootCentres) {
      const int kb = k - cb < kRootCentres ? k - cb : kRootCentres;
      const double *block_centres = in.centres + cb;
      centre_roots_of(block_centres, k, kb, p, root_store);
      bool rank = Metric == OLVARA_PEARSON && scale != nullptr;
      for (int c = 0; c < kb && rank; ++c) {
        const double r = root_store[c];
        rank = std::isnan(r) || (r >= kRankLow && r <= kRankHigh);
        scale[c] = 1.0 / r;
      }
      plain.centres = ranked.centres = block_centres;
      plain.first_centre = ranked.first_centre = cb;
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
        const std::ptrdiff_t ahead = first + 3 * kPW <= n ? 2 * kPW : 0;
        bool sum_sq = true;
        if constexpr (Metric == OLVARA_PEARSON) {
          if (rank && 8 * missed <= tried + 64) {
            ++tried;
            KmTile r;
            km_start(&r, -HUGE_VAL);
            if (km_measure<Metric, true>(ranked, sp, first, true, nullptr, 0, p,
                                         ahead, &r) &&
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
        km_measure<Metric, false>(plain, sp, first, sum_sq, nullptr, 0, p,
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

// The assignment under code Metric. With Gather (sums_can_be_gathered),
// each assigned point is also added to its cluster's row of sums in this
// frame, and the sums are written over the centres when a label changed.
template <int Metric, bool Gather>
OLVARA_TARGET __attribute__((noinline)) bool km_assign_metric(
    const KmeansInput &in, int *labels, double *centres_out) {
  constexpr bool pearson_like =
      Metric == OLVARA_PEARSON || Metric == OLVARA_ABSPEARSON;
  const std::ptrdiff_t n = in.n;
  const int k = in.k, p = in.p;
  // A multiple of the lanes of every copy (only formed for the short rows
  // whose sums are gathered: p + 3 could overflow).
  const int pad = Gather ? sums_row_length(p) : 0;
  bool changed = false;
  KmTileRun run{nullptr, 0};

  alignas(64) double sums_store[Gather ? kGatherDoubles : 1];
  double *const sums = Gather ? sums_store : nullptr;
  if (Gather)
    for (std::ptrdiff_t e = 0; e < static_cast<std::ptrdiff_t>(k) * pad; ++e)
      sums[e] = 0.0;

  // Without the centres' roots (more centres than they have room for)
  // the centres go in blocks (km_tiles_in_blocks).
  const bool tiles = !(pearson_like && in.centre_root == nullptr);

  // Code 1: the reciprocal roots, when every root is NaN or in range.
  alignas(64) double scale_store[Metric == OLVARA_PEARSON ? kRankCentres : 1];
  if (Metric == OLVARA_PEARSON && tiles && k >= 1 && k <= kRankCentres) {
    bool rank = true;
    for (int c = 0; c < k && rank; ++c) {
      const double r = in.centre_root[c];
      rank = std::isnan(r) || (r >= kRankLow && r <= kRankHigh);
      scale_store[c] = 1.0 / r;
    }
    if (rank) run.scale = scale_store;
  }

  if constexpr (Gather &&
                (Metric == OLVARA_EUCLIDEAN || Metric == OLVARA_MANHATTAN)) {
    if (p >= 1 && p <= kShortDims)
      run.first = km_short_rows_of<Metric>(p, in.data, n, in.centres, k, labels,
                                           sums, pad, &changed);
  }

  std::ptrdiff_t i0 = run.first;
  if constexpr (pearson_like && !Gather) {
    if (!tiles)
      i0 = km_tiles_in_blocks<Metric>(
          in, Metric == OLVARA_PEARSON ? scale_store : nullptr, labels, &changed);
  }
  if (tiles) {
    if constexpr (Gather)
      i0 = km_tiles<Metric, false>(in, run, labels, sums, &changed);
    else
      i0 = p > kRowDims && km_panel_tiles(k) >= 1
               ? km_tiles<Metric, true>(in, run, labels, nullptr, &changed)
               : km_tiles<Metric, false>(in, run, labels, nullptr, &changed);
  }

  for (std::ptrdiff_t i = i0; i < n; ++i) {
    const int label = nearest_centre(Metric, in.data, static_cast<int>(n), p,
                                     in.centres, k, static_cast<int>(i));
    if (labels[i] != label) {
      labels[i] = label;
      changed = true;
    }
    if (Gather && label >= 1) {
      double *row = sums + static_cast<std::ptrdiff_t>(label - 1) * pad;
      for (int l = 0; l < p; ++l) row[l] += in.data[i + l * n];
    }
  }

  // Every distance has been measured: the old centres can go.
  if (Gather && changed)
    for (int c = 0; c < k; ++c)
      for (int l = 0; l < p; ++l)
        centres_out[c + static_cast<std::ptrdiff_t>(l) * k] =
            sums[static_cast<std::ptrdiff_t>(c) * pad + l];
  return changed;
}

// The assignment under a known metric code; with centres_out (see
// sums_can_be_gathered), the new centres' sums written there too.
OLVARA_TARGET bool km_assign(const KmeansInput &in, int *labels,
                             double *centres_out) {
#define OLVARA_KM_ASSIGN(M)                                          \
  return centres_out != nullptr                                      \
             ? km_assign_metric<M, true>(in, labels, centres_out)    \
             : km_assign_metric<M, false>(in, labels, nullptr)
  switch (in.metric) {
    case OLVARA_PEARSON: OLVARA_KM_ASSIGN(OLVARA_PEARSON);
    case OLVARA_EUCLIDEAN: OLVARA_KM_ASSIGN(OLVARA_EUCLIDEAN);
    case OLVARA_MANHATTAN: OLVARA_KM_ASSIGN(OLVARA_MANHATTAN);
    default: OLVARA_KM_ASSIGN(OLVARA_ABSPEARSON);
  }
#undef OLVARA_KM_ASSIGN
}

}  // namespace
}  // namespace olvara

#endif

// The full point tiles of an assignment, and how their rows are blocked.
//
// A point tile's coordinates of one column block are copied coordinate
// after coordinate: the later centre tiles read them from there,
// contiguous, instead of from columns n apart (which, for n near a power of
// two, all fall in one cache set), and the copying overlaps the first
// tile's arithmetic. Rows of up to kRowDims coordinates are one block.
//
// Longer rows are taken in panels: a panel of point tiles goes through the
// columns block by block, kPanelDims columns each, every tile of the panel
// in turn in each block, so that one block's columns (a few pages of a
// large matrix, and for few rows a few contiguous kilobytes) are read by all
// the tiles of the panel before the next block is touched; the longer the
// panel, the longer the run read from each column. Between blocks every
// accumulator of a tile (and its points' sums of squares) waits in its own
// region of k + 1 vectors of points in a buffer of kPartialDoubles. As
// many tiles make a panel as have room. Where fewer than kMinPanel would
// (many centres: a tile's arithmetic then hides its reads, and short
// panels measured slower), a panel is one tile, which goes through all the
// blocks of its rows before the next; with more centres than leave room
// for one tile, rows are read whole, without a copy.
//
// Needs kmeans_tile-inl.h, kmeans_rank-inl.h and kmeans_sums-inl.h.
#ifndef OLVARA_KMEANS_PANELS_INL_H
#define OLVARA_KMEANS_PANELS_INL_H

#include <cstddef>

#include "isa.h"
#include "kernel_limits.h"
#include "kmeans_steps.h"
#include "olvara.h"

namespace olvara {
namespace {

constexpr int kPanelDims = kRowDims;

// The gathered sums are added from the copy of a tile's whole rows.
static_assert(kGatherDims <= kRowDims, "gathering needs rows of one block");

inline std::ptrdiff_t km_region_doubles(std::ptrdiff_t k) {
  return (k + 1) * kPW;
}
inline int km_panel_tiles(std::ptrdiff_t k) {
  if (k >= kPartialDoubles / kPW) return 0;
  const int tiles = static_cast<int>(kPartialDoubles / km_region_doubles(k));
  return tiles >= kMinPanel ? tiles : 1;
}

// Where the tiles of a panel prefetch. Each tile prefetches, column by
// column, the points of the tile that comes two after it in the order the
// tiles are measured, where those are a whole block inside the data (0:
// nothing, so that no address leaves it). `count` tiles make this panel
// (of at most `panel`), the first at row i0, and blocks of `block` columns
// start before `last`, the start of the last block.
struct KmPanel {
  std::ptrdiff_t i0, n;
  int count, panel, block, last;
};

// In block l0 before the last, the tile two after tile g is a later tile
// of the panel in the same block, or an earlier one in a later block; a
// panel of one tile prefetches the tile two on in the same columns.
inline std::ptrdiff_t km_ahead_in_open_block(const KmPanel &pn, int g, int l0) {
  if (pn.panel == 1) return two_groups_ahead(pn.i0, pn.n, kPW);
  const int blocks_on = (g + 2) / pn.count, tile_on = (g + 2) % pn.count;
  if (l0 + blocks_on * pn.block >= pn.last) return 0;
  return blocks_on * static_cast<std::ptrdiff_t>(pn.block) * pn.n +
         (tile_on - g) * kPW;
}

// In the last block, the tile two after tile g is two on in the data: in
// the same columns within the panel, and past its end in the first block
// of the next panel, `last` columns before.
inline std::ptrdiff_t km_ahead_in_last_block(const KmPanel &pn, int g) {
  const std::ptrdiff_t ahead = two_groups_ahead(pn.i0 + g * kPW, pn.n, kPW);
  if (ahead == 0 || pn.panel == 1 || g + 2 < pn.count) return ahead;
  return ahead - pn.last * pn.n;
}

// The full point tiles from row `first` on, in panels of tiles whose rows
// are taken in blocks of kPanelDims coordinates (Panels), or one tile at a
// time with whole rows (a single block, copied when the row fits the copy
// buffer). `recip` holds the centres' reciprocal roots where code 1 ranks
// (else null). Writes the labels, adds the tiles' points to `sums` if given
// (whole rows only), and returns the first point after the last tile. Each
// way keeps its buffers in a frame of its own, so that only one of them is
// on the stack.
template <int Metric, bool Panels>
OLVARA_TARGET __attribute__((noinline)) std::ptrdiff_t km_tiles(
    const KmeansInput &in, const double *recip, std::ptrdiff_t first,
    int *labels, double *sums, bool *changed) {
  constexpr bool pearson_like =
      Metric == OLVARA_PEARSON || Metric == OLVARA_ABSPEARSON;
  static_assert(kPanelDims * kPW == kCopyDoubles, "a panel's block fills the copy");
  alignas(64) double copy_store[kCopyDoubles];
  alignas(64) double partial_store[Panels ? kPartialDoubles : 1];
  const std::ptrdiff_t n = in.n;
  const int k = in.k, p = in.p;
  const int pad = sums != nullptr ? sums_row_length(p) : 0;

  KmArgs a;
  a.data = in.data;
  a.centres = in.centres;
  a.centre_root = in.centre_root;
  a.centre_recip = recip;
  a.copy = Panels || p <= kRowDims ? copy_store : nullptr;
  a.n = n;
  a.k = k;
  a.p = p;
  a.block = Panels ? kPanelDims : p;

  // The padding coordinates of the copied tiles, which the centre tiles
  // never write, add zeros to the padding of the sums.
  if (sums != nullptr)
    for (int e = p * kPW; e < pad * kPW; ++e) copy_store[e] = 0.0;

  int tried = 0, missed = 0;
  const KmSplit sp = km_split(Metric, k);
  // The panel's tiles go through every block but the last together; in the
  // last block each tile is finished and its labels stored in turn.
  KmPanel pn;
  pn.n = n;
  pn.block = a.block;
  pn.panel = Panels ? km_panel_tiles(k) : 1;
  pn.last = Panels ? (p - 1) / pn.block * pn.block : 0;
  const std::ptrdiff_t region = km_region_doubles(k);
  std::ptrdiff_t i0 = first;
  while (i0 + kPW <= n) {
    const std::ptrdiff_t left = (n - i0) / kPW;
    pn.i0 = i0;
    pn.count = left < pn.panel ? static_cast<int>(left) : pn.panel;
    for (int l0 = 0; l0 < pn.last; l0 += pn.block)
      for (int g = 0; g < pn.count; ++g)
        km_open_block<Metric>(a, sp, i0 + g * kPW, pearson_like,
                              partial_store + g * region, l0,
                              km_ahead_in_open_block(pn, g, l0));
    for (int g = 0; g < pn.count; ++g) {
      const std::ptrdiff_t tile_first = i0 + g * kPW;
      KmTile t;
      const bool by_rank = recip != nullptr && km_ranks_pay(tried, missed);
      if (km_point_tile<Metric>(a, sp, tile_first, by_rank,
                                partial_store + g * region, pn.last,
                                km_ahead_in_last_block(pn, g), &t))
        ++missed;
      tried += by_rank;
      int lab[kPW];
      if (km_store_labels(t.label, labels + tile_first, lab)) *changed = true;
      if (sums != nullptr) km_add_tile(copy_store, pad, lab, sums);
    }
    i0 += pn.count * kPW;
  }
  return i0;
}

}  // namespace
}  // namespace olvara

#endif

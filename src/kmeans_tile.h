// The register tile of the k-means assignment and its code-1 ranking: a
// tile of points (vector lanes = adjacent rows of the column-major data)
// against a tile of centres, each point-centre distance in its own
// accumulator that adds its terms in coordinate order from +0.0, so that
// every distance is the same double as the plain loop's; then the nearest
// centre by strict less-than in increasing centre order (ties to the lowest
// number, NaN never wins). Long rows are taken in column blocks, each
// accumulator carried from one block to the next through memory, which
// keeps its order of additions.
//
// The including file defines kPointVecs (vectors per point tile) and
// kTileCentres (centres per tile, 3 to 6) after simd.h.
#ifndef OLVARA_KMEANS_TILE_H
#define OLVARA_KMEANS_TILE_H

#include <cmath>
#include <cstddef>

#include "isa.h"
#include "kernels.h"
#include "olvara.h"

namespace olvara {
namespace {

constexpr int kP = kPointVecs;        // vectors per point tile
constexpr int kPW = kP * kLanes;      // points per tile
constexpr int kCmax = kTileCentres;   // centres per tile

// A point tile's coordinates of one column block, copied coordinate after
// coordinate: the later centre tiles read them from here, contiguous,
// instead of from columns n apart (which, for n near a power of two, all
// fall in one cache set), and the copying overlaps the first tile's
// arithmetic. Rows of up to kRowDims coordinates are one block.
constexpr int kCopyDoubles = 1024;
constexpr int kRowDims = kCopyDoubles / kPW;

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
constexpr int kPanelDims = kRowDims;
constexpr int kPartialDoubles = 1024;
constexpr int kMinPanel = 4;
inline std::ptrdiff_t km_region_doubles(std::ptrdiff_t k) {
  return (k + 1) * kPW;
}
inline int km_panel_tiles(std::ptrdiff_t k) {
  if (k >= kPartialDoubles / kPW) return 0;
  const int tiles = static_cast<int>(kPartialDoubles / km_region_doubles(k));
  return tiles >= kMinPanel ? tiles : 1;
}

// Code 1 ranks the centres of a point before it forms any distance: by
// Sxy / sqrt(Syy), a product with the centre's reciprocal root, in the
// order of the correlation Sxy / (sqrt(Sxx) * sqrt(Syy)) and so of the
// distance. A rank differs from sqrt(Sxx) times the correlation the
// distance uses by a few rounding errors, and the distance rounds once
// more; while every root lies in [kRankLow, kRankHigh] no sum loses
// anything to underflow, a correlation is within 2^-20 of [-1, 1] and
// these errors come to less than 14 units of 2^-53. So a best centre ahead
// of every other by kRankMargin * sqrt(Sxx), 32 such units, has the
// strictly smallest distance, and no division is needed. Otherwise (near
// ties, roots out of range) the point tile is measured distance by
// distance. A centre whose root is NaN has NaN distances and is passed
// over both ways alike. The reciprocals live on the stack, for up to
// kRankCentres centres (more go distance by distance).
constexpr double kRankMargin = 0x1p-48;
constexpr double kRankLow = 0x1p-400;
constexpr double kRankHigh = 0x1p400;
constexpr int kRankCentres = 512;

// Whether every lane of v[0 .. kP-1] lies in [kRankLow, kRankHigh]
// (false for NaN).
OLVARA_TARGET inline bool km_all_rankable(const Vec *v) {
  Mask out = ~((Mask)(v[0] >= vsplat(kRankLow)) & (Mask)(v[0] <= vsplat(kRankHigh)));
  OLVARA_UNROLL
  for (int j = 1; j < kP; ++j)
    out = out | ~((Mask)(v[j] >= vsplat(kRankLow)) & (Mask)(v[j] <= vsplat(kRankHigh)));
  return !vany(out);
}

// Whether every lane of v[0 .. kP-1] is zero.
OLVARA_TARGET inline bool km_all_zero(const Vec *v) {
  Mask nonzero = (Mask)(v[0] != vsplat(0.0));
  OLVARA_UNROLL
  for (int j = 1; j < kP; ++j) nonzero = nonzero | (Mask)(v[j] != vsplat(0.0));
  return !vany(nonzero);
}

// Everything the tiles of one assignment share.
struct KmArgs {
  const double *data;
  const double *centres;
  // sqrt of every centre's sum of squares (codes 1, 4); when ranking
  // (code 1), its reciprocal instead.
  const double *centre_root;
  double *copy;     // the copy buffer, or null: points read from the data
  std::ptrdiff_t n, k;
  int p;
  int block;        // coordinates per column block (p or more: one block)
  // The number of centres before the first of `centres` (which are k
  // apart from coordinate to coordinate): 0, or the start of a block of
  // centres (km_tiles_in_blocks), so that labels stay numbers of all k.
  int first_centre = 0;
};

// Running state of one point tile across its centre tiles.
struct KmTile {
  Vec best[kP];    // smallest distance so far; when ranking, largest rank
  Vec label[kP];   // its centre number (1-based), -1 for none yet
  Vec second[kP];  // when ranking: the largest rank of any other centre
  Vec root[kP];    // sqrt of each point's sum of squares (codes 1, 4)
};

OLVARA_TARGET inline void km_start(KmTile *t, double best) {
  for (int j = 0; j < kP; ++j) {
    t->best[j] = vsplat(best);
    t->label[j] = vsplat(static_cast<double>(kUnassigned));
    t->second[j] = vsplat(-HUGE_VAL);
  }
}

// Where one centre tile reads its points, how far on in each column it
// prefetches when it copies them (0 near the end, so that no address
// leaves the data), and which part of a row it covers: coordinates
// l0 .. l0 + len - 1, continuing the accumulators of earlier blocks
// (resume), and comparing the distances once they are whole (finish).
// Between blocks the accumulators wait in `partial` (the tile's region:
// centre c at c * kPW, the points' sums of squares at k * kPW).
struct KmBlock {
  const double *src;
  std::ptrdiff_t ss;
  double *copy_to;
  double *partial;
  std::ptrdiff_t ahead;
  int l0, len;
  bool resume, finish;
};

// One point tile against centres c0 .. c0 + C - 1 over one column block.
// Point coordinate l0 + l of lane t is b.src[l * b.ss + t]. With SumSq the
// points' roots are formed on the way (the first centre tile under codes 1
// and 4); with Copy the points are also copied to b.copy_to as they are
// read. With Rank (code 1) the tile keeps the two largest ranks instead of
// the smallest distance.
template <int Metric, int C, bool SumSq, bool Copy, bool Rank>
OLVARA_TARGET __attribute__((noinline)) void km_centre_tile(
    const KmArgs &a, const KmBlock &b, int c0, KmTile *t) {
  static_assert(!Rank || Metric == OLVARA_PEARSON, "ranks are for code 1");
  constexpr bool pearson_like =
      Metric == OLVARA_PEARSON || Metric == OLVARA_ABSPEARSON;
  const std::ptrdiff_t k = a.k;
  // (b.partial is only there, and only read or written, with more than
  // one block.)
  Vec acc[C][kP];
  Vec sq[kP];
  OLVARA_UNROLL
  for (int c = 0; c < C; ++c) {
    OLVARA_UNROLL
    for (int j = 0; j < kP; ++j) acc[c][j] = vsplat(0.0);
  }
  OLVARA_UNROLL
  for (int j = 0; j < kP; ++j) sq[j] = vsplat(0.0);
  if (b.resume) {
    const double *part = b.partial + c0 * kPW;
    OLVARA_UNROLL
    for (int c = 0; c < C; ++c) {
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) acc[c][j] = vload(part + c * kPW + j * kLanes);
    }
    if (SumSq) {
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j)
        sq[j] = vload(b.partial + k * kPW + j * kLanes);
    }
  }

  const double *src = b.src;
  const double *cl = a.centres + c0 + b.l0 * k;
  double *to = Copy ? b.copy_to : nullptr;
  for (int l = 0; l < b.len; ++l, src += b.ss, cl += k) {
    Vec x[kP];
    OLVARA_UNROLL
    for (int j = 0; j < kP; ++j) x[j] = vload(src + j * kLanes);
    if (Copy) {
      // The columns of the tile after next: 50 or so streams are more
      // than the hardware prefetcher follows.
      __builtin_prefetch(src + b.ahead);
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) vstore(to + j * kLanes, x[j]);
      to += kPW;
    }
    if (SumSq) {
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) sq[j] = sq[j] + x[j] * x[j];
    }
    OLVARA_UNROLL
    for (int c = 0; c < C; ++c) {
      const Vec y = vbroadcast(cl + c);
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) {
        if (pearson_like) {
          acc[c][j] = acc[c][j] + x[j] * y;
        } else if (Metric == OLVARA_EUCLIDEAN) {
          const Vec d = x[j] - y;
          acc[c][j] = acc[c][j] + d * d;
        } else {
          acc[c][j] = acc[c][j] + vwhole_abs(x[j] - y);
        }
      }
    }
  }

  if (!b.finish) {
    double *part = b.partial + c0 * kPW;
    OLVARA_UNROLL
    for (int c = 0; c < C; ++c) {
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) vstore(part + c * kPW + j * kLanes, acc[c][j]);
    }
    if (SumSq) {
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j)
        vstore(b.partial + k * kPW + j * kLanes, sq[j]);
    }
    return;
  }

  if (SumSq) {
    OLVARA_UNROLL
    for (int j = 0; j < kP; ++j) t->root[j] = vsqrt(sq[j]);
  }

  // The running best of the tile in locals, so that it stays in registers
  // through the C comparisons.
  Vec best[kP], label[kP], root[kP], second[kP];
  OLVARA_UNROLL
  for (int j = 0; j < kP; ++j) {
    best[j] = t->best[j];
    label[j] = t->label[j];
    root[j] = t->root[j];
    second[j] = Rank ? t->second[j] : vsplat(0.0);
  }
  const Vec first_number = vsplat(static_cast<double>(a.first_centre + c0 + 1));
  OLVARA_UNROLL
  for (int c = 0; c < C; ++c) {
    const Vec number = first_number + vsplat(static_cast<double>(c));
    Vec centre = vsplat(0.0);
    if (pearson_like) centre = vbroadcast(a.centre_root + c0 + c);
    if (Rank) {
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) {
        // The rank Sxy / sqrt(Syy); the running best and the largest of
        // the others, which a NaN rank leaves as they are.
        const Vec r = acc[c][j] * centre;
        const Mask leads = (Mask)(r > best[j]);
        second[j] = vmax(vmin(best[j], r), second[j]);
        best[j] = vmax(r, best[j]);
        label[j] = vselect(leads, number, label[j]);
      }
      continue;
    }
    OLVARA_UNROLL
    for (int j = 0; j < kP; ++j) {
      Vec d = acc[c][j];
      if (pearson_like) {
        // 1 - Sxy / (sqrt(Sxx) * sqrt(Syy)), the roots multiplied.
        d = vsplat(1.0) - d / (root[j] * centre);
        if (Metric == OLVARA_ABSPEARSON) d = vwhole_abs(d);
      }
      const Mask closer = (Mask)(d < best[j]);
      best[j] = vselect(closer, d, best[j]);
      label[j] = vselect(closer, number, label[j]);
    }
  }
  OLVARA_UNROLL
  for (int j = 0; j < kP; ++j) {
    t->best[j] = best[j];
    t->label[j] = label[j];
    if (Rank) t->second[j] = second[j];
  }
}

// km_centre_tile for a tile of `count` centres (1 to kCmax) and the
// block's reading mode.
template <int Metric, bool Rank>
OLVARA_TARGET void km_run_tile(int count, bool sum_sq, const KmArgs &a,
                               const KmBlock &b, int c0, KmTile *t) {
  static_assert(kCmax >= 3 && kCmax <= 6, "centre tiles of 3 to 6");
  constexpr int C2 = 2, C3 = 3, C4 = kCmax >= 4 ? 4 : 1, C5 = kCmax >= 5 ? 5 : 1;
#define OLVARA_KM_TILES(SQ, CP)                                                  \
  switch (count) {                                                               \
    case 1: return km_centre_tile<Metric, 1, SQ, CP, Rank>(a, b, c0, t);          \
    case 2: return km_centre_tile<Metric, C2, SQ, CP, Rank>(a, b, c0, t);         \
    case 3: return km_centre_tile<Metric, C3, SQ, CP, Rank>(a, b, c0, t);         \
    case 4: return km_centre_tile<Metric, C4, SQ, CP, Rank>(a, b, c0, t);         \
    case 5: return km_centre_tile<Metric, C5, SQ, CP, Rank>(a, b, c0, t);         \
    default: return km_centre_tile<Metric, kCmax, SQ, CP, Rank>(a, b, c0, t);     \
  }
  const bool copy = b.copy_to != nullptr;
  if (sum_sq && copy) OLVARA_KM_TILES(true, true)
  if (sum_sq) OLVARA_KM_TILES(true, false)
  if (copy) OLVARA_KM_TILES(false, true)
  OLVARA_KM_TILES(false, false)
#undef OLVARA_KM_TILES
}

// How the k centres are cut into tiles. Under codes 1 and 4 the first tile
// also forms the points' sums of squares, which takes registers: it gets at
// most kCmax - 1 centres (the points' sums in the place of one). The others
// are of near-equal sizes, at most kCmax, in increasing order.
struct KmSplit {
  int first, tiles, base, extra;
};

inline KmSplit km_split(int metric, int k) {
  KmSplit sp;
  const bool pearson_like = metric == OLVARA_PEARSON || metric == OLVARA_ABSPEARSON;
  sp.first = pearson_like ? (k < kCmax - 1 ? k : kCmax - 1) : 0;
  const int rest = k - sp.first;
  sp.tiles = (rest + kCmax - 1) / kCmax;
  sp.base = sp.tiles > 0 ? rest / sp.tiles : 0;
  sp.extra = sp.tiles > 0 ? rest % sp.tiles : 0;
  return sp;
}

// All centre tiles of the point tile from row i0, for the column blocks
// from coordinate l_begin (a block start) up to l_end (a block start, or p
// for the rest of the row; at least one block); `partial` is the tile's
// region. The first centre tile of each block copies the block's points
// when a.copy is there, and the later ones read the copy, prefetching
// `ahead` doubles on from each point coordinate it copies. With sum_sq the
// first tile forms the points' roots. Returns false, with the labels
// unsettled, when ranking and the first tile's roots turn out out of range.
template <int Metric, bool Rank>
OLVARA_TARGET bool km_measure(const KmArgs &a, const KmSplit &sp,
                              std::ptrdiff_t i0, bool sum_sq, double *partial,
                              int l_begin, int l_end, std::ptrdiff_t ahead,
                              KmTile *t) {
  const std::ptrdiff_t n = a.n;
  for (int l0 = l_begin;; l0 += a.block) {
    KmBlock b;
    b.l0 = l0;
    b.len = a.p - l0 < a.block ? a.p - l0 : a.block;
    b.resume = l0 > 0;
    b.finish = l0 + b.len >= a.p;
    b.src = a.data + i0 + l0 * n;
    b.ss = n;
    b.copy_to = a.copy;
    b.partial = partial;
    b.ahead = ahead;
    int c0 = 0;
    if (sp.first > 0) {
      km_run_tile<Metric, Rank>(sp.first, sum_sq, a, b, 0, t);
      c0 = sp.first;
      if (b.copy_to != nullptr) {
        b.src = b.copy_to;
        b.ss = kPW;
        b.copy_to = nullptr;
      }
      if (Rank && b.finish && !km_all_rankable(t->root)) return false;
    }
    for (int tile = 0; tile < sp.tiles; ++tile) {
      // Under code 4 no distance is below 0.0: once every point of the
      // tile is at 0.0 from its centre, no later centre can take it.
      if (Metric == OLVARA_ABSPEARSON && b.finish && km_all_zero(t->best)) break;
      const int cc = sp.base + (tile < sp.extra ? 1 : 0);
      km_run_tile<Metric, Rank>(cc, false, a, b, c0, t);
      c0 += cc;
      if (b.copy_to != nullptr) {
        b.src = b.copy_to;
        b.ss = kPW;
        b.copy_to = nullptr;
      }
    }
    if (b.finish || l0 + a.block >= l_end) return true;
  }
}

// Whether the ranks of a point tile, whose roots are in range, settle
// every label: each point's best centre ahead of all others by the margin.
OLVARA_TARGET inline bool km_ranks_settle(const KmTile &t) {
  Mask short_of = ~(Mask)(t.second[0] < t.best[0] - vsplat(kRankMargin) * t.root[0]);
  OLVARA_UNROLL
  for (int j = 1; j < kP; ++j)
    short_of = short_of | ~(Mask)(t.second[j] < t.best[j] - vsplat(kRankMargin) * t.root[j]);
  return !vany(short_of);
}

// Labels of the point tile from row i0 into t->label: its best centre by
// distance, or under code 1 with `ranked` (a.centre_root then holding the
// reciprocal roots, `plain` the roots) by rank first. The blocks before
// l_begin have been measured already, their accumulators waiting in
// `partial`. Returns whether ranks were tried and did not settle the
// labels.
template <int Metric>
OLVARA_TARGET bool km_point_tile(const KmArgs &a, const KmArgs &plain,
                                 const KmSplit &sp, std::ptrdiff_t i0,
                                 bool ranked, double *partial, int l_begin,
                                 std::ptrdiff_t ahead, KmTile *t) {
  constexpr bool pearson_like =
      Metric == OLVARA_PEARSON || Metric == OLVARA_ABSPEARSON;
  if (Metric != OLVARA_PEARSON || !ranked) {
    km_start(t, HUGE_VAL);
    km_measure<Metric, false>(plain, sp, i0, pearson_like, partial, l_begin,
                              a.p, ahead, t);
    return false;
  }
  km_start(t, -HUGE_VAL);
  if (km_measure<Metric, Metric == OLVARA_PEARSON>(a, sp, i0, true, partial,
                                                   l_begin, a.p, ahead, t) &&
      km_ranks_settle(*t))
    return false;
  // Distance by distance, with the roots formed above: the whole row
  // again, since the ranks' accumulators are gone.
  km_start(t, HUGE_VAL);
  km_measure<Metric, false>(plain, sp, i0, false, partial, 0, a.p, 0, t);
  return true;
}

}  // namespace
}  // namespace olvara

#endif

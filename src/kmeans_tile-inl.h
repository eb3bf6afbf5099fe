// The register tile of the k-means assignment: a tile of points (vector
// lanes = adjacent rows of the column-major data) against a tile of
// centres, each point-centre distance in its own accumulator that adds its
// terms in coordinate order from +0.0, so that every distance is the same
// double as the plain loop's; then the nearest centre by strict less-than in
// increasing centre order (ties to the lowest number, NaN never wins), or
// under code 1 the ranks of kmeans_rank-inl.h. Long rows are taken in column
// blocks, each accumulator carried from one block to the next through
// memory, which keeps its order of additions; the last block of a row
// compares.
//
// The including file defines kTileCentres (centres per tile, 3 to 6) after
// simd-inl.h.
#ifndef OLVARA_KMEANS_TILE_INL_H
#define OLVARA_KMEANS_TILE_INL_H

#include <cmath>
#include <cstddef>

#include "isa.h"
#include "kernel_limits.h"
#include "kernels.h"
#include "olvara.h"

namespace olvara {
namespace {

constexpr int kP = kPointVecs;        // vectors per point tile
constexpr int kPW = kP * kLanes;      // points per tile
constexpr int kCmax = kTileCentres;   // centres per tile
// Rows of up to kRowDims coordinates are one column block: a tile's copy of
// them fits the copy buffer.
constexpr int kRowDims = kCopyDoubles / kPW;

// Everything the tiles of one assignment share.
struct KmArgs {
  const double *data;
  const double *centres;
  // sqrt of every centre's sum of squares (codes 1 and 4).
  const double *centre_root;
  // Under code 1, 1 / centre_root of every centre, which the ranks take;
  // null where the pass does not rank.
  const double *centre_recip;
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
// (resume). The last block of a row compares the distances into `tile`,
// the point tile's running state; a block before it has no tile (null) and
// leaves its accumulators in `partial` (the tile's region: centre c at
// c * kPW, the points' sums of squares at k * kPW).
struct KmBlock {
  const double *src;
  std::ptrdiff_t ss;
  double *copy_to;
  double *partial;
  std::ptrdiff_t ahead;
  int l0, len;
  bool resume;
  KmTile *tile;
};

// One point tile against centres c0 .. c0 + C - 1 over one column block.
// Point coordinate l0 + l of lane t is b.src[l * b.ss + t]. With SumSq the
// points' roots are formed on the way (the first centre tile under codes 1
// and 4); with Copy the points are also copied to b.copy_to as they are
// read. With Rank (code 1) the tile keeps the two largest ranks instead of
// the smallest distance.
template <int Metric, int C, bool SumSq, bool Copy, bool Rank>
OLVARA_TARGET __attribute__((noinline)) void km_centre_tile(
    const KmArgs &a, const KmBlock &b, int c0) {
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

  KmTile *const t = b.tile;
  if (t == nullptr) {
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
  // Ranks take the centres' reciprocal roots, distances their roots.
  const double *centre_scale = Rank ? a.centre_recip : a.centre_root;
  OLVARA_UNROLL
  for (int c = 0; c < C; ++c) {
    const Vec number = first_number + vsplat(static_cast<double>(c));
    Vec centre = vsplat(0.0);
    if (pearson_like) centre = vbroadcast(centre_scale + c0 + c);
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
                               const KmBlock &b, int c0) {
  static_assert(kCmax >= 3 && kCmax <= 6, "centre tiles of 3 to 6");
  constexpr int C2 = 2, C3 = 3, C4 = kCmax >= 4 ? 4 : 1, C5 = kCmax >= 5 ? 5 : 1;
#define OLVARA_KM_TILES(SQ, CP)                                                  \
  switch (count) {                                                               \
    case 1: return km_centre_tile<Metric, 1, SQ, CP, Rank>(a, b, c0);             \
    case 2: return km_centre_tile<Metric, C2, SQ, CP, Rank>(a, b, c0);            \
    case 3: return km_centre_tile<Metric, C3, SQ, CP, Rank>(a, b, c0);            \
    case 4: return km_centre_tile<Metric, C4, SQ, CP, Rank>(a, b, c0);            \
    case 5: return km_centre_tile<Metric, C5, SQ, CP, Rank>(a, b, c0);            \
    default: return km_centre_tile<Metric, kCmax, SQ, CP, Rank>(a, b, c0);        \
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

// Whether every lane of v[0 .. kP-1] is zero.
OLVARA_TARGET inline bool km_all_zero(const Vec *v) {
  Mask nonzero = (Mask)(v[0] != vsplat(0.0));
  OLVARA_UNROLL
  for (int j = 1; j < kP; ++j) nonzero = nonzero | (Mask)(v[j] != vsplat(0.0));
  return !vany(nonzero);
}

// Whether every lane of v[0 .. kP-1] is a root the ranks can take
// (kmeans_rank-inl.h).
OLVARA_TARGET inline bool km_all_rankable(const Vec *v);

// Column block l0 of the point tile from row i0: where its points are read,
// and, for the last block of the row, the tile it compares into.
OLVARA_TARGET inline KmBlock km_block_at(const KmArgs &a, std::ptrdiff_t i0,
                                         int l0, double *partial,
                                         std::ptrdiff_t ahead, KmTile *tile) {
  KmBlock b;
  b.l0 = l0;
  b.len = a.p - l0 < a.block ? a.p - l0 : a.block;
  b.resume = l0 > 0;
  b.src = a.data + i0 + l0 * a.n;
  b.ss = a.n;
  b.copy_to = a.copy;
  b.partial = partial;
  b.ahead = ahead;
  b.tile = tile;
  return b;
}

// Once the first centre tile of a block has copied its points, the later
// ones read the copy: contiguous, instead of columns n apart.
OLVARA_TARGET inline void km_read_copy(KmBlock *b) {
  if (b->copy_to != nullptr) {
    b->src = b->copy_to;
    b->ss = kPW;
    b->copy_to = nullptr;
  }
}

// Every centre tile of one column block. The first copies the block's
// points when a.copy is there, and the later ones read the copy. With
// sum_sq the first tile forms the points' roots. Returns false, with the
// labels unsettled, when ranking and the first tile's roots turn out out of
// range.
template <int Metric, bool Rank>
OLVARA_TARGET bool km_block_tiles(const KmArgs &a, const KmSplit &sp,
                                  KmBlock b, bool sum_sq) {
  const KmTile *const t = b.tile;
  int c0 = 0;
  if (sp.first > 0) {
    km_run_tile<Metric, Rank>(sp.first, sum_sq, a, b, 0);
    c0 = sp.first;
    km_read_copy(&b);
    if (Rank && t != nullptr && !km_all_rankable(t->root)) return false;
  }
  for (int tile = 0; tile < sp.tiles; ++tile) {
    // Under code 4 no distance is below 0.0: once every point of the
    // tile is at 0.0 from its centre, no later centre can take it.
    if (Metric == OLVARA_ABSPEARSON && t != nullptr && km_all_zero(t->best)) break;
    const int cc = sp.base + (tile < sp.extra ? 1 : 0);
    km_run_tile<Metric, Rank>(cc, false, a, b, c0);
    c0 += cc;
    km_read_copy(&b);
  }
  return true;
}

// A column block before the last of the point tile from row i0: every
// centre tile's accumulators (with sum_sq, also the points' sums of
// squares) are left in `partial`, the tile's region, for the next block.
template <int Metric>
OLVARA_TARGET void km_open_block(const KmArgs &a, const KmSplit &sp,
                                 std::ptrdiff_t i0, bool sum_sq,
                                 double *partial, int l0, std::ptrdiff_t ahead) {
  km_block_tiles<Metric, false>(a, sp, km_block_at(a, i0, l0, partial, ahead, nullptr),
                                sum_sq);
}

// The column blocks of the point tile from row i0, from l_begin (a block
// start: the blocks before it are measured, their accumulators waiting in
// `partial`) to the end of its rows, prefetching `ahead` doubles on from
// each point coordinate the copy takes; the last block compares into *t.
// Returns false, with the labels unsettled, when ranking and the points'
// roots turn out out of range.
template <int Metric, bool Rank>
OLVARA_TARGET bool km_close_row(const KmArgs &a, const KmSplit &sp,
                                std::ptrdiff_t i0, bool sum_sq, double *partial,
                                int l_begin, std::ptrdiff_t ahead, KmTile *t) {
  int l0 = l_begin;
  for (; l0 + a.block < a.p; l0 += a.block)
    km_open_block<Metric>(a, sp, i0, sum_sq, partial, l0, ahead);
  return km_block_tiles<Metric, Rank>(a, sp, km_block_at(a, i0, l0, partial, ahead, t),
                                      sum_sq);
}

// Writes the labels of a point tile, label[0 .. kP-1] (1-based, or
// kUnassigned), to out and their 0-based numbers to lab; returns whether
// any differs from what out held. The labels are whole numbers, exact in a
// double, so a vector conversion gives the same ints as a cast, and a whole
// vector of them is compared and stored at once.
OLVARA_TARGET inline bool km_store_labels(const Vec *label, int *out, int *lab) {
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 9)
  typedef int Labels __attribute__((vector_size(kLanes * sizeof(int))));
  Labels differ = {};
  OLVARA_UNROLL
  for (int j = 0; j < kP; ++j) {
    const Labels now = __builtin_convertvector(label[j], Labels);
    Labels before;
    __builtin_memcpy(&before, out + j * kLanes, sizeof before);
    differ |= (Labels)(now != before);
    __builtin_memcpy(out + j * kLanes, &now, sizeof now);
    const Labels zero_based = now - 1;
    __builtin_memcpy(lab + j * kLanes, &zero_based, sizeof zero_based);
  }
  bool any = false;
  OLVARA_UNROLL
  for (int u = 0; u < kLanes; ++u) any = any || differ[u] != 0;
  return any;
#else
  bool any = false;
  for (int j = 0; j < kP; ++j)
    for (int u = 0; u < kLanes; ++u) {
      const int number = static_cast<int>(label[j][u]);
      lab[j * kLanes + u] = number - 1;
      if (out[j * kLanes + u] != number) {
        out[j * kLanes + u] = number;
        any = true;
      }
    }
  return any;
#endif
}

}  // namespace
}  // namespace olvara

#endif

// The assignment step of a k-means pass, in register tiles: a tile of
// points (vector lanes = adjacent rows of the column-major data) against a
// tile of centres, each point-centre distance in its own accumulator that
// adds its terms in coordinate order from +0.0. Every distance is thus the
// same double as the plain loop's, and the nearest centre is picked as
// there: strict less-than, centres in increasing order, so ties go to the
// lowest number and NaN never wins. (Code 1 first ranks the centres without
// forming distances, and keeps that ranking only where it provably picks
// the same centre; see kRankMargin.)
//
// Included by one source file per instruction set, after it has defined
//   OLVARA_KM_TARGET   attributes for every function here (target ISA)
//   KmVec, KmMask      a GNU vector of doubles and the matching integer one
//   km_whole_abs(v)    the lane-wise whole part of |v|, as whole_abs()
//   km_broadcast(p)    *p in every lane
//   km_sqrt(v)         the lane-wise IEEE square root
//   km_max(a, b), km_min(a, b)   a > b ? a : b and a < b ? a : b lane-wise
//                      (b where either is NaN: the ranking relies on it)
//   km_transpose(v)    v[0 .. kW-1] as a kW x kW matrix, transposed in place
//   OLVARA_KM_POINT_VECS, OLVARA_KM_MAX_CENTRES   the tile shape
// after including <cmath>, <cstddef>, distance_kernels.h, kernels.h and
// kmeans_unroll.h, inside an anonymous namespace of its own, so that each
// instruction set gets its own copy of these functions. No include guard:
// it is meant to be included once per such file.

constexpr int kW = sizeof(KmVec) / sizeof(double);  // lanes
constexpr int kP = OLVARA_KM_POINT_VECS;             // vectors per point tile
constexpr int kPW = kP * kW;                         // points per tile
constexpr int kCmax = OLVARA_KM_MAX_CENTRES;         // centres per tile

// Points of the current tile copied coordinate after coordinate: later
// centre tiles read them from here, contiguous, instead of from columns
// n apart (which, for n near a power of two, all fall in one cache set).
constexpr int kBufDoubles = 4096;
constexpr int kBufDims = kBufDoubles / kPW;

// The new centres' sums are formed during the assignment, each point tile
// added while it is in cache, when the k rows of sums (coordinates padded
// to whole vectors) fit in this many doubles on the stack.
constexpr int kSumsDoubles = 8192;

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
// kRankCentres centres.
constexpr double kRankMargin = 0x1p-48;
constexpr double kRankLow = 0x1p-400;
constexpr double kRankHigh = 0x1p400;
constexpr int kRankCentres = 1024;

OLVARA_KM_TARGET inline KmVec km_splat(double v) {
  KmVec r;
  OLVARA_UNROLL
  for (int j = 0; j < kW; ++j) r[j] = v;
  return r;
}

OLVARA_KM_TARGET inline KmVec km_load(const double *p) {
  KmVec r;
  __builtin_memcpy(&r, p, sizeof r);
  return r;
}

OLVARA_KM_TARGET inline void km_store(double *p, KmVec v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// m ? a : b, lane by lane.
OLVARA_KM_TARGET inline KmVec km_select(KmMask m, KmVec a, KmVec b) {
  return (KmVec)(((KmMask)a & m) | ((KmMask)b & ~m));
}

// Whether every lane of v[0 .. kP-1] lies in [kRankLow, kRankHigh]
// (false for NaN).
OLVARA_KM_TARGET inline bool km_all_rankable(const KmVec *v) {
  KmMask in = (KmMask)(v[0] >= km_splat(kRankLow)) &
              (KmMask)(v[0] <= km_splat(kRankHigh));
  OLVARA_UNROLL
  for (int j = 1; j < kP; ++j)
    in = in & (KmMask)(v[j] >= km_splat(kRankLow)) &
         (KmMask)(v[j] <= km_splat(kRankHigh));
  bool all = true;
  OLVARA_UNROLL
  for (int u = 0; u < kW; ++u) all = all && in[u] != 0;
  return all;
}

// Whether every lane of v[0 .. kP-1] is zero.
OLVARA_KM_TARGET inline bool km_all_zero(const KmVec *v) {
  KmMask nonzero = (KmMask)(v[0] != km_splat(0.0));
  OLVARA_UNROLL
  for (int j = 1; j < kP; ++j) nonzero = nonzero | (KmMask)(v[j] != km_splat(0.0));
  bool any = false;
  OLVARA_UNROLL
  for (int u = 0; u < kW; ++u) any = any || nonzero[u] != 0;
  return !any;
}

// Running state of one point tile across its centre tiles.
struct KmTile {
  KmVec best[kP];   // smallest distance so far; when ranking, largest rank
  KmVec label[kP];  // its centre number (1-based), -1 for none yet
  KmVec second[kP];  // when ranking: the largest rank of any other centre
  KmVec root[kP];   // sqrt of each point's sum of squares (codes 1, 4)
  // Where the first centre tile copies the points, coordinate after
  // coordinate (kPW doubles each), or null; and how far on in each column
  // it prefetches (0 near the end, so that no address leaves the data).
  double *copy_to;
  std::ptrdiff_t ahead;
};

// One point tile against centres c0 .. c0 + C - 1. Point coordinate l of
// lane t is src[l * ss + t]. With SumSq the points' roots are formed on the
// way (the first centre tile under codes 1, 4). With Copy the points are
// also copied to t->copy_to as they are read, so that the reads from the
// data overlap the arithmetic. centre_root[c] holds sqrt of centre c's sum
// of squares (codes 1, 4), or with Rank (code 1) its reciprocal: the tile
// then keeps the two largest ranks instead of the smallest distance.
template <int Metric, int C, bool SumSq, bool Copy, bool Rank>
OLVARA_KM_TARGET __attribute__((noinline)) void km_centre_tile(
    const double *src, std::ptrdiff_t ss, const double *cen, std::ptrdiff_t k,
    int p, int c0, const double *centre_root, KmTile *t) {
  static_assert(!Rank || Metric == 1, "ranks are for code 1");
  constexpr bool pearson_like = Metric == 1 || Metric == 4;
  KmVec acc[C][kP];
  KmVec sq[kP];
  OLVARA_UNROLL
  for (int c = 0; c < C; ++c) {
    OLVARA_UNROLL
    for (int j = 0; j < kP; ++j) acc[c][j] = km_splat(0.0);
  }
  OLVARA_UNROLL
  for (int j = 0; j < kP; ++j) sq[j] = km_splat(0.0);

  const double *cl = cen + c0;
  double *to = Copy ? t->copy_to : nullptr;
  const std::ptrdiff_t ahead = Copy ? t->ahead : 0;
  for (int l = 0; l < p; ++l, src += ss, cl += k) {
    KmVec x[kP];
    OLVARA_UNROLL
    for (int j = 0; j < kP; ++j) x[j] = km_load(src + j * kW);
    if (Copy) {
      // The columns of the tile after next: 50 or so streams are more
      // than the hardware prefetcher follows.
      __builtin_prefetch(src + ahead);
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) km_store(to + j * kW, x[j]);
      to += kPW;
    }
    if (SumSq) {
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) sq[j] = sq[j] + x[j] * x[j];
    }
    OLVARA_UNROLL
    for (int c = 0; c < C; ++c) {
      const KmVec y = km_broadcast(cl + c);
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) {
        if (pearson_like) {
          acc[c][j] = acc[c][j] + x[j] * y;
        } else if (Metric == 2) {
          const KmVec d = x[j] - y;
          acc[c][j] = acc[c][j] + d * d;
        } else {
          acc[c][j] = acc[c][j] + km_whole_abs(x[j] - y);
        }
      }
    }
  }

  if (SumSq) {
    OLVARA_UNROLL
    for (int j = 0; j < kP; ++j) t->root[j] = km_sqrt(sq[j]);
  }

  // The running best of the tile in locals, so that it stays in registers
  // through the C comparisons.
  KmVec best[kP], label[kP], root[kP], second[kP];
  OLVARA_UNROLL
  for (int j = 0; j < kP; ++j) {
    best[j] = t->best[j];
    label[j] = t->label[j];
    root[j] = t->root[j];
    second[j] = Rank ? t->second[j] : km_splat(0.0);
  }
  const KmVec first_number = km_splat(static_cast<double>(c0 + 1));
  OLVARA_UNROLL
  for (int c = 0; c < C; ++c) {
    const KmVec number = first_number + km_splat(static_cast<double>(c));
    KmVec centre = km_splat(0.0);
    if (pearson_like) centre = km_broadcast(centre_root + c0 + c);
    if (Rank) {
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) {
        // The rank Sxy / sqrt(Syy); the running best and the largest of
        // the others, which a NaN rank leaves as they are.
        const KmVec r = acc[c][j] * centre;
        const KmMask leads = (KmMask)(r > best[j]);
        second[j] = km_max(km_min(best[j], r), second[j]);
        best[j] = km_max(r, best[j]);
        label[j] = km_select(leads, number, label[j]);
      }
      continue;
    }
    OLVARA_UNROLL
    for (int j = 0; j < kP; ++j) {
      KmVec d = acc[c][j];
      if (pearson_like) {
        // 1 - Sxy / (sqrt(Sxx) * sqrt(Syy)), the roots multiplied.
        d = km_splat(1.0) - d / (root[j] * centre);
        if (Metric == 4) d = km_whole_abs(d);
      }
      const KmMask closer = (KmMask)(d < best[j]);
      best[j] = km_select(closer, d, best[j]);
      label[j] = km_select(closer, number, label[j]);
    }
  }
  OLVARA_UNROLL
  for (int j = 0; j < kP; ++j) {
    t->best[j] = best[j];
    t->label[j] = label[j];
    if (Rank) t->second[j] = second[j];
  }
}

// Adds the points of a copied tile to the sums of their clusters: buf holds
// `pad` coordinates of kPW doubles (those from p on are zero), lab the
// 0-based cluster of each point or -1, and sums a row of pad doubles per
// cluster. kW points of kW coordinates are transposed in registers, so a
// point adds kW coordinates to its row in one vector add. Points go in
// increasing order within every coordinate's sum.
OLVARA_KM_TARGET __attribute__((noinline)) void km_add_tile(
    const double *buf, int pad, const int *lab, double *sums) {
  for (int g = 0; g < kPW; g += kW) {
    double *row[kW];
    bool any = false;
    OLVARA_UNROLL
    for (int j = 0; j < kW; ++j) {
      row[j] = lab[g + j] >= 0
                   ? sums + static_cast<std::ptrdiff_t>(lab[g + j]) * pad
                   : nullptr;
      any = any || row[j] != nullptr;
    }
    if (!any) continue;
    for (int b = 0; b < pad; b += kW) {
      KmVec v[kW];
      OLVARA_UNROLL
      for (int u = 0; u < kW; ++u) v[u] = km_load(buf + (b + u) * kPW + g);
      km_transpose(v);
      OLVARA_UNROLL
      for (int j = 0; j < kW; ++j)
        if (row[j] != nullptr) km_store(row[j] + b, km_load(row[j] + b) + v[j]);
    }
  }
}

// Everything a point tile needs to run its centre tiles.
struct KmArgs {
  const double *data;
  const double *centres;
  double *centres_out;  // the same array, written only after the assignment
  const double *centre_root;
  // Code 1: the reciprocal of every centre root, when the centres can be
  // ranked (k from 1 to kRankCentres, every root NaN or in range, the
  // search from +inf); else null.
  const double *centre_scale;
  std::ptrdiff_t n, k;
  int p;
};

template <int Metric, int C, bool Rank>
OLVARA_KM_TARGET void km_run_tile(const KmArgs &a, const double *src,
                                  std::ptrdiff_t ss, bool sum_sq, int c0,
                                  KmTile *t) {
  const bool copy = t->copy_to != nullptr;
  const double *root = Rank ? a.centre_scale : a.centre_root;
  if (sum_sq && copy)
    km_centre_tile<Metric, C, true, true, Rank>(src, ss, a.centres, a.k, a.p,
                                                c0, root, t);
  else if (sum_sq)
    km_centre_tile<Metric, C, true, false, Rank>(src, ss, a.centres, a.k, a.p,
                                                 c0, root, t);
  else if (copy)
    km_centre_tile<Metric, C, false, true, Rank>(src, ss, a.centres, a.k, a.p,
                                                 c0, root, t);
  else
    km_centre_tile<Metric, C, false, false, Rank>(src, ss, a.centres, a.k,
                                                  a.p, c0, root, t);
}

template <int Metric, bool Rank>
OLVARA_KM_TARGET void km_run_tile_of(int c_count, const KmArgs &a,
                                     const double *src, std::ptrdiff_t ss,
                                     bool sum_sq, int c0, KmTile *t) {
  static_assert(kCmax >= 3 && kCmax <= 6, "centre tiles of 3 to 6");
  switch (c_count) {
    case 1: km_run_tile<Metric, 1, Rank>(a, src, ss, sum_sq, c0, t); break;
    case 2: km_run_tile<Metric, (kCmax >= 2 ? 2 : 1), Rank>(a, src, ss, sum_sq, c0, t); break;
    case 3: km_run_tile<Metric, (kCmax >= 3 ? 3 : 1), Rank>(a, src, ss, sum_sq, c0, t); break;
    case 4: km_run_tile<Metric, (kCmax >= 4 ? 4 : 1), Rank>(a, src, ss, sum_sq, c0, t); break;
    case 5: km_run_tile<Metric, (kCmax >= 5 ? 5 : 1), Rank>(a, src, ss, sum_sq, c0, t); break;
    default: km_run_tile<Metric, kCmax, Rank>(a, src, ss, sum_sq, c0, t); break;
  }
}

// How the k centres are cut into tiles. Under codes 1 and 4 the first tile
// also forms the points' sums of squares, which takes registers: it gets at
// most kCmax - 1 centres (the points' sums in the place of one). The others
// are of near-equal sizes, at most kCmax, in increasing order.
struct KmSplit {
  int first, tiles, base, extra;
};

// Where a point tile's points are read from: the data (ss = n) until the
// first centre tile has copied them to the buffer, then the buffer.
struct KmSource {
  const double *src;
  std::ptrdiff_t ss;
};

OLVARA_KM_TARGET inline void km_start(KmTile *t, double start_best) {
  for (int j = 0; j < kP; ++j) {
    t->best[j] = km_splat(start_best);
    t->label[j] = km_splat(static_cast<double>(olvara::kUnassigned));
    t->second[j] = km_splat(-HUGE_VAL);
  }
}

OLVARA_KM_TARGET inline void km_copied(KmSource *s, KmTile *t) {
  if (t->copy_to != nullptr) {
    s->src = t->copy_to;
    s->ss = kPW;
    t->copy_to = nullptr;
  }
}

// The centre tiles after the first, from the source given (which they
// copy to the buffer if t->copy_to says so).
template <int Metric, bool Rank>
OLVARA_KM_TARGET void km_later_tiles(const KmArgs &a, const KmSplit &sp,
                                     KmSource s, KmTile *t) {
  int c0 = sp.first;
  for (int tile = 0; tile < sp.tiles; ++tile) {
    // Under code 4 no distance is below 0.0: once every point of the
    // tile is at 0.0 from its centre, no later centre can take it.
    if (Metric == 4 && km_all_zero(t->best)) break;
    const int cc = sp.base + (tile < sp.extra ? 1 : 0);
    km_run_tile_of<Metric, Rank>(cc, a, s.src, s.ss, false, c0, t);
    c0 += cc;
    km_copied(&s, t);
  }
}

// Whether the ranks of a point tile, whose roots are in range, settle
// every label: each point's best centre ahead of all others by the margin.
OLVARA_KM_TARGET inline bool km_ranks_settle(const KmTile &t) {
  KmMask ok = (KmMask)(t.second[0] < t.best[0] - km_splat(kRankMargin) * t.root[0]);
  OLVARA_UNROLL
  for (int j = 1; j < kP; ++j)
    ok = ok & (KmMask)(t.second[j] < t.best[j] - km_splat(kRankMargin) * t.root[j]);
  bool all = true;
  OLVARA_UNROLL
  for (int u = 0; u < kW; ++u) all = all && ok[u] != 0;
  return all;
}

// Labels of one point tile: its best centre, by distance, or under code 1,
// when the centres can be ranked (a.centre_scale), by rank first. Returns
// whether ranks were tried and did not settle the labels.
template <int Metric>
OLVARA_KM_TARGET bool km_point_tile(const KmArgs &a, const KmSplit &sp,
                                    KmSource s, double start_best,
                                    KmTile *t) {
  const bool rank = Metric == 1 && a.centre_scale != nullptr;
  if (!rank) {
    km_start(t, start_best);
    if (sp.first > 0) {
      km_run_tile_of<Metric, false>(sp.first, a, s.src, s.ss, true, 0, t);
      km_copied(&s, t);
    }
    km_later_tiles<Metric, false>(a, sp, s, t);
    return false;
  }
  km_start(t, -HUGE_VAL);
  // With k >= 1 there is a first tile, and it forms the points' roots.
  km_run_tile_of<Metric, Metric == 1>(sp.first, a, s.src, s.ss, true, 0, t);
  km_copied(&s, t);
  if (km_all_rankable(t->root)) {
    km_later_tiles<Metric, Metric == 1>(a, sp, s, t);
    if (km_ranks_settle(*t)) return false;
  }
  // Distance by distance, with the roots formed above and the points
  // where the first tile left them.
  km_start(t, start_best);
  km_run_tile_of<Metric, false>(sp.first, a, s.src, s.ss, false, 0, t);
  km_copied(&s, t);
  km_later_tiles<Metric, false>(a, sp, s, t);
  return true;
}

// Writes the labels of a point tile, label[0 .. kP-1] (1-based, or
// kUnassigned), to out and their 0-based numbers to lab; returns whether
// any differs from what out held. The labels are whole numbers, exact in a
// double, so a vector conversion gives the same ints as a cast, and a whole
// vector of them is compared and stored at once.
OLVARA_KM_TARGET inline bool km_store_labels(const KmVec *label, int *out, int *lab) {
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 9)
  typedef int KmLabels __attribute__((vector_size(kW * sizeof(int))));
  KmLabels differ = {};
  OLVARA_UNROLL
  for (int j = 0; j < kP; ++j) {
    const KmLabels now = __builtin_convertvector(label[j], KmLabels);
    KmLabels before;
    __builtin_memcpy(&before, out + j * kW, sizeof before);
    differ |= (KmLabels)(now != before);
    __builtin_memcpy(out + j * kW, &now, sizeof now);
    const KmLabels zero_based = now - 1;
    __builtin_memcpy(lab + j * kW, &zero_based, sizeof zero_based);
  }
  bool any = false;
  OLVARA_UNROLL
  for (int u = 0; u < kW; ++u) any = any || differ[u] != 0;
  return any;
#else
  bool any = false;
  for (int j = 0; j < kP; ++j)
    for (int u = 0; u < kW; ++u) {
      const int number = static_cast<int>(label[j][u]);
      lab[j * kW + u] = number - 1;
      if (out[j * kW + u] != number) {
        out[j * kW + u] = number;
        any = true;
      }
    }
  return any;
#endif
}

// Rows of at most kSmallDims coordinates under codes 2 and 3, with the
// centre sums gathered: the point tiles go through one loop that keeps a
// tile's coordinates in registers and takes the centres one at a time,
// each distance added in coordinate order from +0.0 and the nearest kept by
// strict less-than in centre order, as in the tiles above. With so few
// coordinates a tile's arithmetic is short, and the calls, the copy buffer
// and the state that the general tiles carry between centre tiles would
// cost more than it. Each point is added to its cluster's row of sums right
// after its tile, points in increasing order. Returns the first point left
// for the plain loop (the last n % kPW) and tells whether a label changed.
constexpr int kSmallDims = 4;

template <int Metric, int P>
OLVARA_KM_TARGET __attribute__((noinline)) std::ptrdiff_t km_small_rows(
    const KmArgs &a, int *labels, double start_best, double *sums, int pad,
    bool *changed) {
  static_assert(Metric == 2 || Metric == 3, "distances without roots");
  const std::ptrdiff_t n = a.n, k = a.k;
  bool any = false;
  std::ptrdiff_t i0 = 0;
  for (; i0 + kPW <= n; i0 += kPW) {
    KmVec x[P][kP];
    OLVARA_UNROLL
    for (int l = 0; l < P; ++l) {
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) x[l][j] = km_load(a.data + i0 + l * n + j * kW);
    }
    KmVec best[kP], label[kP];
    OLVARA_UNROLL
    for (int j = 0; j < kP; ++j) {
      best[j] = km_splat(start_best);
      label[j] = km_splat(-1.0);
    }
    for (std::ptrdiff_t c = 0; c < k; ++c) {
      KmVec d[kP];
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) d[j] = km_splat(0.0);
      OLVARA_UNROLL
      for (int l = 0; l < P; ++l) {
        const KmVec y = km_broadcast(a.centres + c + l * k);
        OLVARA_UNROLL
        for (int j = 0; j < kP; ++j) {
          const KmVec e = x[l][j] - y;
          d[j] = d[j] + (Metric == 2 ? e * e : km_whole_abs(e));
        }
      }
      const KmVec number = km_splat(static_cast<double>(c + 1));
      OLVARA_UNROLL
      for (int j = 0; j < kP; ++j) {
        const KmMask closer = (KmMask)(d[j] < best[j]);
        best[j] = km_select(closer, d[j], best[j]);
        label[j] = km_select(closer, number, label[j]);
      }
    }
    int lab[kPW];
    if (km_store_labels(label, labels + i0, lab)) any = true;
    for (int e = 0; e < kPW; ++e) {
      if (lab[e] >= 0) {
        double *row = sums + static_cast<std::ptrdiff_t>(lab[e]) * pad;
        OLVARA_UNROLL
        for (int l = 0; l < P; ++l) row[l] += a.data[i0 + e + l * n];
      }
    }
  }
  *changed = any;
  return i0;
}

// km_small_rows for a.p from 1 to kSmallDims.
template <int Metric>
OLVARA_KM_TARGET std::ptrdiff_t km_small_rows_of(const KmArgs &a, int *labels,
                                                 double start_best, double *sums,
                                                 int pad, bool *changed) {
  switch (a.p) {
    case 1: return km_small_rows<Metric, 1>(a, labels, start_best, sums, pad, changed);
    case 2: return km_small_rows<Metric, 2>(a, labels, start_best, sums, pad, changed);
    case 3: return km_small_rows<Metric, 3>(a, labels, start_best, sums, pad, changed);
    default: return km_small_rows<Metric, 4>(a, labels, start_best, sums, pad, changed);
  }
}

// Nearest centre of every point; returns whether a label changed. Full
// point tiles go through the kernels above, the last n % kPW points
// through the plain loop, which gives the same distances.
//
// With `sizes` given, and when the sums fit (kSumsDoubles), the centre
// update is done here too: the new sums are gathered on the stack during
// the assignment (the old centres stay as they are until it ends) and, if
// a label changed, sizes and centres are set from them, each centre
// coordinate the sum of its points in increasing order from +0.0 divided
// by the cluster's size (0/0 = NaN for an empty one). *updated tells
// whether that was done; if not, the caller updates the centres.
template <int Metric>
OLVARA_KM_TARGET bool km_assign_metric(const KmArgs &a, int *labels,
                                       double start_best, int *sizes,
                                       bool *updated) {
  constexpr bool pearson_like = Metric == 1 || Metric == 4;
  const std::ptrdiff_t n = a.n;
  const int k = static_cast<int>(a.k);
  alignas(64) double buf_store[kBufDoubles];
  double *buf = a.p <= kBufDims ? buf_store : nullptr;

  const int pad = (a.p + kW - 1) / kW * kW;
  const bool fuse = sizes != nullptr && buf != nullptr && k >= 1 &&
                    static_cast<std::ptrdiff_t>(k) * pad <= kSumsDoubles;
  alignas(64) double sums_store[kSumsDoubles];
  double *sums = fuse ? sums_store : nullptr;
  if (fuse) {
    for (std::ptrdiff_t e = 0; e < static_cast<std::ptrdiff_t>(k) * pad; ++e)
      sums[e] = 0.0;
    // The padding coordinates of the copied tiles, which the centre tiles
    // never write, add zeros to the padding of the sums.
    for (int e = a.p * kPW; e < pad * kPW; ++e) buf[e] = 0.0;
  }

  KmSplit sp;
  sp.first = pearson_like ? (k < kCmax - 1 ? k : kCmax - 1) : 0;
  const int rest = k - sp.first;
  sp.tiles = (rest + kCmax - 1) / kCmax;
  sp.base = sp.tiles > 0 ? rest / sp.tiles : 0;
  sp.extra = sp.tiles > 0 ? rest % sp.tiles : 0;

  KmArgs ar = a;
  alignas(64) double scale_store[Metric == 1 ? kRankCentres : 1];
  ar.centre_scale = nullptr;
  // A rank settles a label only against a search that starts from +inf:
  // every distance of a centre in range is finite.
  if (Metric == 1 && k >= 1 && k <= kRankCentres && start_best == HUGE_VAL) {
    bool rankable = true;
    for (int c = 0; c < k && rankable; ++c) {
      const double r = a.centre_root[c];
      rankable = std::isnan(r) || (r >= kRankLow && r <= kRankHigh);
      scale_store[c] = 1.0 / r;
    }
    if (rankable) ar.centre_scale = scale_store;
  }

  // Ranks that rarely settle a tile (centres that tie for many points, as
  // copies of one another do until the copy is left empty) cost a second
  // round each time: past one miss in eight ranked tiles, the rest of the
  // pass goes by distance alone.
  int ranked = 0, missed = 0;

  bool changed = false;
  std::ptrdiff_t i0 = 0;
  if constexpr (Metric == 2 || Metric == 3) {
    if (fuse && a.p >= 1 && a.p <= kSmallDims)
      i0 = km_small_rows_of<Metric>(a, labels, start_best, sums, pad, &changed);
  }
  for (; i0 + kPW <= n; i0 += kPW) {
    KmTile t;
    // The first centre tile reads the points from the data and, when buf
    // is there, copies them into it; the later ones read them from buf.
    t.copy_to = buf;
    t.ahead = i0 + 3 * kPW <= n ? 2 * kPW : 0;
    KmSource s;
    s.src = a.data + i0;
    s.ss = n;
    const bool rank = ar.centre_scale != nullptr && 8 * missed <= ranked + 64;
    if (km_point_tile<Metric>(rank ? ar : a, sp, s, start_best, &t)) ++missed;
    ranked += rank;
    int lab[kPW];
    if (km_store_labels(t.label, labels + i0, lab)) changed = true;
    if (fuse) km_add_tile(buf, pad, lab, sums);
  }

  const int p = a.p;
  for (std::ptrdiff_t i = i0; i < n; ++i) {
    const int label =
        olvara::nearest_centre(Metric, a.data, static_cast<int>(n), p,
                               a.centres, k, static_cast<int>(i), start_best);
    if (labels[i] != label) {
      labels[i] = label;
      changed = true;
    }
    if (fuse && label >= 1) {
      double *row = sums + static_cast<std::ptrdiff_t>(label - 1) * pad;
      for (int l = 0; l < p; ++l) row[l] += a.data[i + l * n];
    }
  }

  *updated = false;
  if (fuse && changed) {
    const unsigned uk = cluster_bound(k);
    for (int c = 0; c < k; ++c) sizes[c] = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const unsigned c = static_cast<unsigned>(labels[i] - 1);
      if (c < uk) ++sizes[c];
    }
    for (int c = 0; c < k; ++c) {
      const double size = static_cast<double>(sizes[c]);
      const double *row = sums + static_cast<std::ptrdiff_t>(c) * pad;
      for (int l = 0; l < p; ++l) a.centres_out[c + l * a.k] = row[l] / size;
    }
    *updated = true;
  }
  return changed;
}

OLVARA_KM_TARGET bool km_assign(const double *data, int n, int p,
                                double *centres, int k,
                                const double *centre_root, int *labels,
                                int metric, double start_best, int *sizes,
                                bool *updated) {
  KmArgs a;
  a.data = data;
  a.centres = centres;
  a.centres_out = centres;
  a.centre_root = centre_root;
  a.centre_scale = nullptr;
  a.n = n;
  a.k = k;
  a.p = p < 0 ? 0 : p;
  switch (metric) {
    case 1: return km_assign_metric<1>(a, labels, start_best, sizes, updated);
    case 2: return km_assign_metric<2>(a, labels, start_best, sizes, updated);
    case 3: return km_assign_metric<3>(a, labels, start_best, sizes, updated);
    default: return km_assign_metric<4>(a, labels, start_best, sizes, updated);
  }
}

// The code-1 ranking of the k-means assignment. Code 1 ranks the centres of
// a point before it forms any distance: by Sxy / sqrt(Syy), a product with
// the centre's reciprocal root, in the order of the correlation
// Sxy / (sqrt(Sxx) * sqrt(Syy)) and so of the distance. A rank differs from
// sqrt(Sxx) times the correlation the distance uses by a few rounding
// errors, and the distance rounds once more; while every root lies in
// [kRankLow, kRankHigh] no sum loses anything to underflow, a correlation
// is within 2^-20 of [-1, 1] and these errors come to less than 14 units of
// 2^-53. So a best centre ahead of every other by kRankMargin * sqrt(Sxx),
// 32 such units, has the strictly smallest distance, and no division is
// needed. Otherwise (near ties, roots out of range) the point tile is
// measured distance by distance. A centre whose root is NaN has NaN
// distances and is passed over both ways alike. The reciprocals live on the
// stack, for up to kCentreBlock centres at a time.
//
// Needs kmeans_tile-inl.h.
#ifndef OLVARA_KMEANS_RANK_INL_H
#define OLVARA_KMEANS_RANK_INL_H

#include <cmath>
#include <cstddef>

#include "isa.h"
#include "olvara.h"

namespace olvara {
namespace {

constexpr double kRankMargin = 0x1p-48;
constexpr double kRankLow = 0x1p-400;
constexpr double kRankHigh = 0x1p400;

// recip[c] = 1 / root[c] for the k centres, while every root is NaN or in
// [kRankLow, kRankHigh]; returns whether all are, that is, whether the
// centres can be ranked.
inline bool km_reciprocals(const double *root, int k, double *recip) {
  bool rank = true;
  for (int c = 0; c < k && rank; ++c) {
    const double r = root[c];
    rank = std::isnan(r) || (r >= kRankLow && r <= kRankHigh);
    recip[c] = 1.0 / r;
  }
  return rank;
}

// Ranks that rarely settle a tile (centres that tie for many points, as
// copies of one another do until the copy is left empty) cost a second
// round each time: past one miss in eight ranked tiles, the rest of the
// pass goes by distance alone.
inline bool km_ranks_pay(int tried, int missed) { return 8 * missed <= tried + 64; }

// Whether every lane of v[0 .. kP-1] lies in [kRankLow, kRankHigh]
// (false for NaN).
OLVARA_TARGET inline bool km_all_rankable(const Vec *v) {
  Mask out = ~((Mask)(v[0] >= vsplat(kRankLow)) & (Mask)(v[0] <= vsplat(kRankHigh)));
  OLVARA_UNROLL
  for (int j = 1; j < kP; ++j)
    out = out | ~((Mask)(v[j] >= vsplat(kRankLow)) & (Mask)(v[j] <= vsplat(kRankHigh)));
  return !vany(out);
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
// distance, or under code 1 with `ranked` (a.centre_recip then there) by
// rank first. The blocks before l_begin have been measured already, their
// accumulators waiting in `partial`. Returns whether ranks were tried and
// did not settle the labels.
template <int Metric>
OLVARA_TARGET bool km_point_tile(const KmArgs &a, const KmSplit &sp,
                                 std::ptrdiff_t i0, bool ranked, double *partial,
                                 int l_begin, std::ptrdiff_t ahead, KmTile *t) {
  constexpr bool pearson_like =
      Metric == OLVARA_PEARSON || Metric == OLVARA_ABSPEARSON;
  if (Metric != OLVARA_PEARSON || !ranked) {
    km_start(t, HUGE_VAL);
    km_close_row<Metric, false>(a, sp, i0, pearson_like, partial, l_begin, ahead, t);
    return false;
  }
  km_start(t, -HUGE_VAL);
  if (km_close_row<Metric, Metric == OLVARA_PEARSON>(a, sp, i0, true, partial,
                                                     l_begin, ahead, t) &&
      km_ranks_settle(*t))
    return false;
  // Distance by distance, with the roots formed above: the whole row
  // again, since the ranks' accumulators are gone.
  km_start(t, HUGE_VAL);
  km_close_row<Metric, false>(a, sp, i0, false, partial, 0, 0, t);
  return true;
}

}  // namespace
}  // namespace olvara

#endif

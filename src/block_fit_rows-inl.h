// Row-block kernels of the two block-fit passes, for one instruction set:
// included by block_fit_baseline.cpp and block_fit_avx2.cpp after the
// vector primitives of their copy (simd_baseline-inl.h or
// simd_avx2-inl.h, then simd-inl.h).
//
// A block is 16 adjacent rows, held as 16 / kLanes vectors of rows. Each
// lane is its row's own accumulator and adds the groups in order, so the
// rows run side by side while each row's sum is formed exactly as the plain
// loop forms it. Sums across rows (a group's score sum, the slope weight,
// the change, the slopes' sum) are single chains that take the rows in
// order. Rows left over after the last full block go through the same code
// one vector at a time, and the last few one at a time.
#ifndef OLVARA_BLOCK_FIT_ROWS_INL_H
#define OLVARA_BLOCK_FIT_ROWS_INL_H

#include <cstddef>

#include "block_fit_passes.h"
#include "isa.h"
#include "kernel_limits.h"

namespace olvara {
namespace {

constexpr double kVarianceFloor = 2.2250738585072014e-308;
constexpr int kBlockVecs = kBlockRows / kLanes;

// A block's columns lie a whole column apart, too many streams for the
// hardware prefetcher to follow: each block asks for its columns' lines two
// blocks ahead, where they are still inside the matrix.
constexpr int kPrefetchAhead = 32;

// The variance floor in the lanes that are zero (either sign).
OLVARA_TARGET inline Vec floor_zero(Vec v) {
  return vselect((Mask)(v == vsplat(0.0)), vsplat(kVarianceFloor), v);
}

// Lane by lane, x where it compares greater than y, else y: a NaN in x
// never wins.
OLVARA_TARGET inline Vec raise_lanes(Vec y, Vec x) {
  return vselect((Mask)(x > y), x, y);
}

// Prefetches the two lines of a 16-row column piece that lies ahead of p.
OLVARA_TARGET inline void fetch_ahead(const double *p) {
  __builtin_prefetch(p + kPrefetchAhead);
  __builtin_prefetch(p + kPrefetchAhead + 8);
}

// Whether the rows ahead of a block starting at k0 are still rows.
inline bool rows_ahead(const BlockFitData &in, int k0) {
  return k0 + kBlockRows + kPrefetchAhead <= in.rows;
}

// Adds the lanes of x to `sum`, lane 0 first.
OLVARA_TARGET inline double add_lanes(double sum, Vec x) {
  OLVARA_UNROLL
  for (int u = 0; u < kLanes; ++u) sum += x[u];
  return sum;
}

// Adds kLanes rows' terms of groups l .. l + kLanes - 1 to their score
// sums, in row order: the terms come with one vector per group, rows in
// the lanes, and are transposed to one vector per row.
OLVARA_TARGET inline Vec add_rows(Vec sums, Vec *terms) {
  vtranspose(terms);
  OLVARA_UNROLL
  for (int u = 0; u < kLanes; ++u) sums = sums + terms[u];
  return sums;
}

// The loops over a block's vectors are unrolled (OLVARA_UNROLL, isa.h), so
// that the vectors stay in registers.

// Pass 1 on the kLanes * Q rows from k0 on, Q vectors of rows.
template <int Q>
OLVARA_TARGET void offsets_scores_block(const BlockFitData &in, BlockFitState &st,
                                            int k0) {
  const std::ptrdiff_t R = in.rows;
  const double *old_a = st.prev;  // the scores at the start of the iteration
  const double *M = in.M + k0;
  const bool ahead = rows_ahead(in, k0);
  Vec b[Q], c[Q], s[Q];
  OLVARA_UNROLL
  for (int q = 0; q < Q; ++q) {
    b[q] = vload(st.b + k0 + kLanes * q);
    c[q] = vsplat(0.0);
  }
  for (int l = 0; l < in.groups; ++l) {
    const double *m = M + l * R;
    const Vec al = vsplat(old_a[l]);
    const Vec wl = vsplat(static_cast<double>(in.w[l]));
    if (ahead) fetch_ahead(m);
    OLVARA_UNROLL
    for (int q = 0; q < Q; ++q) c[q] += (vload(m + kLanes * q) - b[q] * al) * wl;
  }
  const Vec N = vsplat(in.N);
  double weight = st.slope_weight;
  OLVARA_UNROLL
  for (int q = 0; q < Q; ++q) {
    c[q] /= N;
    vstore(st.c + k0 + kLanes * q, c[q]);
    if (st.flip) b[q] = -b[q];
    s[q] = vload(st.s + k0 + kLanes * q);
    weight = add_lanes(weight, (b[q] * b[q]) / s[q]);
  }
  st.slope_weight = weight;

  // kLanes groups at a time, each lane one group's sum, so that kLanes
  // chains advance with every add.
  double *a = st.a;
  int l = 0;
  for (; l + kLanes <= in.groups; l += kLanes) {
    Vec sums = vload(a + l);
    OLVARA_UNROLL
    for (int q = 0; q < Q; ++q) {
      const int r = kLanes * q;
      Vec terms[kLanes];
      OLVARA_UNROLL
      for (int u = 0; u < kLanes; ++u)
        terms[u] = ((vload(M + (l + u) * R + r) - c[q]) * b[q]) / s[q];
      sums = add_rows(sums, terms);
    }
    vstore(a + l, sums);
  }
  for (; l < in.groups; ++l) {
    const double *m = M + l * R;
    double sum = a[l];
    OLVARA_UNROLL
    for (int q = 0; q < Q; ++q)
      sum = add_lanes(sum, ((vload(m + kLanes * q) - c[q]) * b[q]) / s[q]);
    a[l] = sum;
  }
}

// Pass 1 on the single row k.
OLVARA_TARGET void offsets_scores_row(const BlockFitData &in, BlockFitState &st,
                                          int k) {
  const std::ptrdiff_t R = in.rows;
  const double *old_a = st.prev;
  const double *M = in.M + k;
  double b = st.b[k];
  double sum = 0.0;
  for (int l = 0; l < in.groups; ++l)
    sum += (M[l * R] - b * old_a[l]) * static_cast<double>(in.w[l]);
  const double c = sum / in.N;
  st.c[k] = c;
  if (st.flip) b = -b;
  const double s = st.s[k];
  st.slope_weight += (b * b) / s;
  for (int l = 0; l < in.groups; ++l) st.a[l] += ((M[l * R] - c) * b) / s;
}

// Pass 2 on the kLanes * Q rows from k0 on.
template <int Q>
OLVARA_TARGET void slopes_variances_block(const BlockFitData &in, BlockFitState &st,
                                              int k0) {
  const std::ptrdiff_t R = in.rows;
  const double *M = in.M + k0;
  const double *V = in.V + k0;
  const double *a = st.a;
  const bool ahead = rows_ahead(in, k0);
  Vec c[Q], b[Q], v[Q];
  OLVARA_UNROLL
  for (int q = 0; q < Q; ++q) {
    c[q] = vload(st.c + k0 + kLanes * q);
    b[q] = vsplat(0.0);
  }
  for (int l = 0; l < in.groups; ++l) {
    const double *m = M + l * R;
    const Vec al = vsplat(a[l]);
    const Vec wl = vsplat(static_cast<double>(in.w[l]));
    if (ahead) fetch_ahead(m);
    OLVARA_UNROLL
    for (int q = 0; q < Q; ++q) b[q] += ((vload(m + kLanes * q) - c[q]) * al) * wl;
  }
  const Vec T = vsplat(st.score_weight);
  OLVARA_UNROLL
  for (int q = 0; q < Q; ++q) {
    b[q] /= T;
    v[q] = vsplat(0.0);
  }
  for (int l = 0; l < in.groups; ++l) {
    const double *m = M + l * R;
    const double *vl = V + l * R;
    const Vec al = vsplat(a[l]);
    const Vec wl = vsplat(static_cast<double>(in.w[l]));
    if (ahead) fetch_ahead(vl);
    OLVARA_UNROLL
    for (int q = 0; q < Q; ++q) {
      const Vec e = (vload(m + kLanes * q) - c[q]) - al * b[q];
      v[q] += (e * e + vload(vl + kLanes * q)) * wl;
    }
  }

  // The change and the slopes' sum take the rows in order; the largest
  // value does not depend on the order. Each lane of `top` starts at 0.0,
  // as the largest value does, so that a NaN slope cannot hide the values
  // after it in its lane.
  const Vec N = vsplat(in.N);
  double *prev_b = st.prev + in.groups + k0;
  double delta = st.delta, sum = st.slope_sum;
  Vec top = vsplat(0.0);
  OLVARA_UNROLL
  for (int q = 0; q < Q; ++q) {
    vstore(st.b + k0 + kLanes * q, b[q]);
    vstore(st.s + k0 + kLanes * q, floor_zero(v[q] / N));
    const Vec d = vload(prev_b + kLanes * q) - b[q];
    delta = add_lanes(delta, d * d);
    sum = add_lanes(sum, b[q]);
    vstore(prev_b + kLanes * q, b[q]);
    top = raise_lanes(top, b[q]);
  }
  st.delta = delta;
  st.slope_sum = sum;
  double largest = st.largest;
  for (int r = 0; r < kLanes; ++r) largest = top[r] > largest ? top[r] : largest;
  st.largest = largest;
}

// Pass 2 on the single row k.
OLVARA_TARGET void slopes_variances_row(const BlockFitData &in, BlockFitState &st,
                                            int k) {
  const std::ptrdiff_t R = in.rows;
  const double *M = in.M + k;
  const double *V = in.V + k;
  const double *a = st.a;
  const double c = st.c[k];
  double sum = 0.0;
  for (int l = 0; l < in.groups; ++l)
    sum += ((M[l * R] - c) * a[l]) * static_cast<double>(in.w[l]);
  const double b = sum / st.score_weight;
  sum = 0.0;
  for (int l = 0; l < in.groups; ++l) {
    const double e = (M[l * R] - c) - a[l] * b;
    sum += (e * e + V[l * R]) * static_cast<double>(in.w[l]);
  }
  const double v = sum / in.N;
  st.b[k] = b;
  st.s[k] = (v == 0.0) ? kVarianceFloor : v;
  double &prev_b = st.prev[in.groups + k];
  const double d = prev_b - b;
  st.delta += d * d;
  prev_b = b;
  st.largest = b > st.largest ? b : st.largest;
  st.slope_sum += b;
}

// Blocks of 16 rows, then the rows left over: a vector at a time while
// there are kLanes, then one by one.
OLVARA_TARGET void offsets_scores(const BlockFitData &in, BlockFitState &st) {
  int k = 0;
  for (; k + kBlockRows <= in.rows; k += kBlockRows) offsets_scores_block<kBlockVecs>(in, st, k);
  for (; k + kLanes <= in.rows; k += kLanes) offsets_scores_block<1>(in, st, k);
  for (; k < in.rows; ++k) offsets_scores_row(in, st, k);
}

OLVARA_TARGET void slopes_variances(const BlockFitData &in, BlockFitState &st) {
  st.slope_sum = 0.0;
  int k = 0;
  for (; k + kBlockRows <= in.rows; k += kBlockRows) slopes_variances_block<kBlockVecs>(in, st, k);
  for (; k + kLanes <= in.rows; k += kLanes) slopes_variances_block<1>(in, st, k);
  for (; k < in.rows; ++k) slopes_variances_row(in, st, k);
}

}  // namespace
}  // namespace olvara

#endif

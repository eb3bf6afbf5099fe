// The centre sums of a k-means pass: every way a point is added to its
// cluster's sums. One point at a time (km_add_point), the points of a copied
// tile in vectors (km_add_tile, the sums gathered during the assignment),
// and the per-cluster column sums of a pass whose sums are not gathered
// (km_column_sums; in the AVX2 copy km_centre_sums_in_blocks). Every
// coordinate's sum takes its points in increasing order from +0.0, so all
// ways give the same bits.
//
// Needs simd-inl.h and kmeans_tile-inl.h.
#ifndef OLVARA_KMEANS_SUMS_INL_H
#define OLVARA_KMEANS_SUMS_INL_H

#include <cstddef>

#include "isa.h"
#include "kernel_limits.h"
#include "kernels.h"

namespace olvara {
namespace {

// Adds the `count` coordinates of one point, `step` apart from x on, to
// its row of sums.
OLVARA_TARGET inline void km_add_point(const double *x, std::ptrdiff_t step,
                                       int count, double *row) {
  OLVARA_UNROLL
  for (int l = 0; l < count; ++l) row[l] += x[l * step];
}

// Adds the points of a copied tile to the sums of their clusters: buf holds
// `pad` coordinates of kPW doubles (those from p on are zero), lab the
// 0-based cluster of each point or -1, and sums a row of pad doubles per
// cluster. kLanes points of kLanes coordinates are transposed in
// registers, so a point adds kLanes coordinates to its row in one vector
// add.
OLVARA_TARGET __attribute__((noinline)) void km_add_tile(
    const double *buf, int pad, const int *lab, double *sums) {
  for (int g = 0; g < kPW; g += kLanes) {
    double *row[kLanes];
    bool any = false;
    OLVARA_UNROLL
    for (int j = 0; j < kLanes; ++j) {
      row[j] = lab[g + j] >= 0
                   ? sums + static_cast<std::ptrdiff_t>(lab[g + j]) * pad
                   : nullptr;
      any = any || row[j] != nullptr;
    }
    if (!any) continue;
    for (int b = 0; b < pad; b += kLanes) {
      Vec v[kLanes];
      OLVARA_UNROLL
      for (int u = 0; u < kLanes; ++u) v[u] = vload(buf + (b + u) * kPW + g);
      vtranspose(v);
      OLVARA_UNROLL
      for (int j = 0; j < kLanes; ++j)
        if (row[j] != nullptr) vstore(row[j] + b, vload(row[j] + b) + v[j]);
    }
  }
}

// Sets centres to the per-cluster coordinate sums. The sums run down four
// columns at a time: sequential reads, four independent chains.
OLVARA_TARGET void km_column_sums(const double *data, int n, int p, double *centres,
                                  int k, const int *labels) {
  const unsigned uk = cluster_bound(k);
  for (int l = 0; l < p; ++l)
    for (int c = 0; c < k; ++c) centres[c + static_cast<std::ptrdiff_t>(l) * k] = 0.0;
  int l = 0;
  for (; l + 4 <= p; l += 4) {
    const double *d0 = data + static_cast<std::ptrdiff_t>(l) * n;
    const double *d1 = d0 + n, *d2 = d1 + n, *d3 = d2 + n;
    double *c0 = centres + static_cast<std::ptrdiff_t>(l) * k;
    double *c1 = c0 + k, *c2 = c1 + k, *c3 = c2 + k;
    for (int i = 0; i < n; ++i) {
      const unsigned c = static_cast<unsigned>(labels[i] - 1);
      if (c >= uk) continue;
      const double v0 = d0[i], v1 = d1[i], v2 = d2[i], v3 = d3[i];
      c0[c] += v0;
      c1[c] += v1;
      c2[c] += v2;
      c3[c] += v3;
    }
  }
  for (; l < p; ++l) {
    const double *d0 = data + static_cast<std::ptrdiff_t>(l) * n;
    double *c0 = centres + static_cast<std::ptrdiff_t>(l) * k;
    for (int i = 0; i < n; ++i) {
      const unsigned c = static_cast<unsigned>(labels[i] - 1);
      if (c < uk) c0[c] += d0[i];
    }
  }
}

// Sums of columns l .. l + kLanes * NB - 1 into buf, a row of kLanes * NB
// doubles per cluster, then into those columns of centres. kLanes points
// of kLanes columns are loaded and transposed in registers, so that each
// point's coordinates go to its cluster's row in NB vector adds. NB blocks
// of columns give NB independent chains, which keeps the adds flowing when
// runs of points share a cluster.
template <int NB>
OLVARA_TARGET __attribute__((noinline)) void km_column_block_sums(
    const double *data, std::ptrdiff_t n, std::ptrdiff_t l, double *centres,
    int k, const int *labels, double *buf) {
  constexpr int W = kLanes * NB;
  const unsigned uk = cluster_bound(k);
  for (int c = 0; c < k * NB; ++c) vstore(buf + kLanes * c, vsplat(0.0));
  const double *col = data + l * n;
  std::ptrdiff_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Vec row[NB][kLanes];
    OLVARA_UNROLL
    for (int b = 0; b < NB; ++b) {
      const double *d0 = col + kLanes * b * n;
      OLVARA_UNROLL
      for (int u = 0; u < kLanes; ++u) row[b][u] = vload(d0 + u * n + i);
      vtranspose(row[b]);
    }
    OLVARA_UNROLL
    for (int j = 0; j < kLanes; ++j) {
      const unsigned c = static_cast<unsigned>(labels[i + j] - 1);
      if (c >= uk) continue;
      double *r = buf + W * static_cast<std::ptrdiff_t>(c);
      OLVARA_UNROLL
      for (int b = 0; b < NB; ++b)
        vstore(r + kLanes * b, vload(r + kLanes * b) + row[b][j]);
    }
  }
  for (; i < n; ++i) {
    const unsigned c = static_cast<unsigned>(labels[i] - 1);
    if (c < uk) km_add_point(col + i, n, W, buf + W * static_cast<std::ptrdiff_t>(c));
  }
  for (int t = 0; t < W; ++t)
    for (int c = 0; c < k; ++c)
      centres[c + (l + t) * static_cast<std::ptrdiff_t>(k)] = buf[W * c + t];
}

// Per-cluster coordinate sums in blocks of columns, the AVX2 copy's centre
// sums: two blocks of kLanes columns at a time while k allows (eight
// streams n apart still fit the ways of one cache set when n is a power of
// two; sixteen did not), then one. When p is not a multiple of kLanes, the
// last block is the last kLanes columns: the columns it shares with the
// block before get the same sums again. Fewer columns than one block, and
// more clusters than the rows on the stack hold, are left to the plain
// sums.
OLVARA_TARGET inline void km_centre_sums_in_blocks(const double *data, int n, int p,
                                                   double *centres, int k,
                                                   const int *labels) {
  if (k > kCentreBlock || p < kLanes)
    return km_column_sums(data, n, p, centres, k, labels);
  alignas(32) double buf[kLanes * kCentreBlock];
  const std::ptrdiff_t nn = n;
  int l = 0;
  if (2 * k <= kCentreBlock)
    for (; l + 2 * kLanes <= p; l += 2 * kLanes)
      km_column_block_sums<2>(data, nn, l, centres, k, labels, buf);
  for (; l < p; l += kLanes)
    km_column_block_sums<1>(data, nn, l + kLanes <= p ? l : p - kLanes, centres, k,
                            labels, buf);
}

}  // namespace
}  // namespace olvara

#endif

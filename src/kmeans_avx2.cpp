// The k-means steps in the AVX2 copy: four-lane vectors, tiles of 8 points
// x up to 6 centres. Compiled for AVX2 by a target attribute, never for FMA,
// and called only after use_avx2().
#include "strict_fp.h"

#include "isa.h"

#if OLVARA_AVX2_COPY

#include <cstddef>

#include "simd_avx2.h"
#include "simd.h"

namespace olvara {
namespace {
constexpr int kPointVecs = 2;
constexpr int kTileCentres = 6;
}  // namespace
}  // namespace olvara

#include "kmeans_tile.h"
#include "kmeans_sums.h"
#include "kmeans_short_rows.h"
#include "kmeans_assign.h"

namespace olvara {

namespace {

// The largest cluster count centre_sums_avx2 takes in vectors (its rows
// are on the stack).
constexpr int kSumsMaxClusters = 512;

// Sums of columns l .. l + 4 * NB - 1 into buf, a row of 4 * NB doubles per
// cluster, then into those columns of centres. Four points of four columns
// are loaded and transposed in registers, so that each point's coordinates
// go to its cluster's row in NB vector adds. Every lane is a sum of its
// own, and each centre coordinate receives its points in increasing order.
// NB blocks of four columns give NB independent chains, which keeps the
// adds flowing when runs of points share a cluster.
template <int NB>
OLVARA_TARGET __attribute__((noinline)) void column_block_sums(
    const double *data, std::ptrdiff_t n, std::ptrdiff_t l, double *centres,
    int k, const int *labels, double *buf) {
  constexpr int W = 4 * NB;
  const unsigned uk = cluster_bound(k);
  for (int c = 0; c < k * NB; ++c)
    _mm256_store_pd(buf + 4 * c, _mm256_setzero_pd());
  const double *col = data + l * n;
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d row[NB][4];
    OLVARA_UNROLL
    for (int b = 0; b < NB; ++b) {
      const double *d0 = col + 4 * b * n;
      const __m256d a0 = _mm256_loadu_pd(d0 + i), a1 = _mm256_loadu_pd(d0 + n + i);
      const __m256d a2 = _mm256_loadu_pd(d0 + 2 * n + i);
      const __m256d a3 = _mm256_loadu_pd(d0 + 3 * n + i);
      const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
      const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
      row[b][0] = _mm256_permute2f128_pd(t0, t2, 0x20);
      row[b][1] = _mm256_permute2f128_pd(t1, t3, 0x20);
      row[b][2] = _mm256_permute2f128_pd(t0, t2, 0x31);
      row[b][3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
    OLVARA_UNROLL
    for (int j = 0; j < 4; ++j) {
      const unsigned c = static_cast<unsigned>(labels[i + j] - 1);
      if (c >= uk) continue;
      double *r = buf + W * static_cast<std::ptrdiff_t>(c);
      OLVARA_UNROLL
      for (int b = 0; b < NB; ++b)
        _mm256_store_pd(r + 4 * b, _mm256_add_pd(_mm256_load_pd(r + 4 * b), row[b][j]));
    }
  }
  for (; i < n; ++i) {
    const unsigned c = static_cast<unsigned>(labels[i] - 1);
    if (c >= uk) continue;
    double *r = buf + W * static_cast<std::ptrdiff_t>(c);
    for (int t = 0; t < W; ++t) r[t] += col[t * n + i];
  }
  for (int t = 0; t < W; ++t)
    for (int c = 0; c < k; ++c)
      centres[c + (l + t) * static_cast<std::ptrdiff_t>(k)] = buf[W * c + t];
}

}  // namespace

// Per-cluster coordinate sums, eight columns at a time while k allows (eight
// streams n apart still fit the ways of one cache set when n is a power of
// two; sixteen did not), then four. When p is not a multiple of four, the
// last block is the last four columns: the columns it shares with the block
// before get the same sums again.
OLVARA_TARGET void centre_sums_avx2(const double *data, int n, int p,
                                     double *centres, int k,
                                     const int *labels) {
  // Fewer than four columns (and more clusters than the buffer holds) are
  // left to the plain sums.
  if (k > kSumsMaxClusters || p < 4)
    return km_column_sums(data, n, p, centres, k, labels);
  alignas(32) double buf[4 * kSumsMaxClusters];
  const std::ptrdiff_t nn = n;
  int l = 0;
  if (2 * k <= kSumsMaxClusters)
    for (; l + 8 <= p; l += 8)
      column_block_sums<2>(data, nn, l, centres, k, labels, buf);
  for (; l < p; l += 4)
    column_block_sums<1>(data, nn, l + 4 <= p ? l : p - 4, centres, k, labels,
                         buf);
}

OLVARA_TARGET bool assign_avx2(const KmeansInput &in, int *labels) {
#if !defined(OLVARA_NO_FILTER)
  if (filter_applies_avx2(in)) {
    const int changed = assign_filtered_avx2(in, labels);
    if (changed >= 0) return changed == 1;
  }
#endif
  return km_assign(in, labels, nullptr);
}

OLVARA_TARGET bool assign_and_sum_avx2(const KmeansInput &in, int *labels,
                                       double *centres) {
  return km_assign(in, labels, centres);
}

}  // namespace olvara

#endif

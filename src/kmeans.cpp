// Batch k-means over the rows of a column-major matrix: the passes of
// ckmeans_c. Each pass is the assignment, then (if a label changed) one
// centre update - the sums, one count of the sizes, one division - and after
// the last pass the within-cluster sums. The vector steps come from the copy
// for this CPU (kmeans_steps.h), chosen once per call.
#include "strict_fp.h"

#include <cmath>
#include <cstddef>

#include "kernels.h"
#include "kmeans_steps.h"

namespace olvara {
namespace {

using std::ptrdiff_t;

// Stack use of a call, kept under 32 KiB so that the routine is safe on
// small thread stacks: this driver's frame holds the centre roots (4 KiB);
// below it lies either the assignment (kmeans_assign.h: the gathered sums
// for short rows, 8 KiB, the code-1 reciprocal roots, 4 KiB, and one of the
// point-tile loops: the copy buffer, 8 KiB, with for long rows the tiles'
// accumulators between column blocks, 8 KiB, or for more than 512 centres
// under codes 1 and 4 a block's roots and a chunk's best distances and
// labels, 6 KiB), or the code-2 filter (kmeans_filter_avx2.cpp: a tile's
// centred points, 16 KiB, the centres' mean and the points' kept centres,
// 4 KiB), or the AVX2 centre sums with their rows (16 KiB), or the within
// sums with their terms (8 KiB). Measured with gcc's -fstack-usage and
// -fcallgraph-info over the whole call tree: at most 26.8 KiB at -O2 and
// -O3, 28 KiB at -O0; the filter's frames alone are 21.7 KiB at -O2 and
// 24.4 KiB at -O0, under 30 KiB with the driver's.

// sqrt of the sum of squares of every centre, summed in coordinate order:
// the root that pearson forms for the centre in every one of its distances.
void centre_roots(const double *centres, int k, int p, double *root) {
  centre_roots_of(centres, k, k, p, root);
}

// Sizes from the labels, then every centre (holding its cluster's sums)
// divided by its size: the mean, or 0/0 = NaN for an empty cluster.
void sums_to_means(int n, int p, double *centres, int k, const int *labels,
                   int *sizes) {
  const unsigned uk = cluster_bound(k);
  for (int c = 0; c < k; ++c) sizes[c] = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned c = static_cast<unsigned>(labels[i] - 1);
    if (c < uk) ++sizes[c];
  }
  for (int l = 0; l < p; ++l)
    for (int c = 0; c < k; ++c)
      centres[c + static_cast<ptrdiff_t>(l) * k] /= static_cast<double>(sizes[c]);
}

// Squared Euclidean spread of every cluster about its centre, whatever the
// metric; unassigned points add nothing. Each cluster's sum takes its
// points in increasing order, each point's terms in coordinate order. The
// terms of a group of points are formed column by column, reading the data
// contiguously (rows n apart can all fall in one cache set), and then added
// point by point; the longer the rows, the fewer points in a group. Not
// inlined, so that its term buffer never shares the driver's frame with the
// assignment's buffers.
__attribute__((noinline)) void within_sums(const double *data, int n, int p,
                                           const double *centres, int k,
                                           const int *labels, double *within_ss) {
  constexpr int kMaxPoints = 8, kTermDoubles = 1024;
  const unsigned uk = cluster_bound(k);
  for (int c = 0; c < k; ++c) within_ss[c] = 0.0;
  int group = p >= 1 ? kTermDoubles / p : kMaxPoints;
  if (group > kMaxPoints) group = kMaxPoints;
  int i = 0;
  if (group >= 2) {
    double term[kTermDoubles];
    for (; i + group <= n; i += group) {
      int lab[kMaxPoints];
      for (int j = 0; j < group; ++j) {
        const unsigned c = static_cast<unsigned>(labels[i + j] - 1);
        lab[j] = c < uk ? static_cast<int>(c) : -1;
      }
      for (int l = 0; l < p; ++l) {
        const double *x = data + i + static_cast<ptrdiff_t>(l) * n;
        const double *y = centres + static_cast<ptrdiff_t>(l) * k;
#if defined(__GNUC__)
        // Two groups on, where that is still inside the data.
        __builtin_prefetch(x + (i + 3 * group <= n ? 2 * group : 0));
#endif
        for (int j = 0; j < group; ++j) {
          if (lab[j] < 0) continue;
          const double d = x[j] - y[lab[j]];
          term[l * group + j] = d * d;
        }
      }
      for (int j = 0; j < group; ++j) {
        if (lab[j] < 0) continue;
        double s = within_ss[lab[j]];
        for (int l = 0; l < p; ++l) s += term[l * group + j];
        within_ss[lab[j]] = s;
      }
    }
  }
  for (; i < n; ++i) {
    const unsigned c = static_cast<unsigned>(labels[i] - 1);
    if (c >= uk) continue;
    for (int l = 0; l < p; ++l) {
      const double d = data[i + static_cast<ptrdiff_t>(l) * n] -
                       centres[c + static_cast<ptrdiff_t>(l) * k];
      within_ss[c] += d * d;
    }
  }
}

// One assignment; with `sums_to`, the centres' sums formed on the way and
// left there (the centres) when a label changed.
bool assign(bool avx2, const KmeansInput &in, int *labels, double *sums_to) {
#if OLVARA_AVX2_COPY
  if (avx2)
    return sums_to != nullptr ? assign_and_sum_avx2(in, labels, sums_to)
                              : assign_avx2(in, labels);
#else
  (void)avx2;
#endif
  return sums_to != nullptr ? assign_and_sum_baseline(in, labels, sums_to)
                            : assign_baseline(in, labels);
}

void centre_sums(bool avx2, const double *data, int n, int p, double *centres,
                 int k, const int *labels) {
#if OLVARA_AVX2_COPY
  if (avx2) return centre_sums_avx2(data, n, p, centres, k, labels);
#else
  (void)avx2;
#endif
  centre_sums_baseline(data, n, p, centres, k, labels);
}

}  // namespace

int kmeans_passes(const double *data, int n_points, int n_dims,
                  double *centres, int n_clusters, int *labels, int max_iter,
                  int *sizes, double *within_ss, int metric) {
  const int n = n_points, p = n_dims < 0 ? 0 : n_dims, k = n_clusters;
  int passes = 1;
  if (max_iter >= 1 && n >= 1) {
    const bool avx2 = use_avx2();
    const bool gather = sums_can_be_gathered(p, k);
    double roots[kRootCentres];
    KmeansInput in{data, centres, nullptr, n, p, k, metric};
    in.scratch = within_ss;
    if ((metric == OLVARA_PEARSON || metric == OLVARA_ABSPEARSON) &&
        k <= kRootCentres)
      in.centre_root = roots;
    for (int pass = 1;; ++pass) {
      if (in.centre_root != nullptr) centre_roots(centres, k, p, roots);
      if (!assign(avx2, in, labels, gather ? centres : nullptr)) {
        passes = pass;
        break;
      }
      // The centre update: the sums (left by the assignment for short
      // rows, else summed by columns), one count of the sizes, one division.
      if (!gather) centre_sums(avx2, data, n, p, centres, k, labels);
      sums_to_means(n, p, centres, k, labels, sizes);
      if (pass == max_iter) {
        passes = max_iter + 1;
        break;
      }
    }
  }
  within_sums(data, n, p, centres, k, labels, within_ss);
  return passes;
}

}  // namespace olvara

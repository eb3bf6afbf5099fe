// Batch k-means over the rows of a column-major matrix.
#include "strict_fp.h"

#include <cmath>
#include <cstddef>

#include "kernels.h"
#include "kmeans_paths.h"

namespace olvara {
namespace {

using std::ptrdiff_t;

// sqrt of the sum of squares of every centre, summed in coordinate order:
// the root that pearson forms for the centre in every one of its distances.
void centre_roots(const double *centres, int k, int p, double *root) {
  for (int c = 0; c < k; ++c) {
    double s = 0.0;
    for (int l = 0; l < p; ++l) {
      const double y = centres[c + static_cast<ptrdiff_t>(l) * k];
      s += y * y;
    }
    root[c] = std::sqrt(s);
  }
}

// Nearest centre of every point, by strict less-than from start_best in
// increasing centre order: ties go to the lowest number and NaN never wins.
// Returns whether any label changed. `scratch` (k doubles) holds the
// centre roots under codes 1 and 4. When the kernels could gather the new
// sums on the way, the centre update is done too: *updated says so.
bool assign_points(const double *data, int n, int p, double *centres, int k,
                   int *labels, int metric, double start_best,
                   double *scratch, int *sizes, bool *updated) {
  const bool pearson_like = metric == 1 || metric == 4;
  if (pearson_like) centre_roots(centres, k, p, scratch);
#if OLVARA_HAVE_AVX2_PATH
  if (__builtin_cpu_supports("avx2"))
    return assign_avx2(data, n, p, centres, k, scratch, labels, metric,
                       start_best, sizes, updated);
#endif
  return assign_generic(data, n, p, centres, k, scratch, labels, metric,
                        start_best, sizes, updated);
}

// Sets centres to the per-cluster coordinate sums, each in increasing
// point order. The sums run down four columns at a time: sequential reads,
// four independent chains.
void centre_sums(const double *data, int n, int p, double *centres, int k,
                 const int *labels) {
  const unsigned uk = cluster_bound(k);
  for (int l = 0; l < p; ++l)
    for (int c = 0; c < k; ++c) centres[c + static_cast<ptrdiff_t>(l) * k] = 0.0;
  int l = 0;
  for (; l + 4 <= p; l += 4) {
    const double *d0 = data + static_cast<ptrdiff_t>(l) * n;
    const double *d1 = d0 + n, *d2 = d1 + n, *d3 = d2 + n;
    double *c0 = centres + static_cast<ptrdiff_t>(l) * k;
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
    const double *d0 = data + static_cast<ptrdiff_t>(l) * n;
    double *c0 = centres + static_cast<ptrdiff_t>(l) * k;
    for (int i = 0; i < n; ++i) {
      const unsigned c = static_cast<unsigned>(labels[i] - 1);
      if (c < uk) c0[c] += d0[i];
    }
  }
}

// Every centre becomes the mean of its points, summed in point order; an
// empty cluster gets 0/0 = NaN in every coordinate.
void update_centres(const double *data, int n, int p, double *centres, int k,
                    const int *labels, int *sizes) {
  const unsigned uk = cluster_bound(k);
  for (int c = 0; c < k; ++c) sizes[c] = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned c = static_cast<unsigned>(labels[i] - 1);
    if (c < uk) ++sizes[c];
  }
  bool done = false;
#if OLVARA_HAVE_AVX2_PATH
  if (__builtin_cpu_supports("avx2"))
    done = centre_sums_avx2(data, n, p, centres, k, labels);
#endif
  if (!done) centre_sums(data, n, p, centres, k, labels);
  for (int l = 0; l < p; ++l)
    for (int c = 0; c < k; ++c)
      centres[c + static_cast<ptrdiff_t>(l) * k] /= static_cast<double>(sizes[c]);
}

// Squared Euclidean spread of every cluster about its centre, whatever the
// metric; unassigned points add nothing. Each cluster's sum takes its
// points in increasing order, each point's terms in coordinate order. The
// terms of eight points at a time are formed column by column, reading
// the data contiguously (rows n apart can all fall in one cache set), and
// then added point by point.
void within_sums(const double *data, int n, int p, const double *centres,
                 int k, const int *labels, double *within_ss) {
  constexpr int kPoints = 8, kMaxDims = 512;
  const unsigned uk = cluster_bound(k);
  for (int c = 0; c < k; ++c) within_ss[c] = 0.0;
  int i = 0;
  if (p <= kMaxDims) {
    double term[kPoints * kMaxDims];
    for (; i + kPoints <= n; i += kPoints) {
      int lab[kPoints];
      for (int j = 0; j < kPoints; ++j) {
        const unsigned c = static_cast<unsigned>(labels[i + j] - 1);
        lab[j] = c < uk ? static_cast<int>(c) : -1;
      }
      for (int l = 0; l < p; ++l) {
        const double *x = data + i + static_cast<ptrdiff_t>(l) * n;
        const double *y = centres + static_cast<ptrdiff_t>(l) * k;
#if defined(__GNUC__)
        // Two blocks on, where that is still inside the data.
        __builtin_prefetch(x + (i + 3 * kPoints <= n ? 2 * kPoints : 0));
#endif
        for (int j = 0; j < kPoints; ++j) {
          if (lab[j] < 0) continue;
          const double d = x[j] - y[lab[j]];
          term[l * kPoints + j] = d * d;
        }
      }
      for (int j = 0; j < kPoints; ++j) {
        if (lab[j] < 0) continue;
        double s = within_ss[lab[j]];
        for (int l = 0; l < p; ++l) s += term[l * kPoints + j];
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

}  // namespace

int kmeans_passes(const double *data, int n_points, int n_dims,
                  double *centres, int n_clusters, int *labels, int max_iter,
                  int *sizes, double *within_ss, int metric,
                  double start_best) {
  int passes = 1;
  if (max_iter >= 1 && n_points >= 1) {
    for (int pass = 1;; ++pass) {
      // within_ss is free until the end: it lends its k doubles.
      bool updated = false;
      if (!assign_points(data, n_points, n_dims, centres, n_clusters, labels,
                         metric, start_best, within_ss, sizes, &updated)) {
        passes = pass;
        break;
      }
      if (!updated)
        update_centres(data, n_points, n_dims, centres, n_clusters, labels,
                       sizes);
      if (pass == max_iter) {
        passes = max_iter + 1;
        break;
      }
    }
  }
  within_sums(data, n_points, n_dims, centres, n_clusters, labels, within_ss);
  return passes;
}

}  // namespace olvara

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
// centre roots under codes 1 and 4.
bool assign_points(const double *data, int n, int p, const double *centres,
                   int k, int *labels, int metric, double start_best,
                   double *scratch) {
  const bool pearson_like = metric == 1 || metric == 4;
  if (pearson_like) centre_roots(centres, k, p, scratch);
#if OLVARA_HAVE_AVX2_PATH
  if (__builtin_cpu_supports("avx2"))
    return assign_avx2(data, n, p, centres, k, scratch, labels, metric,
                       start_best);
#endif
  return assign_generic(data, n, p, centres, k, scratch, labels, metric,
                        start_best);
}

// Every centre becomes the mean of its points, summed in point order; an
// empty cluster gets 0/0 = NaN in every coordinate.
void update_centres(const double *data, int n, int p, double *centres, int k,
                    const int *labels, int *sizes) {
  for (int c = 0; c < k; ++c) sizes[c] = 0;
  for (int l = 0; l < p; ++l)
    for (int c = 0; c < k; ++c) centres[c + static_cast<ptrdiff_t>(l) * k] = 0.0;
  for (int i = 0; i < n; ++i) {
    const int c = labels[i] - 1;
    if (c < 0 || c >= k) continue;
    ++sizes[c];
    for (int l = 0; l < p; ++l)
      centres[c + static_cast<ptrdiff_t>(l) * k] +=
          data[i + static_cast<ptrdiff_t>(l) * n];
  }
  for (int l = 0; l < p; ++l)
    for (int c = 0; c < k; ++c)
      centres[c + static_cast<ptrdiff_t>(l) * k] /= static_cast<double>(sizes[c]);
}

// Squared Euclidean spread of every cluster about its centre, whatever the
// metric; unassigned points add nothing.
void within_sums(const double *data, int n, int p, const double *centres,
                 int k, const int *labels, double *within_ss) {
  for (int c = 0; c < k; ++c) within_ss[c] = 0.0;
  for (int i = 0; i < n; ++i) {
    const int c = labels[i] - 1;
    if (c < 0 || c >= k) continue;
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
      if (!assign_points(data, n_points, n_dims, centres, n_clusters, labels,
                         metric, start_best, within_ss)) {
        passes = pass;
        break;
      }
      update_centres(data, n_points, n_dims, centres, n_clusters, labels, sizes);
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

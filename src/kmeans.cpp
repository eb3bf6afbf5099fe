// Batch k-means over the rows of a column-major matrix.
#include "strict_fp.h"

#include <cstddef>

#include "distance_kernels.h"
#include "kernels.h"

namespace olvara {
namespace {

using std::ptrdiff_t;

// Distance from point i to centre c (0-based) under a known metric code.
double point_centre_distance(const double *data, int n, int p,
                             const double *centres, int k, int i, int c,
                             int metric) {
  switch (metric) {
    case 1:
      return pearson_strided(data, centres, p, i, c, n, k);
    case 2:
      return euclidean_strided(data, centres, p, i, c, n, k);
    case 3:
      return manhattan_strided(data, centres, p, i, c, n, k);
    default:
      return whole_abs(pearson_strided(data, centres, p, i, c, n, k));
  }
}

// Nearest centre of every point, by strict less-than from start_best in
// increasing centre order: ties go to the lowest number and NaN never wins.
// Returns whether any label changed.
bool assign_points(const double *data, int n, int p, const double *centres,
                   int k, int *labels, int metric, double start_best) {
  bool changed = false;
  for (int i = 0; i < n; ++i) {
    double best = start_best;
    int label = kUnassigned;
    for (int c = 0; c < k; ++c) {
      const double d = point_centre_distance(data, n, p, centres, k, i, c, metric);
      if (d < best) {
        best = d;
        label = c + 1;
      }
    }
    if (labels[i] != label) {
      labels[i] = label;
      changed = true;
    }
  }
  return changed;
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
      if (!assign_points(data, n_points, n_dims, centres, n_clusters, labels,
                         metric, start_best)) {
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

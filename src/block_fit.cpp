// Alternating maximum-likelihood fit of the rank-one block model
//   mean of block (k, l) = offsets[k] + slopes[k] * scores[l],
// with one residual variance per row. Matrices are column-major, n_rows
// by n_groups; every sum runs in index order from +0.0.
#include "strict_fp.h"

#include <cmath>
#include <cstddef>

#include "kernels.h"

namespace olvara {
namespace {

using std::ptrdiff_t;

constexpr int kMaxIterations = 100;
constexpr double kRelativeTolerance = 1e-16;
// Stored in place of a residual variance that comes out exactly zero.
constexpr double kVarianceFloor = 2.2250738585072014e-308;

// Copies one vector into the buffer, raising `largest` to any value that
// compares greater (so NaN and negative values never count).
double *save(double *dst, const double *src, int len, double &largest) {
  for (int i = 0; i < len; ++i) {
    dst[i] = src[i];
    if (src[i] > largest) largest = src[i];
  }
  return dst + len;
}

// Saves scores, slopes, offsets and variances, in that order, and returns
// the largest value among them and 0.0.
double save_all(double *prev, const double *a, const double *b,
                const double *c, const double *s, int rows, int groups) {
  double largest = 0.0;
  prev = save(prev, a, groups, largest);
  prev = save(prev, b, rows, largest);
  prev = save(prev, c, rows, largest);
  save(prev, s, rows, largest);
  return largest;
}

// Adds the squared changes of one vector to `delta`, in index order.
const double *add_change(const double *prev, const double *now, int len,
                         double &delta) {
  for (int i = 0; i < len; ++i) {
    const double d = prev[i] - now[i];
    delta += d * d;
  }
  return prev + len;
}

}  // namespace

void block_fit(const double *M, double *a, double *b, double *c, double *s,
               const double *V, int rows, int groups, int n_total,
               const int *group_sizes, double *prev) {
  const double N = static_cast<double>(n_total);
  const double L = static_cast<double>(groups);
  auto at = [rows](int k, int l) {
    return k + static_cast<ptrdiff_t>(l) * rows;
  };

  double largest = save_all(prev, a, b, c, s, rows, groups);
  for (int t = 1;; ++t) {
    // Offsets, from the slopes and scores of the previous iteration.
    for (int k = 0; k < rows; ++k) {
      double sum = 0.0;
      for (int l = 0; l < groups; ++l)
        sum += (M[at(k, l)] - b[k] * a[l]) * static_cast<double>(group_sizes[l]);
      c[k] = sum / N;
    }

    // The model is unchanged by flipping the signs of slopes and scores
    // together; keep the slopes' sum non-negative.
    if (rows > 0) {
      double sum = 0.0;
      for (int k = 0; k < rows; ++k) sum += b[k];
      if (sum < 0.0)
        for (int k = 0; k < rows; ++k) b[k] = -b[k];
    }

    double slope_weight = 0.0;
    for (int k = 0; k < rows; ++k) slope_weight += (b[k] * b[k]) / s[k];

    double score_weight = 0.0;
    if (groups > 0) {
      for (int l = 0; l < groups; ++l) {
        double sum = 0.0;
        for (int k = 0; k < rows; ++k) sum += ((M[at(k, l)] - c[k]) * b[k]) / s[k];
        a[l] = sum / slope_weight;
      }
      // Centre to mean 0 and scale to a sum of squares of `groups`.
      double total = 0.0;
      for (int l = 0; l < groups; ++l) total += a[l];
      const double mean = total / L;
      for (int l = 0; l < groups; ++l) a[l] -= mean;
      double squares = 0.0;
      for (int l = 0; l < groups; ++l) squares += a[l] * a[l];
      const double scale = std::sqrt(L / squares);
      for (int l = 0; l < groups; ++l) a[l] *= scale;
      for (int l = 0; l < groups; ++l)
        score_weight += (static_cast<double>(group_sizes[l]) * a[l]) * a[l];
    }

    for (int k = 0; k < rows; ++k) {
      double sum = 0.0;
      for (int l = 0; l < groups; ++l)
        sum += ((M[at(k, l)] - c[k]) * a[l]) * static_cast<double>(group_sizes[l]);
      b[k] = sum / score_weight;
    }

    for (int k = 0; k < rows; ++k) {
      double sum = 0.0;
      for (int l = 0; l < groups; ++l) {
        const double r = (M[at(k, l)] - c[k]) - a[l] * b[k];
        sum += (r * r + V[at(k, l)]) * static_cast<double>(group_sizes[l]);
      }
      const double v = sum / N;
      s[k] = (v == 0.0) ? kVarianceFloor : v;
    }

    // The change is compared with the slopes as they were before the sign
    // normalisation, which the buffer still holds.
    double delta = 0.0;
    const double *p = prev;
    p = add_change(p, a, groups, delta);
    p = add_change(p, b, rows, delta);
    p = add_change(p, c, rows, delta);
    add_change(p, s, rows, delta);

    const double threshold = largest * kRelativeTolerance;
    largest = save_all(prev, a, b, c, s, rows, groups);
    if (!(delta > threshold && t < kMaxIterations)) break;
  }
}

}  // namespace olvara

// Alternating maximum-likelihood fit of the rank-one block model
//   mean of block (k, l) = offsets[k] + slopes[k] * scores[l],
// with one residual variance per row. Matrices are column-major, n_rows
// by n_groups; every sum runs in index order from +0.0.
//
// Speed comes from the layout: rows k .. k + 15 of one group are adjacent,
// so the row sums of 16 rows advance together, one independent accumulator
// per row, each still adding its groups in order. An iteration makes two
// passes over the block means, row block by row block:
//   pass 1: the offsets of the block's rows, then their terms of every
//           group's score sum (each group's own accumulator, rows in order);
//   pass 2: once the scores are final, the slopes of the block's rows and
//           then their variances, while the rows are still in cache.
// The small sums that need whole vectors in a fixed order (the sign of the
// slopes, the slope weight, the change) ride along as single chains.
#include "strict_fp.h"

#include <cmath>
#include <cstddef>

#include "block_fit_passes.h"
#include "kernel_table.h"
#include "kernels.h"

namespace olvara {
namespace {

constexpr int kMaxIterations = 100;
constexpr double kRelativeTolerance = 1e-16;

// Largest of 0.0 and the values that compare greater: a NaN never counts.
inline double raise_to(double largest, double x) {
  return x > largest ? x : largest;
}

// Saves scores, slopes, offsets and variances, in that order, and returns
// the largest value among them and 0.0.
double save_all(double *prev, const double *a, const double *b,
                const double *c, const double *s, int rows, int groups) {
  double largest = 0.0;
  for (int l = 0; l < groups; ++l) largest = raise_to(largest, prev[l] = a[l]);
  prev += groups;
  for (int k = 0; k < rows; ++k) largest = raise_to(largest, prev[k] = b[k]);
  prev += rows;
  for (int k = 0; k < rows; ++k) largest = raise_to(largest, prev[k] = c[k]);
  prev += rows;
  for (int k = 0; k < rows; ++k) largest = raise_to(largest, prev[k] = s[k]);
  return largest;
}

// Adds the squared changes of one vector to `delta` in index order and
// saves the new values over the old ones.
void change_and_save(double *prev, const double *now, int len, double &delta,
                     double &largest) {
  for (int i = 0; i < len; ++i) {
    const double d = prev[i] - now[i];
    delta += d * d;
    largest = raise_to(largest, prev[i] = now[i]);
  }
}

// Saves the new values over the old ones and tells whether any squared
// change (p - x) * (p - x) is NaN, that is, whether some p - x is NaN.
bool find_nan_and_save(double *prev, const double *now, int len, double &largest) {
  bool nan = false;
  for (int i = 0; i < len; ++i) {
    const double d = prev[i] - now[i];
    nan |= (d != d);
    largest = raise_to(largest, prev[i] = now[i]);
  }
  return nan;
}

}  // namespace

void block_fit(const double *M, double *a, double *b, double *c, double *s,
               const double *V, int rows, int groups, int n_total,
               const int *group_sizes, double *prev) {
  BlockFitData in;
  in.M = M;
  in.V = V;
  in.w = group_sizes;
  in.rows = rows;
  in.groups = groups;
  in.N = static_cast<double>(n_total);
  const double L = static_cast<double>(groups);

  BlockFitState st;
  st.a = a;
  st.b = b;
  st.c = c;
  st.s = s;
  st.prev = prev;

  double *prev_b = prev + groups;
  double *prev_c = prev_b + rows;
  double *prev_s = prev_c + rows;

  // The copy of the passes for this CPU, chosen once per call.
  const BlockFitKernels &passes = *kernels_for_this_cpu().block_fit;

  double largest = save_all(prev, a, b, c, s, rows, groups);
  // The first iteration's sign test; later ones come out of pass 2.
  st.slope_sum = 0.0;
  for (int k = 0; k < rows; ++k) st.slope_sum += b[k];

  for (int t = 1;; ++t) {
    // The model is unchanged by flipping the signs of slopes and scores
    // together; the slopes' sum is kept non-negative. The offsets use the
    // slopes as they came, and the slopes are overwritten in pass 2, so the
    // flip lives only in the factor that pass 1 applies to them.
    st.flip = rows > 0 && st.slope_sum < 0.0;
    st.slope_weight = 0.0;
    for (int l = 0; l < groups; ++l) a[l] = 0.0;
    if (rows > 0) passes.offsets_scores(in, st);

    double score_weight = 0.0;
    double delta = 0.0;
    double next_largest = 0.0;
    if (groups > 0) {
      for (int l = 0; l < groups; ++l) a[l] /= st.slope_weight;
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
      // The old scores were read by pass 1 from the buffer; now the change
      // starts with the scores.
      change_and_save(prev, a, groups, delta, next_largest);
    }

    const double threshold = largest * kRelativeTolerance;
    bool above;
    if (rows > 0) {
      st.score_weight = score_weight;
      st.delta = delta;
      st.largest = next_largest;
      passes.slopes_variances(in, st);
      delta = st.delta;
      next_largest = st.largest;
      if (delta > threshold) {
        // The change goes on with the offsets and then the variances, but
        // whether it ends above the threshold is already settled: every term
        // is a square, so no addition can take the running sum below where
        // it is (rounding is monotone), unless a term is NaN, which makes
        // the sum NaN. Looking for a NaN term needs no chain of dependent
        // additions; the sum itself is never needed.
        const bool nan = find_nan_and_save(prev_c, c, rows, next_largest) |
                         find_nan_and_save(prev_s, s, rows, next_largest);
        above = !nan;
      } else {
        change_and_save(prev_c, c, rows, delta, next_largest);
        change_and_save(prev_s, s, rows, delta, next_largest);
        above = delta > threshold;
      }
    } else {
      above = delta > threshold;
    }

    largest = next_largest;
    if (!(above && t < kMaxIterations)) break;
  }
}

}  // namespace olvara

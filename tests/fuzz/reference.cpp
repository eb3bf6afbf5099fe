// Scalar reference loops, the line-for-line twin of
// tests/testthat/helper-reference.R (the R references of the test suite):
// the same steps in the same order, so a change to one belongs in the
// other. Built with -ffp-contract=off: every product and sum is rounded on
// its own, as in the library.
#include "reference.h"

#include <cmath>
#include <cstddef>

namespace ref {
namespace {

// Both operands are widened before multiplying, so a large t * stride cannot overflow int. With a
// row index as offset and the row count as stride it walks one row of a column-major matrix:
// offset 3, stride 10 reads 3, 13, 23.
double element(const double *v, int offset, int t, int stride) {
  return v[static_cast<std::ptrdiff_t>(offset) + static_cast<std::ptrdiff_t>(t) * stride];
}

double distance(int metric, const double *x, const double *y, int n, int xo, int yo,
                int xs, int ys) {
  switch (metric) {
    case 1: return pearson(x, y, n, xo, yo, xs, ys);
    case 2: return euclidean(x, y, n, xo, yo, xs, ys);
    case 3: return manhattan(x, y, n, xo, yo, xs, ys);
    // Any code other than 1 to 3 lands here; no error is raised.
    default: return absolutepearson(x, y, n, xo, yo, xs, ys);
  }
}

// Copies v into keep and raises `largest` to every value that compares
// greater than it.
void remember(const double *v, int len, double *keep, double &largest) {
  for (int i = 0; i < len; ++i) {
    keep[i] = v[i];
    // The comparison is signed and false for NaN, so negative values and NaN never raise
    // `largest`.
    if (v[i] > largest) largest = v[i];
  }
}

void add_squared_change(const double *before, const double *now, int len, double &sum) {
  for (int i = 0; i < len; ++i) sum = sum + (before[i] - now[i]) * (before[i] - now[i]);
}

}  // namespace

// No means are subtracted. A vector of zeros, or n < 1, gives 0/0 and so NaN. The two roots are
// multiplied, since the root of xx * yy could round differently or overflow.
double pearson(const double *x, const double *y, int n, int xo, int yo, int xs, int ys) {
  double xy = 0.0, xx = 0.0, yy = 0.0;
  for (int t = 0; t < n; ++t) {
    const double a = element(x, xo, t, xs), b = element(y, yo, t, ys);
    xy = xy + a * b;
    xx = xx + a * a;
    yy = yy + b * b;
  }
  return 1.0 - xy / (std::sqrt(xx) * std::sqrt(yy));
}

// The sum of squares is returned without a root.
double euclidean(const double *x, const double *y, int n, int xo, int yo, int xs, int ys) {
  double sum = 0.0;
  for (int t = 0; t < n; ++t) {
    const double d = element(x, xo, t, xs) - element(y, yo, t, ys);
    sum = sum + d * d;
  }
  return sum;
}

// Each difference is cut toward zero before it is added: 1.75 adds 1, and -0.9 adds 0.
double manhattan(const double *x, const double *y, int n, int xo, int yo, int xs, int ys) {
  double sum = 0.0;
  for (int t = 0; t < n; ++t)
    sum = sum + std::fabs(std::trunc(element(x, xo, t, xs) - element(y, yo, t, ys)));
  return sum;
}

double absolutepearson(const double *x, const double *y, int n, int xo, int yo, int xs,
                       int ys) {
  // Truncation leaves whole numbers: a distance of 0.3 becomes 0 and 1.4 becomes 1, so ties are
  // common. NaN passes through.
  return std::fabs(std::trunc(pearson(x, y, n, xo, yo, xs, ys)));
}

int ckmeans(const double *data, int n, int p, double *centres, int k, int *labels,
            int max_iter, int *sizes, double *within_ss, int metric) {
  auto at_data = [n](int i, int l) { return i + static_cast<std::ptrdiff_t>(l) * n; };
  auto at_centre = [k](int c, int l) { return c + static_cast<std::ptrdiff_t>(l) * k; };

  // Starting from -1 makes pass 1 count as a change once any point gets a centre. If none does,
  // the function returns 1 with centres and sizes untouched.
  for (int i = 0; i < n; ++i) labels[i] = -1;
  int passes = 1;
  if (max_iter >= 1 && n >= 1) {
    for (int pass = 1;; ++pass) {
      bool changed = false;
      for (int i = 0; i < n; ++i) {
        double best = HUGE_VAL;
        int label = -1;
        for (int c = 0; c < k; ++c) {
          const double d = distance(metric, data, centres, p, i, c, n, k);
          // Strict comparison gives ties to the lowest centre: distances 2, 1, 1 yield label 2.
          // NaN and infinite distances never win, so a point with only those keeps -1.
          if (d < best) {
            best = d;
            label = c + 1;
          }
        }
        if (labels[i] != label) changed = true;
        labels[i] = label;
      }
      // Leaving before the update is sound because unchanged labels would only rebuild the same
      // centres.
      if (!changed) {
        passes = pass;
        break;
      }
      for (int c = 0; c < k; ++c) sizes[c] = 0;
      for (int c = 0; c < k; ++c)
        for (int l = 0; l < p; ++l) centres[at_centre(c, l)] = 0.0;
      for (int i = 0; i < n; ++i) {
        if (labels[i] < 1) continue;
        const int c = labels[i] - 1;
        sizes[c] = sizes[c] + 1;
        for (int l = 0; l < p; ++l)
          centres[at_centre(c, l)] = centres[at_centre(c, l)] + data[at_data(i, l)];
      }
      // A centre without points becomes 0/0, NaN in every column, so with p >= 1 it wins no point
      // in later passes.
      for (int c = 0; c < k; ++c)
        for (int l = 0; l < p; ++l)
          centres[at_centre(c, l)] = centres[at_centre(c, l)] / static_cast<double>(sizes[c]);
      // The centres have moved but labels are not reassigned; max_iter 3 returns 4.
      if (pass == max_iter) {
        passes = max_iter + 1;
        break;
      }
    }
  }
  // Squared differences are used whatever the metric, against the final centres. Unassigned points
  // add nothing.
  for (int c = 0; c < k; ++c) within_ss[c] = 0.0;
  for (int i = 0; i < n; ++i) {
    if (labels[i] < 1) continue;
    const int c = labels[i] - 1;
    for (int l = 0; l < p; ++l) {
      const double d = data[at_data(i, l)] - centres[at_centre(c, l)];
      within_ss[c] = within_ss[c] + d * d;
    }
  }
  return passes;
}

// Each round updates c, a, b and s in that order, each step using the values just computed.
// Returns the number of rounds, or 0 for negative counts.
int block_fit(const double *M, double *a, double *b, double *c, double *s,
              const double *V, int rows, int groups, int n_total, const int *w) {
  if (rows < 0 || groups < 0) return 0;
  auto at = [rows](int k, int l) { return k + static_cast<std::ptrdiff_t>(l) * rows; };
  const double N = static_cast<double>(n_total);
  const double L = static_cast<double>(groups);
  const double floor_value = 2.2250738585072014e-308;

  double *old_a = new double[groups + 1], *old_b = new double[rows + 1];
  double *old_c = new double[rows + 1], *old_s = new double[rows + 1];
  double largest = 0.0;
  remember(a, groups, old_a, largest);
  remember(b, rows, old_b, largest);
  remember(c, rows, old_c, largest);
  remember(s, rows, old_s, largest);

  int t = 0;
  for (;;) {
    t = t + 1;
    for (int k = 0; k < rows; ++k) {
      double sum = 0.0;
      for (int l = 0; l < groups; ++l)
        sum = sum + (M[at(k, l)] - b[k] * a[l]) * static_cast<double>(w[l]);
      c[k] = sum / N;
    }
    // Flipping b is compensated below, where a is recomputed from it and changes sign too.
    if (rows > 0) {
      double sum = 0.0;
      for (int k = 0; k < rows; ++k) sum = sum + b[k];
      if (sum < 0.0)
        for (int k = 0; k < rows; ++k) b[k] = -b[k];
    }
    double S = 0.0;
    for (int k = 0; k < rows; ++k) S = S + (b[k] * b[k]) / s[k];
    double T = 0.0;
    if (groups > 0) {
      for (int l = 0; l < groups; ++l) {
        double sum = 0.0;
        for (int k = 0; k < rows; ++k) sum = sum + ((M[at(k, l)] - c[k]) * b[k]) / s[k];
        a[l] = sum / S;
      }
      // Centres a on its unweighted mean, then scales its squares to sum to L: {0, 4} becomes {-2,
      // 2}, Q is 8, lambda 0.5, giving {-1, 1}. When Q is 0, as with a single group, a becomes
      // NaN.
      double total = 0.0;
      for (int l = 0; l < groups; ++l) total = total + a[l];
      const double mean = total / L;
      for (int l = 0; l < groups; ++l) a[l] = a[l] - mean;
      double Q = 0.0;
      for (int l = 0; l < groups; ++l) Q = Q + a[l] * a[l];
      const double lambda = std::sqrt(L / Q);
      for (int l = 0; l < groups; ++l) a[l] = a[l] * lambda;
      for (int l = 0; l < groups; ++l) T = T + (static_cast<double>(w[l]) * a[l]) * a[l];
    }
    for (int k = 0; k < rows; ++k) {
      double sum = 0.0;
      for (int l = 0; l < groups; ++l)
        sum = sum + ((M[at(k, l)] - c[k]) * a[l]) * static_cast<double>(w[l]);
      b[k] = sum / T;
    }
    for (int k = 0; k < rows; ++k) {
      double sum = 0.0;
      for (int l = 0; l < groups; ++l) {
        const double r = (M[at(k, l)] - c[k]) - a[l] * b[k];
        sum = sum + (r * r + V[at(k, l)]) * static_cast<double>(w[l]);
      }
      const double v = sum / N;
      // The smallest positive normal double replaces zero, because the next round divides by s[k].
      s[k] = v == 0.0 ? floor_value : v;
    }
    // Must precede the remember calls, which overwrite the old values. The threshold uses the
    // largest value from before this round.
    double change = 0.0;
    add_squared_change(old_a, a, groups, change);
    add_squared_change(old_b, b, rows, change);
    add_squared_change(old_c, c, rows, change);
    add_squared_change(old_s, s, rows, change);
    const double threshold = largest * 1e-16;
    double next_largest = 0.0;
    remember(a, groups, old_a, next_largest);
    remember(b, rows, old_b, next_largest);
    remember(c, rows, old_c, next_largest);
    remember(s, rows, old_s, next_largest);
    // A NaN change compares false and ends the fit; otherwise it stops after at most 100 rounds.
    if (change > threshold && t <= 99) {
      largest = next_largest;
      continue;
    }
    break;
  }
  delete[] old_a;
  delete[] old_b;
  delete[] old_c;
  delete[] old_s;
  return t;
}

}  // namespace ref

// The centre update of a k-means pass, from the centres' sums that the
// assignment or the centre sums left in them, and the within-cluster sums
// that close the passes. Scalar code, one copy for every instruction set.
#include "strict_fp.h"

#include <cstddef>

#include "kernel_limits.h"
#include "kernels.h"
#include "kmeans_steps.h"

namespace olvara {

using std::ptrdiff_t;

void centre_means(int n, int p, double *centres, int k, const int *labels,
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

// Each cluster's sum takes its points in increasing order, each point's
// terms in coordinate order. The terms of a group of points are formed
// column by column, reading the data contiguously (rows n apart can all
// fall in one cache set), and then added point by point; the longer the
// rows, the fewer points in a group. In a file of its own, so that its
// term buffer never shares the driver's frame with the assignment's
// buffers.
void within_sums(const double *data, int n, int p, const double *centres,
                 int k, const int *labels, double *within_ss) {
  const unsigned uk = cluster_bound(k);
  for (int c = 0; c < k; ++c) within_ss[c] = 0.0;
  int group = p >= 1 ? kWithinTermDoubles / p : kWithinPoints;
  if (group > kWithinPoints) group = kWithinPoints;
  int i = 0;
  if (group >= 2) {
    double term[kWithinTermDoubles];
    for (; i + group <= n; i += group) {
      int lab[kWithinPoints];
      for (int j = 0; j < group; ++j) {
        const unsigned c = static_cast<unsigned>(labels[i + j] - 1);
        lab[j] = c < uk ? static_cast<int>(c) : -1;
      }
      for (int l = 0; l < p; ++l) {
        const double *x = data + i + static_cast<ptrdiff_t>(l) * n;
        const double *y = centres + static_cast<ptrdiff_t>(l) * k;
#if defined(__GNUC__)
        __builtin_prefetch(x + two_groups_ahead(i, n, group));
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

}  // namespace olvara

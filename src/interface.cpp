// The two routines R calls through .C. They read their scalars once, check
// what must be checked before any work, and hand the arrays to the kernels.
#include "strict_fp.h"

#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <cstdlib>

#include "kernels.h"
#include "olvara.h"

void ckmeans_c(double *data, int *n_points, int *n_dims, double *centres,
               int *n_clusters, int *labels, int *max_iter, int *sizes,
               double *within_ss, int *metric) {
  const int n = *n_points, p = *n_dims, k = *n_clusters, iter = *max_iter,
            code = *metric;

  for (int i = 0; i < n; ++i) labels[i] = olvara::kUnassigned;

  // The code is first needed for point 0 and centre 1 of pass 1; a call
  // that never measures a distance never looks at it.
  if (iter >= 1 && n >= 1 && k >= 1 && !olvara::metric_known(code))
    Rf_error("Unkown distance measure provided to ckmeans.");

  *max_iter = olvara::kmeans_passes(data, n, p, centres, k, labels, iter,
                                    sizes, within_ss, code);
}

void XPN_MLE_C_C(double *block_means, double *scores, double *slopes,
                 double *offsets, double *variances, double *block_vars,
                 int *n_rows, int *n_groups, int *n_total, int *group_sizes) {
  const int rows = *n_rows, groups = *n_groups, total = *n_total;
  if (rows < 0 || groups < 0) return;

  const std::size_t len = olvara::block_fit_buffer_length(rows, groups);
  if (len >= SIZE_MAX / sizeof(double))
    Rf_error("XPN_MLE_C_C: cannot allocate a buffer of %.0f doubles",
             static_cast<double>(len));
  // One more than needed, so that an empty buffer is a valid allocation.
  double *prev = static_cast<double *>(std::malloc((len + 1) * sizeof(double)));
  if (prev == nullptr)
    Rf_error("XPN_MLE_C_C: cannot allocate a buffer of %.0f doubles",
             static_cast<double>(len));

  olvara::block_fit(block_means, scores, slopes, offsets, variances,
                    block_vars, rows, groups, total, group_sizes, prev);
  std::free(prev);
}

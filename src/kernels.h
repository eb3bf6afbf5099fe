// Kernels behind the exported routines. They work on the caller's arrays
// and know nothing of R; interface.cpp reads the .C scalars, calls them
// and is the only place that raises an R error.
#ifndef OLVARA_KERNELS_H
#define OLVARA_KERNELS_H

#include "strict_fp.h"

#include <cstddef>

#include "olvara.h"

#if defined(__GNUC__) && !defined(_WIN32)
#define OLVARA_HIDDEN __attribute__((visibility("hidden")))
#else
#define OLVARA_HIDDEN
#endif

namespace olvara OLVARA_HIDDEN {

// Label of a point that no centre could take (every distance NaN or +inf).
constexpr int kUnassigned = -1;

inline bool metric_known(int metric) {
  return metric >= OLVARA_PEARSON && metric <= OLVARA_ABSPEARSON;
}

// Number of clusters as an unsigned bound, so that one comparison
// `unsigned(label - 1) < bound` accepts exactly the labels 1 to k. A count
// below 1 gives 0: no label is valid (a plain cast of -1 would accept all).
inline unsigned cluster_bound(int n_clusters) {
  return n_clusters > 0 ? static_cast<unsigned>(n_clusters) : 0u;
}

// Batch k-means from the centres given: the passes, centre updates and
// within sums of ckmeans_c, by its rules (olvara.h), after the labels have
// been set to -1. `metric` must be known when a pass can run. Returns the
// pass count.
int kmeans_passes(const double *data, int n_points, int n_dims,
                  double *centres, int n_clusters, int *labels, int max_iter,
                  int *sizes, double *within_ss, int metric);

// Length of the previous-values buffer of block_fit, in doubles. Both
// counts are at least 0.
inline std::size_t block_fit_buffer_length(int n_rows, int n_groups) {
  return 3 * static_cast<std::size_t>(n_rows) +
         static_cast<std::size_t>(n_groups);
}

// The fit of XPN_MLE_C_C (olvara.h), in place, for counts of at least 0.
// `prev` holds block_fit_buffer_length(n_rows, n_groups) doubles.
void block_fit(const double *block_means, double *scores, double *slopes,
               double *offsets, double *variances, const double *block_vars,
               int n_rows, int n_groups, int n_total, const int *group_sizes,
               double *prev);

}  // namespace olvara

#endif

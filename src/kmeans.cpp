// Batch k-means over the rows of a column-major matrix: the passes of
// ckmeans_c. Each pass is the assignment, then (if a label changed) one
// centre update - the sums, one count of the sizes, one division - and after
// the last pass the within-cluster sums. The vector steps come from the
// table of the copy for this CPU (kernel_table.h), chosen once per call; the
// update and the within sums are in kmeans_update.cpp.
#include "strict_fp.h"

#include "kernel_limits.h"
#include "kernel_table.h"
#include "kernels.h"
#include "kmeans_steps.h"

namespace olvara {

// Stack use of a call, kept under 32 KiB so that the routine is safe on
// small thread stacks: this driver's frame holds the centre roots (4 KiB);
// below it lies either the assignment (kmeans_assign-inl.h: the gathered
// sums for short rows, 8 KiB, the code-1 reciprocal roots, 4 KiB, and one of
// the point-tile loops: the copy buffer, 8 KiB, with for long rows the
// tiles' accumulators between column blocks, 8 KiB, or for more than 512
// centres under codes 1 and 4 a block's roots and a chunk's best distances
// and labels, 6 KiB), or the code-2 filter (kmeans_filter_avx2.cpp: a tile's
// centred points, 16 KiB, the centres' mean and the points' kept centres,
// 4 KiB), or the AVX2 centre sums with their rows (16 KiB), or the within
// sums with their terms (8 KiB). Measured with gcc's -fstack-usage and
// -fcallgraph-info over the whole call tree: at most 26.8 KiB at -O2 and
// -O3, 28 KiB at -O0; the filter's frames alone are 21.7 KiB at -O2 and
// 24.4 KiB at -O0, under 30 KiB with the driver's.

int kmeans_passes(const double *data, int n_points, int n_dims,
                  double *centres, int n_clusters, int *labels, int max_iter,
                  int *sizes, double *within_ss, int metric) {
  const int n = n_points, p = n_dims < 0 ? 0 : n_dims, k = n_clusters;
  int passes = 1;
  // Without points or centres no label can change: the first pass ends the
  // run, and no distance (nor the metric) is needed.
  if (max_iter >= 1 && n >= 1 && k >= 1) {
    const KmeansKernels &steps = *kernels_for_this_cpu().kmeans;
    // Short rows gather the new centres' sums during the assignment.
    const bool gather = sums_can_be_gathered(p, k);
    const AssignStep assign =
        gather ? steps.assign_and_sum[metric - 1] : steps.assign[metric - 1];
    double roots[kCentreBlock];
    KmeansInput in{data, centres, nullptr, n, p, k};
    in.scratch = within_ss;
    if ((metric == OLVARA_PEARSON || metric == OLVARA_ABSPEARSON) &&
        k <= kCentreBlock)
      in.centre_root = roots;
    for (int pass = 1;; ++pass) {
      if (in.centre_root != nullptr) centre_roots_of(centres, k, k, p, roots);
      if (!assign(in, labels)) {
        passes = pass;
        break;
      }
      // The centre update: the sums (left by the assignment for short
      // rows, else summed by columns), one count of the sizes, one division.
      if (!gather) steps.centre_sums(data, n, p, centres, k, labels);
      centre_means(n, p, centres, k, labels, sizes);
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

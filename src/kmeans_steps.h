// What the steps of a k-means pass share across the instruction-set copies:
// the input of the assignment, the rule for gathering the centre sums on the
// way, the centre roots, and the update and within sums that exist in one
// copy (kmeans_update.cpp). The steps with vector code are reached through
// the copy's table (kernel_table.h). Every copy gives the same bits.
#ifndef OLVARA_KMEANS_STEPS_H
#define OLVARA_KMEANS_STEPS_H

#include "strict_fp.h"

#include <cmath>
#include <cstddef>

#include "isa.h"
#include "kernel_limits.h"
#include "kernels.h"

namespace olvara OLVARA_HIDDEN {

// What the assignment reads: the data (n x p) and the centres (k x p),
// column-major, and under codes 1 and 4 the root of every centre's sum of
// squares (the sqrt(Syy) of each of its distances), for up to kCentreBlock
// centres; null for more, when the assignment forms them a block of centres
// at a time. The assignment that gathers the sums writes them over
// `centres` once every distance is measured.
struct KmeansInput {
  const double *data;
  double *centres;
  const double *centre_root;
  int n, p, k;
  // k doubles the assignment may use for its own values (the within sums,
  // which are only formed after the passes), or null.
  double *scratch = nullptr;
};

// sqrt of the sum of squares of each of `count` centres, summed in
// coordinate order: the root that pearson forms for the centre in every one
// of its distances. The centres' coordinates lie `stride` apart.
inline void centre_roots_of(const double *centres, int stride, int count,
                            int p, double *root) {
  for (int c = 0; c < count; ++c) {
    double s = 0.0;
    for (int l = 0; l < p; ++l) {
      const double y = centres[c + static_cast<std::ptrdiff_t>(l) * stride];
      s += y * y;
    }
    root[c] = std::sqrt(s);
  }
}

// The new centres' sums can be gathered during the assignment, while each
// point tile is in cache, when the rows have at most kGatherDims coordinates
// and the k rows of sums (coordinates padded to a multiple of four) fit in
// kGatherDoubles.
inline int sums_row_length(int p) { return (p + 3) / 4 * 4; }
// (The product in 64 bits: k alone can be up to 2^31 - 1.)
inline bool sums_can_be_gathered(int p, int k) {
  return p >= 1 && p <= kGatherDims && k >= 1 &&
         static_cast<long long>(k) * sums_row_length(p) <= kGatherDoubles;
}

// How far on, in doubles, a group of `width` points from row `first`
// prefetches its columns: to the same coordinates of the group two on,
// where that group is whole inside the n rows; 0 otherwise, so that no
// address leaves the data. Columns n apart are more streams than the
// hardware prefetcher follows.
inline std::ptrdiff_t two_groups_ahead(std::ptrdiff_t first, std::ptrdiff_t n,
                                       int width) {
  return first + 3 * width <= n ? 2 * width : 0;
}

// The centre update (kmeans_update.cpp): the sizes from the labels, then
// every centre (holding its cluster's sums) divided by its size: the mean,
// or 0/0 = NaN for an empty cluster.
void centre_means(int n, int p, double *centres, int k, const int *labels,
                  int *sizes);
// Squared Euclidean spread of every cluster about its centre, whatever the
// metric; unassigned points add nothing.
void within_sums(const double *data, int n, int p, const double *centres,
                 int k, const int *labels, double *within_ss);

#if OLVARA_AVX2_COPY && !defined(OLVARA_NO_FILTER)
// The code-2 assignment through the filter of kmeans_filter_avx2.cpp, part
// of the AVX2 copy, for the shapes filter_applies_avx2 accepts (it needs
// in.scratch): returns whether a label changed (1 or 0), or -1, having
// changed nothing but the scratch, when the centres of this pass leave the
// work to the exact tiles.
bool filter_applies_avx2(const KmeansInput &in);
int assign_filtered_avx2(const KmeansInput &in, int *labels);
#endif

}  // namespace olvara

#endif

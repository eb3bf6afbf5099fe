// The steps of a k-means pass that exist in one copy per instruction set
// (kmeans_baseline.cpp, and kmeans_avx2.cpp where OLVARA_AVX2_COPY is 1),
// called by the pass driver in kmeans.cpp. Every copy gives the same bits.
#ifndef OLVARA_KMEANS_STEPS_H
#define OLVARA_KMEANS_STEPS_H

#include "strict_fp.h"

#include <cmath>
#include <cstddef>

#include "isa.h"
#include "kernels.h"

namespace olvara OLVARA_HIDDEN {

// What the assignment reads: the data (n x p) and the centres (k x p),
// column-major, a known metric code, and under codes 1 and 4 the root of
// every centre's sum of squares (the sqrt(Syy) of each of its distances),
// for up to kRootCentres centres; null for more, when the assignment forms
// them a block of centres at a time.
struct KmeansInput {
  const double *data;
  const double *centres;
  const double *centre_root;
  int n, p, k, metric;
  // k doubles the assignment may use for its own values (the within sums,
  // which are only formed after the passes), or null.
  double *scratch = nullptr;
};

constexpr int kRootCentres = 512;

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
// point tile is in cache, when the rows are this short and the k rows of
// sums (coordinates padded to a multiple of four) fit in kGatherDoubles.
constexpr int kGatherDims = 128;
constexpr int kGatherDoubles = 1024;
inline int sums_row_length(int p) { return (p + 3) / 4 * 4; }
// (The product in 64 bits: k alone can be up to 2^31 - 1.)
inline bool sums_can_be_gathered(int p, int k) {
  return p >= 1 && p <= kGatherDims && k >= 1 &&
         static_cast<long long>(k) * sums_row_length(p) <= kGatherDoubles;
}

// Nearest centre of every point, by the rule of ckmeans_c (olvara.h);
// writes the labels and returns whether any changed. assign_and_sum, for
// sums_can_be_gathered(p, k), also adds every assigned point to its
// cluster's sums while its tile is in cache and, when a label changed,
// ends by setting `centres` to those sums, as centre_sums would; in a pass
// that is the array in.centres points to, read until then.
bool assign_baseline(const KmeansInput &in, int *labels);
bool assign_and_sum_baseline(const KmeansInput &in, int *labels, double *centres);
// Sets centres to the per-cluster coordinate sums of the labelled points,
// each in increasing point order; unassigned points count nowhere.
void centre_sums_baseline(const double *data, int n, int p, double *centres,
                          int k, const int *labels);

#if OLVARA_AVX2_COPY
bool assign_avx2(const KmeansInput &in, int *labels);
bool assign_and_sum_avx2(const KmeansInput &in, int *labels, double *centres);
void centre_sums_avx2(const double *data, int n, int p, double *centres,
                      int k, const int *labels);
#if !defined(OLVARA_NO_FILTER)
// The code-2 assignment through the filter of kmeans_filter_avx2.cpp, for
// the shapes filter_applies_avx2 accepts (it needs in.scratch): returns
// whether a label changed (1 or 0), or -1, having changed nothing but the
// scratch, when the centres of this pass leave the work to assign_avx2.
bool filter_applies_avx2(const KmeansInput &in);
int assign_filtered_avx2(const KmeansInput &in, int *labels);
#endif
#endif

}  // namespace olvara

#endif

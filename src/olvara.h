// The six routines the shared library exports. R finds the first two by
// name through .C; the four distances are called directly with their
// arguments by value. Everything else in the library has hidden visibility.
//
// Rules that hold for every routine:
//  - Arithmetic is IEEE double, each difference, product, quotient and sum
//    rounded on its own (no fused multiply-add, no wider intermediate);
//    every sum starts at +0.0 and adds its terms in increasing index order.
//    So results are the same bits on every compiler and CPU.
//  - Scalars (the .C one-element arrays) are read once, at entry; results
//    are written into the caller's arrays, which must not overlap.
//  - No state survives a call; concurrent calls on distinct arrays (and
//    distance calls on any arrays) are safe, also on small thread stacks.
//  - The only error is the R error of ckmeans_c for an unknown metric code,
//    raised before anything is allocated or written but the labels.
#ifndef OLVARA_H
#define OLVARA_H

#include <R_ext/Visibility.h>

#ifdef __cplusplus
extern "C" {
#endif

// Metric codes of ckmeans_c. The R side keeps the same table,
// `distance_codes` in R/ckmeans.R; the two must stay identical.
enum DistanceMetric {
  OLVARA_PEARSON = 1,
  OLVARA_EUCLIDEAN = 2,
  OLVARA_MANHATTAN = 3,
  OLVARA_ABSPEARSON = 4
};

// Batch k-means of the n_points rows of `data` (column-major, n_points x
// n_dims) from the n_clusters rows of `centres`. Every label is first set
// to -1; each pass puts every point with the nearest centre (strict
// less-than from +inf, centres in increasing order: ties to the lowest
// number, NaN never wins), stops if no label changed, and otherwise moves
// every centre to the mean of its points (summed in point order; NaN for an
// empty cluster). *max_iter comes back as the pass count: the passes run,
// max_iter + 1 if the last allowed pass still changed a label, 1 if none
// ran. within_ss is the squared Euclidean spread of each cluster about its
// final centre, whatever the metric. Labels are 1-based; a point no centre
// can take (every distance NaN or +inf) keeps -1 and counts nowhere.
attribute_visible void ckmeans_c(double *data, int *n_points, int *n_dims,
                                 double *centres, int *n_clusters, int *labels,
                                 int *max_iter, int *sizes, double *within_ss,
                                 int *metric);

// Rank-one block model fit. Block (k, l) of the n_rows x n_groups matrices
// (column-major) holds the mean M[k,l] and the within-block variance
// V[k,l] of the group_sizes[l] = w_l observations of row k in group l; the
// model gives it the mean c_k + b_k * a_l (offsets c, slopes b, scores a)
// and every observation of row k the variance s_k (variances). N is
// n_total, L is n_groups, and every sum runs in index order from +0.0.
// Each iteration, from the values at its start:
//   1. c_k = (sum_l (M[k,l] - b_k * a_l) * w_l) / N
//   2. if b_0 + ... + b_(n_rows-1) < 0, every b_k = -b_k (0 or NaN: kept)
//   3. S = sum_k (b_k * b_k) / s_k
//   4. a_l = (sum_k ((M[k,l] - c_k) * b_k) / s_k) / S; then a_l -= mean of
//      a (plain, /L); then a_l *= sqrt(L / sum_l a_l * a_l)
//   5. T = sum_l (w_l * a_l) * a_l
//   6. b_k = (sum_l ((M[k,l] - c_k) * a_l) * w_l) / T
//   7. v = (sum_l (r * r + V[k,l]) * w_l) / N with r = (M[k,l] - c_k) -
//      a_l * b_k; s_k = v, or DBL_MIN where v is exactly 0
//   8. D = sum of (old - new)^2 over scores, slopes (against their values
//      before step 2), offsets and variances, in that order, one sum.
// The fit stops after an iteration whose D is not above 1e-16 times the
// largest of 0 and the values at the start of that iteration (a NaN D
// stops it too), or after 100 iterations. Results stay in the four
// vectors; the previous values, 3 n_rows + n_groups doubles, are the
// library's only allocation. n_rows and n_groups below 0: nothing is done.
attribute_visible void XPN_MLE_C_C(double *block_means, double *scores,
                                   double *slopes, double *offsets,
                                   double *variances, double *block_vars,
                                   int *n_rows, int *n_groups, int *n_total,
                                   int *group_sizes);

// Distances between the strided vectors x[x_offset + t * x_stride] and
// y[y_offset + t * y_stride], t = 0 .. n - 1:
//   pearson          1 - Sxy / (sqrt(Sxx) * sqrt(Syy)), no means taken off
//   euclidean        sum of squared differences, no root
//   manhattan        sum of the whole parts of |differences|
//   absolutepearson  the whole part of |pearson|
// A whole part is taken in double: NaN stays NaN, an infinity stays +inf.
attribute_visible double pearson(double *x, double *y, int n, int x_offset,
                                 int y_offset, int x_stride, int y_stride);
attribute_visible double euclidean(double *x, double *y, int n, int x_offset,
                                   int y_offset, int x_stride, int y_stride);
attribute_visible double manhattan(double *x, double *y, int n, int x_offset,
                                   int y_offset, int x_stride, int y_stride);
attribute_visible double absolutepearson(double *x, double *y, int n,
                                         int x_offset, int y_offset,
                                         int x_stride, int y_stride);

#ifdef __cplusplus
}
#endif

#endif

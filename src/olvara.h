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

// Rank-one block model fit: block mean (k, l) ~ offsets[k] + slopes[k] *
// scores[l], one residual variance per row, groups weighted by their sizes.
// Each iteration updates offsets, the slopes' sign (their sum kept >= 0),
// scores (centred to mean 0, scaled to a sum of squares of n_groups),
// slopes and variances (a variance of exactly 0 becomes DBL_MIN), in that
// order, from closed forms; the fit stops when the squared change of all
// four vectors is at most 1e-16 times their largest previous value (or is
// NaN), or after 100 iterations. One scratch buffer of 3 n_rows + n_groups
// doubles is the library's only allocation.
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

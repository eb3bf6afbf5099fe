// The six routines the shared library exports. R finds the first two by
// name through .C; the four distances are called directly with their
// arguments by value.
#ifndef OLVARA_H
#define OLVARA_H

#include <R_ext/Visibility.h>

#ifdef __cplusplus
extern "C" {
#endif

// Metric codes of ckmeans_c; the R wrappers use the same numbers.
enum { OLVARA_PEARSON = 1, OLVARA_EUCLIDEAN, OLVARA_MANHATTAN, OLVARA_ABSPEARSON };

attribute_visible void ckmeans_c(double *data, int *n_points, int *n_dims,
                                 double *centres, int *n_clusters, int *labels,
                                 int *max_iter, int *sizes, double *within_ss,
                                 int *metric);

attribute_visible void XPN_MLE_C_C(double *block_means, double *scores,
                                   double *slopes, double *offsets,
                                   double *variances, double *block_vars,
                                   int *n_rows, int *n_groups, int *n_total,
                                   int *group_sizes);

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

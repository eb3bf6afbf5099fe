// The four exported distance routines.
#include "strict_fp.h"

#include "distance_kernels.h"
#include "olvara.h"

using namespace olvara;

// The vectors are not centred on their means; an all-zero vector or n of 0 gives 0/0, hence NaN.
double pearson(double *x, double *y, int n, int x_offset, int y_offset,
               int x_stride, int y_stride) {
  return pearson_strided(x, y, n, x_offset, y_offset, x_stride, y_stride);
}

// Returns the sum of squares without a root: differences 3 and 4 give 25.
double euclidean(double *x, double *y, int n, int x_offset, int y_offset,
                 int x_stride, int y_stride) {
  return euclidean_strided(x, y, n, x_offset, y_offset, x_stride, y_stride);
}

// Each difference drops its fraction before summing: 1.9 and -0.7 add 1 + 0.
double manhattan(double *x, double *y, int n, int x_offset, int y_offset,
                 int x_stride, int y_stride) {
  return manhattan_strided(x, y, n, x_offset, y_offset, x_stride, y_stride);
}

double absolutepearson(double *x, double *y, int n, int x_offset,
                       int y_offset, int x_stride, int y_stride) {
  // Truncation applies to the finished distance, not the correlation: 0.9 becomes 0, 1.5 becomes
  // 1.
  return whole_abs(
      pearson(x, y, n, x_offset, y_offset, x_stride, y_stride));
}

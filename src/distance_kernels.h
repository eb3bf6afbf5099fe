// Distance kernels shared by the exported distance routines and the
// clustering loop. Elements are read in place through offset and stride.
#ifndef OLVARA_DISTANCE_KERNELS_H
#define OLVARA_DISTANCE_KERNELS_H

#include "strict_fp.h"

#include <cmath>
#include <cstddef>

#include "kernels.h"
#include "olvara.h"

namespace olvara {

// Index of element t of a strided vector. Wider than int so that a
// negative stride or a large offset cannot overflow.
inline std::ptrdiff_t strided(int offset, int t, int stride) {
  return static_cast<std::ptrdiff_t>(offset) +
         static_cast<std::ptrdiff_t>(t) * stride;
}

// The whole part of |v|. Done in double, so that NaN stays NaN, an
// infinity gives +inf and no conversion can overflow; for |v| < 2^31 it is
// the absolute value of v truncated to a 32-bit integer.
inline double whole_abs(double v) { return std::fabs(std::trunc(v)); }

inline double pearson_strided(const double *x, const double *y, int n,
                              int xo, int yo, int xs, int ys) {
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (int t = 0; t < n; ++t) {
    const double xt = x[strided(xo, t, xs)], yt = y[strided(yo, t, ys)];
    sxy += xt * yt;
    sxx += xt * xt;
    syy += yt * yt;
  }
  // The product of the two roots, not the root of the product: the two
  // differ in the last place and the results depend on it.
  const double denom = std::sqrt(sxx) * std::sqrt(syy);
  return 1.0 - sxy / denom;
}

inline double euclidean_strided(const double *x, const double *y, int n,
                                int xo, int yo, int xs, int ys) {
  double s = 0.0;
  for (int t = 0; t < n; ++t) {
    const double d = x[strided(xo, t, xs)] - y[strided(yo, t, ys)];
    s += d * d;
  }
  return s;
}

inline double manhattan_strided(const double *x, const double *y, int n,
                                int xo, int yo, int xs, int ys) {
  double s = 0.0;
  for (int t = 0; t < n; ++t)
    s += whole_abs(x[strided(xo, t, xs)] - y[strided(yo, t, ys)]);
  return s;
}

// Distance from point i (a row of `data`, n rows) to centre c (a row of
// `centres`, k rows) under a known metric code: the value the exported
// routine of that code returns for these rows.
inline double point_centre_distance(int metric, const double *data, int n,
                                    int p, const double *centres, int k,
                                    int i, int c) {
  switch (metric) {
    case OLVARA_PEARSON:
      return pearson_strided(data, centres, p, i, c, n, k);
    case OLVARA_EUCLIDEAN:
      return euclidean_strided(data, centres, p, i, c, n, k);
    case OLVARA_MANHATTAN:
      return manhattan_strided(data, centres, p, i, c, n, k);
    default:
      return whole_abs(pearson_strided(data, centres, p, i, c, n, k));
  }
}

// Label (1 to k) of the centre nearest to point i, by strict less-than from
// +inf in increasing centre order: ties go to the lowest number and a NaN
// or infinite distance never wins. kUnassigned when none is below +inf.
inline int nearest_centre(int metric, const double *data, int n, int p,
                          const double *centres, int k, int i) {
  double best = HUGE_VAL;
  int label = kUnassigned;
  for (int c = 0; c < k; ++c) {
    const double d = point_centre_distance(metric, data, n, p, centres, k, i, c);
    if (d < best) {
      best = d;
      label = c + 1;
    }
  }
  return label;
}

}  // namespace olvara

#endif

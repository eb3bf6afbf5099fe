// Plain scalar versions of the six routines: one loop per formula, every
// sum in index order from +0.0, nothing clever. The fuzz targets compare
// the library's results with these bit for bit. reference.cpp is the
// line-for-line twin of tests/testthat/helper-reference.R, the suite's R
// references: a change to one belongs in the other.
#ifndef OLVARA_FUZZ_REFERENCE_H
#define OLVARA_FUZZ_REFERENCE_H

namespace ref {

double pearson(const double *x, const double *y, int n, int xo, int yo, int xs, int ys);
double euclidean(const double *x, const double *y, int n, int xo, int yo, int xs, int ys);
double manhattan(const double *x, const double *y, int n, int xo, int yo, int xs, int ys);
double absolutepearson(const double *x, const double *y, int n, int xo, int yo, int xs,
                       int ys);

// Same arguments and results as ckmeans_c (scalars by value, the pass
// count returned); `metric` must be 1..4 whenever a pass runs.
int ckmeans(const double *data, int n, int p, double *centres, int k, int *labels,
            int max_iter, int *sizes, double *within_ss, int metric);

// Same arguments and results as XPN_MLE_C_C (counts by value). Returns
// the number of iterations made (0 when the counts are negative).
int block_fit(const double *M, double *a, double *b, double *c, double *s,
              const double *V, int rows, int groups, int n_total, const int *w);

}  // namespace ref

#endif

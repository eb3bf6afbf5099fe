// What the two passes of one block-fit iteration over the block means read
// and carry, shared by block_fit.cpp (the cycle) and the row kernels of
// block_fit_rows-inl.h, built in block_fit_baseline.cpp and, where
// OLVARA_AVX2_COPY is 1, in block_fit_avx2.cpp; block_fit() takes one copy's
// table (kernel_table.h) per call.
#ifndef OLVARA_BLOCK_FIT_PASSES_H
#define OLVARA_BLOCK_FIT_PASSES_H

#include "strict_fp.h"

#include "kernels.h"

namespace olvara OLVARA_HIDDEN {

// What the passes only read.
struct BlockFitData {
  const double *M;  // block means, rows x groups, column-major
  const double *V;  // within-block variances, same shape
  const int *w;     // group sizes
  int rows, groups;
  double N;         // n_total as a double
};

// The caller's four vectors, the previous-values buffer and the running
// values that the passes carry from one row block to the next.
struct BlockFitState {
  double *a, *b, *c, *s;  // scores, slopes, offsets, variances
  double *prev;           // scores, slopes, offsets, variances at the start
  bool flip;              // the slopes are negated for this iteration
  double slope_weight;    // pass 1: sum of b*b/s, rows in order
  double score_weight;    // pass 2 reads it
  double slope_sum;       // pass 2: sum of the new slopes, for the next sign
  double delta;           // pass 2 adds the slopes' squared changes
  double largest;         // pass 2 raises it to the new slopes
};

// The passes, one copy in each table:
//  - offsets_scores (pass 1) reads the slopes, variances and the old scores
//    (from prev) and writes the offsets; adds each row's term to a[l], which
//    holds the score sums, and each row's b*b/s to slope_weight;
//  - slopes_variances (pass 2), with the final scores and score_weight,
//    writes slopes and variances, saves the slopes into prev and carries
//    delta, largest and slope_sum along the rows.

}  // namespace olvara

#endif

// One table of kernels per instruction-set copy, and the one choice among
// them. Each copy's file fills its tables with its own kernels
// (kmeans_baseline.cpp and block_fit_baseline.cpp; kmeans_avx2.cpp, with the
// code-2 filter of kmeans_filter_avx2.cpp, and block_fit_avx2.cpp where
// OLVARA_AVX2_COPY is 1), and kernels_for_this_cpu() (isa.cpp) returns the
// tables of the copy this CPU runs. The k-means and block-fit drivers call it
// once per call and reach every vector kernel through it.
#ifndef OLVARA_KERNEL_TABLE_H
#define OLVARA_KERNEL_TABLE_H

#include "strict_fp.h"

#include "block_fit_passes.h"
#include "isa.h"
#include "kernels.h"
#include "kmeans_steps.h"

namespace olvara OLVARA_HIDDEN {

// Nearest centre of every point, by the rule of ckmeans_c (olvara.h);
// writes the labels and returns whether any changed.
using AssignStep = bool (*)(const KmeansInput &in, int *labels);
// Sets centres to the per-cluster coordinate sums of the labelled points,
// each in increasing point order; unassigned points count nowhere.
using CentreSumsStep = void (*)(const double *data, int n, int p,
                                double *centres, int k, const int *labels);
// One pass of the block fit over the block means (block_fit_passes.h).
using BlockFitPass = void (*)(const BlockFitData &in, BlockFitState &st);

struct KmeansKernels {
  // The assignment under metric code m is assign[m - 1].
  AssignStep assign[4];
  // The same for sums_can_be_gathered(p, k): each assigned point is also
  // added to its cluster's sums while its tile is in cache, and when a
  // label changed the sums are written over in.centres, as centre_sums
  // would set them.
  AssignStep assign_and_sum[4];
  CentreSumsStep centre_sums;
};

struct BlockFitKernels {
  BlockFitPass offsets_scores;    // pass 1
  BlockFitPass slopes_variances;  // pass 2
};

struct Kernels {
  const KmeansKernels *kmeans;
  const BlockFitKernels *block_fit;
};

extern const KmeansKernels kKmeansBaseline;
extern const BlockFitKernels kBlockFitBaseline;
#if OLVARA_AVX2_COPY
extern const KmeansKernels kKmeansAvx2;
extern const BlockFitKernels kBlockFitAvx2;
#endif

// The tables of the copy for this CPU: AVX2 where the build holds it and
// the CPU has it, else the baseline. The CPU is asked on every call.
const Kernels &kernels_for_this_cpu();

}  // namespace olvara

#endif

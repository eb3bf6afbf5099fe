// The assignment step of ckmeans_c exists in one copy per instruction set;
// kmeans.cpp picks one per call by a CPU check. All copies give the same
// labels, bit for bit: they differ only in how many lanes a vector has.
#ifndef OLVARA_KMEANS_PATHS_H
#define OLVARA_KMEANS_PATHS_H

#include "strict_fp.h"

#include "kernels.h"

// A copy for AVX2 (never FMA) where GCC or clang can build one and call it
// safely. OLVARA_NO_AVX2 leaves it out, so that a build can test the
// generic copy on a machine that has AVX2.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32) && \
    !defined(OLVARA_NO_AVX2)
#define OLVARA_HAVE_AVX2_PATH 1
#else
#define OLVARA_HAVE_AVX2_PATH 0
#endif

namespace olvara OLVARA_HIDDEN {

// Nearest centre of every point, under a known metric code; returns whether
// a label changed. centre_root[c] is sqrt of the sum of squares of centre
// c under codes 1 and 4, and unused otherwise. With sizes not null, a copy
// may also do the centre update of a pass that changed a label (sizes and
// centres, as update_centres in kmeans.cpp would), without touching the
// centres before the assignment ends; *updated tells whether it did.
bool assign_generic(const double *data, int n, int p, double *centres, int k,
                    const double *centre_root, int *labels, int metric,
                    double start_best, int *sizes, bool *updated);

#if OLVARA_HAVE_AVX2_PATH
// The largest cluster count centre_sums_avx2 takes (its buffer is on the
// stack).
constexpr int kSumsMaxClusters = 512;

// Sets centres to the per-cluster coordinate sums of the labelled points,
// each in increasing point order; returns false, touching nothing, when k
// is above kSumsMaxClusters.
bool centre_sums_avx2(const double *data, int n, int p, double *centres,
                      int k, const int *labels);

bool assign_avx2(const double *data, int n, int p, double *centres, int k,
                 const double *centre_root, int *labels, int metric,
                 double start_best, int *sizes, bool *updated);
#endif

}  // namespace olvara

#endif

// The k-means assignment kernels for x86-64 CPUs with AVX2: four lanes,
// tiles of 8 points x up to 5 centres. Compiled for AVX2 by a target
// attribute, never for FMA, and called only after a CPU check.
#include "strict_fp.h"

#include "kmeans_paths.h"

#if OLVARA_HAVE_AVX2_PATH

#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "distance_kernels.h"
#include "kernels.h"
#include "kmeans_unroll.h"

#define OLVARA_KM_TARGET __attribute__((target("avx2")))
#define OLVARA_KM_POINT_VECS 2
#define OLVARA_KM_MAX_CENTRES 5

namespace olvara {
namespace {

typedef double KmVec __attribute__((vector_size(32)));
typedef long long KmMask __attribute__((vector_size(32)));

// fabs(trunc(v)) lane by lane: round toward zero, clear the sign.
OLVARA_KM_TARGET inline KmVec km_whole_abs(KmVec v) {
  const __m256d t = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  return _mm256_andnot_pd(_mm256_set1_pd(-0.0), t);
}

#include "kmeans_assign.h"

}  // namespace

OLVARA_KM_TARGET bool assign_avx2(const double *data, int n, int p,
                                  const double *centres, int k,
                                  const double *centre_root, int *labels,
                                  int metric, double start_best) {
  return km_assign(data, n, p, centres, k, centre_root, labels, metric,
                   start_best);
}

}  // namespace olvara

#endif

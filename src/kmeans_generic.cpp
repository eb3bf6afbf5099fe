// The k-means assignment kernels for any CPU: two-lane vectors, which are
// baseline on x86-64 (SSE2) and aarch64 (NEON), in tiles of 4 points x up
// to 4 centres. Compilers without GNU vector types get the plain loop.
#include "strict_fp.h"

#include <cmath>
#include <cstddef>

#include "distance_kernels.h"
#include "kernels.h"
#include "kmeans_paths.h"
#include "kmeans_unroll.h"

#if defined(__GNUC__)

#if defined(__SSE2__) && !defined(__aarch64__)
#include <emmintrin.h>
#endif

#define OLVARA_KM_TARGET
#define OLVARA_KM_POINT_VECS 2
#define OLVARA_KM_MAX_CENTRES 4

namespace olvara {
namespace {

typedef double KmVec __attribute__((vector_size(16)));
typedef long long KmMask __attribute__((vector_size(16)));

// fabs(trunc(v)) lane by lane without a rounding instruction: below 2^52,
// adding and taking away 2^52 rounds |v| to a whole number, and one is
// taken off where that rounded up; from 2^52 on (and for inf and NaN)
// |v| is its own whole part.
inline KmVec km_whole_abs_any(KmVec v) {
  const KmMask sign = {static_cast<long long>(0x8000000000000000ULL),
                       static_cast<long long>(0x8000000000000000ULL)};
  const KmVec a = (KmVec)((KmMask)v & ~sign);
  const KmVec big = {4503599627370496.0, 4503599627370496.0};
  const KmVec one = {1.0, 1.0};
  const KmVec r = (a + big) - big;
  const KmMask up = (KmMask)(r > a);
  const KmVec w = r - (KmVec)((KmMask)one & up);
  const KmMask small = (KmMask)(a < big);
  return (KmVec)(((KmMask)w & small) | ((KmMask)a & ~small));
}

#if defined(__aarch64__)
// A rounding instruction is baseline here.
inline KmVec km_whole_abs(KmVec v) {
  KmVec r;
  for (int u = 0; u < 2; ++u) r[u] = std::fabs(std::trunc(v[u]));
  return r;
}
#elif defined(__SSE2__)
// Below 2^31 in both lanes (the usual case) a round trip through 32-bit
// integers truncates; anything else takes the general way.
inline KmVec km_whole_abs(KmVec v) {
  const __m128d a = _mm_andnot_pd(_mm_set1_pd(-0.0), v);
  if (_mm_movemask_pd(_mm_cmplt_pd(a, _mm_set1_pd(2147483648.0))) == 3)
    return _mm_cvtepi32_pd(_mm_cvttpd_epi32(a));
  return km_whole_abs_any(v);
}
#else
inline KmVec km_whole_abs(KmVec v) { return km_whole_abs_any(v); }
#endif

inline KmVec km_broadcast(const double *p) {
  const KmVec r = {*p, *p};
  return r;
}

#if defined(__SSE2__) && !defined(__aarch64__)
inline KmVec km_sqrt(KmVec v) { return _mm_sqrt_pd(v); }
#else
inline KmVec km_sqrt(KmVec v) {
  KmVec r;
  for (int u = 0; u < 2; ++u) r[u] = std::sqrt(v[u]);
  return r;
}
#endif

// a > b ? a : b and a < b ? a : b, lane by lane (b where either is NaN):
// one instruction each with SSE2.
#if defined(__SSE2__) && !defined(__aarch64__)
inline KmVec km_max(KmVec a, KmVec b) { return _mm_max_pd(a, b); }
inline KmVec km_min(KmVec a, KmVec b) { return _mm_min_pd(a, b); }
#else
inline KmVec km_max(KmVec a, KmVec b) {
  const KmMask m = (KmMask)(a > b);
  return (KmVec)(((KmMask)a & m) | ((KmMask)b & ~m));
}
inline KmVec km_min(KmVec a, KmVec b) {
  const KmMask m = (KmMask)(a < b);
  return (KmVec)(((KmMask)a & m) | ((KmMask)b & ~m));
}
#endif

// v[u][j] becomes v[j][u].
inline void km_transpose(KmVec *v) {
  const KmVec a = {v[0][0], v[1][0]};
  const KmVec b = {v[0][1], v[1][1]};
  v[0] = a;
  v[1] = b;
}

#include "kmeans_assign.h"

}  // namespace

bool assign_generic(const double *data, int n, int p, double *centres, int k,
                    const double *centre_root, int *labels, int metric,
                    double start_best, int *sizes, bool *updated) {
  return km_assign(data, n, p, centres, k, centre_root, labels, metric,
                   start_best, sizes, updated);
}

}  // namespace olvara

#else  // no GNU vector types: the plain loop

namespace olvara {

bool assign_generic(const double *data, int n, int p, double *centres, int k,
                    const double *, int *labels, int metric,
                    double start_best, int *, bool *updated) {
  *updated = false;
  bool changed = false;
  for (int i = 0; i < n; ++i) {
    const int label =
        nearest_centre(metric, data, n, p, centres, k, i, start_best);
    if (labels[i] != label) {
      labels[i] = label;
      changed = true;
    }
  }
  return changed;
}

}  // namespace olvara

#endif

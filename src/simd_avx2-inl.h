// The vector primitives of the AVX2 copies: four double lanes, compiled for
// AVX2 by a target attribute (never FMA) and run only where
// kernels_for_this_cpu() gives the AVX2 tables. The twin of
// simd_baseline-inl.h, with the same names; simd-inl.h follows it.
#ifndef OLVARA_SIMD_AVX2_INL_H
#define OLVARA_SIMD_AVX2_INL_H

#include <immintrin.h>

#include "isa.h"

#define OLVARA_TARGET __attribute__((target("avx2")))

namespace olvara {
namespace {

typedef double Vec __attribute__((vector_size(32)));
typedef long long Mask __attribute__((vector_size(32)));

// fabs(trunc(v)) lane by lane: round toward zero, clear the sign.
OLVARA_TARGET inline Vec vwhole_abs(Vec v) {
  const __m256d t = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  return _mm256_andnot_pd(_mm256_set1_pd(-0.0), t);
}

// *p in every lane, loaded straight from memory (a load, where building it
// from a wider load would take a shuffle each time).
OLVARA_TARGET inline Vec vbroadcast(const double *p) { return _mm256_broadcast_sd(p); }

OLVARA_TARGET inline Vec vsqrt(Vec v) { return _mm256_sqrt_pd(v); }

// One instruction each, with exactly the semantics of a > b ? a : b and
// a < b ? a : b (the second operand where either is NaN).
OLVARA_TARGET inline Vec vmax(Vec a, Vec b) { return _mm256_max_pd(a, b); }
OLVARA_TARGET inline Vec vmin(Vec a, Vec b) { return _mm256_min_pd(a, b); }

// v[u][j] becomes v[j][u], for v[0 .. 3]: four unpacks and four lane swaps.
OLVARA_TARGET inline void vtranspose(Vec *v) {
  const __m256d t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
  const __m256d t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
  v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

}  // namespace
}  // namespace olvara

#endif

// The vector primitives of the baseline copies: two double lanes, SSE2 on
// x86-64 and NEON on aarch64, written with GNU vector types. Each baseline
// kernel file includes it (and simd-inl.h after it); simd_avx2-inl.h is its
// four-lane twin, with the same names. Internal linkage: every file that
// includes it gets its own copy.
#ifndef OLVARA_SIMD_BASELINE_INL_H
#define OLVARA_SIMD_BASELINE_INL_H

#include <cmath>

#if defined(__SSE2__) && !defined(__aarch64__)
#include <emmintrin.h>
#endif

#include "isa.h"

#define OLVARA_TARGET

namespace olvara {
namespace {

typedef double Vec __attribute__((vector_size(16)));
typedef long long Mask __attribute__((vector_size(16)));

// fabs(trunc(v)) lane by lane without a rounding instruction: below 2^52,
// adding and taking away 2^52 rounds |v| to a whole number, and one is
// taken off where that rounded up; from 2^52 on (and for inf and NaN)
// |v| is its own whole part.
inline Vec vwhole_abs_any(Vec v) {
  const Mask sign = {static_cast<long long>(0x8000000000000000ULL),
                     static_cast<long long>(0x8000000000000000ULL)};
  const Vec a = (Vec)((Mask)v & ~sign);
  const Vec big = {4503599627370496.0, 4503599627370496.0};
  const Vec one = {1.0, 1.0};
  const Vec r = (a + big) - big;
  const Mask up = (Mask)(r > a);
  const Vec w = r - (Vec)((Mask)one & up);
  const Mask small = (Mask)(a < big);
  return (Vec)(((Mask)w & small) | ((Mask)a & ~small));
}

#if defined(__aarch64__)
// A rounding instruction is baseline here.
inline Vec vwhole_abs(Vec v) {
  Vec r;
  for (int u = 0; u < 2; ++u) r[u] = std::fabs(std::trunc(v[u]));
  return r;
}
#elif defined(__SSE2__)
// Below 2^31 in both lanes (the usual case) a round trip through 32-bit
// integers truncates; anything else takes the general way.
inline Vec vwhole_abs(Vec v) {
  const __m128d a = _mm_andnot_pd(_mm_set1_pd(-0.0), v);
  if (_mm_movemask_pd(_mm_cmplt_pd(a, _mm_set1_pd(2147483648.0))) == 3)
    return _mm_cvtepi32_pd(_mm_cvttpd_epi32(a));
  return vwhole_abs_any(v);
}
#else
inline Vec vwhole_abs(Vec v) { return vwhole_abs_any(v); }
#endif

// *p in every lane.
inline Vec vbroadcast(const double *p) {
  const Vec r = {*p, *p};
  return r;
}

#if defined(__SSE2__) && !defined(__aarch64__)
inline Vec vsqrt(Vec v) { return _mm_sqrt_pd(v); }
#else
inline Vec vsqrt(Vec v) {
  Vec r;
  for (int u = 0; u < 2; ++u) r[u] = std::sqrt(v[u]);
  return r;
}
#endif

// a > b ? a : b and a < b ? a : b, lane by lane (b where either is NaN):
// one instruction each with SSE2.
#if defined(__SSE2__) && !defined(__aarch64__)
inline Vec vmax(Vec a, Vec b) { return _mm_max_pd(a, b); }
inline Vec vmin(Vec a, Vec b) { return _mm_min_pd(a, b); }
#else
inline Vec vmax(Vec a, Vec b) {
  const Mask m = (Mask)(a > b);
  return (Vec)(((Mask)a & m) | ((Mask)b & ~m));
}
inline Vec vmin(Vec a, Vec b) {
  const Mask m = (Mask)(a < b);
  return (Vec)(((Mask)a & m) | ((Mask)b & ~m));
}
#endif

// v[u][j] becomes v[j][u], for v[0 .. 1].
inline void vtranspose(Vec *v) {
  const Vec a = {v[0][0], v[1][0]};
  const Vec b = {v[0][1], v[1][1]};
  v[0] = a;
  v[1] = b;
}

}  // namespace
}  // namespace olvara

#endif

// Vector primitives that need only GNU vector operations, for any lane
// count: included after simd_baseline-inl.h or simd_avx2-inl.h, which
// define Vec, Mask and OLVARA_TARGET.
#ifndef OLVARA_SIMD_INL_H
#define OLVARA_SIMD_INL_H

#include "isa.h"

namespace olvara {
namespace {

constexpr int kLanes = sizeof(Vec) / sizeof(double);

OLVARA_TARGET inline Vec vsplat(double v) {
  Vec r;
  OLVARA_UNROLL
  for (int j = 0; j < kLanes; ++j) r[j] = v;
  return r;
}

OLVARA_TARGET inline Vec vload(const double *p) {
  Vec r;
  __builtin_memcpy(&r, p, sizeof r);
  return r;
}

OLVARA_TARGET inline void vstore(double *p, Vec v) { __builtin_memcpy(p, &v, sizeof v); }

// m ? a : b, lane by lane.
OLVARA_TARGET inline Vec vselect(Mask m, Vec a, Vec b) {
  return (Vec)(((Mask)a & m) | ((Mask)b & ~m));
}

// Whether any lane of m is set.
OLVARA_TARGET inline bool vany(Mask m) {
  bool any = false;
  OLVARA_UNROLL
  for (int u = 0; u < kLanes; ++u) any = any || m[u] != 0;
  return any;
}

}  // namespace
}  // namespace olvara

#endif

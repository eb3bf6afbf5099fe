// The k-means steps in the AVX2 copy: four-lane vectors, tiles of 8 points
// x up to 6 centres, and under code 2 the filter of kmeans_filter_avx2.cpp.
// Compiled for AVX2 by a target attribute, never for FMA, and run only where
// kernels_for_this_cpu() gives this table.
#include "strict_fp.h"

#include "isa.h"

#if OLVARA_AVX2_COPY

#include "kernel_limits.h"
#include "kernel_table.h"
#include "simd_avx2-inl.h"
#include "simd-inl.h"

namespace olvara {
namespace {
constexpr int kTileCentres = kTileCentresAvx2;
}  // namespace
}  // namespace olvara

#include "kmeans_tile-inl.h"
#include "kmeans_rank-inl.h"
#include "kmeans_sums-inl.h"
#include "kmeans_short_rows-inl.h"
#include "kmeans_panels-inl.h"
#include "kmeans_centre_blocks-inl.h"
#include "kmeans_assign-inl.h"

namespace olvara {

namespace {

// Code 2 goes through the filter where it applies and the centres of the
// pass allow it, else through the exact tiles.
OLVARA_TARGET bool assign_euclidean(const KmeansInput &in, int *labels) {
#if !defined(OLVARA_NO_FILTER)
  if (filter_applies_avx2(in)) {
    const int changed = assign_filtered_avx2(in, labels);
    if (changed >= 0) return changed == 1;
  }
#endif
  return km_assign<OLVARA_EUCLIDEAN, false>(in, labels);
}

}  // namespace

const KmeansKernels kKmeansAvx2 = {
    {km_assign<OLVARA_PEARSON, false>, assign_euclidean,
     km_assign<OLVARA_MANHATTAN, false>, km_assign<OLVARA_ABSPEARSON, false>},
    {km_assign<OLVARA_PEARSON, true>, km_assign<OLVARA_EUCLIDEAN, true>,
     km_assign<OLVARA_MANHATTAN, true>, km_assign<OLVARA_ABSPEARSON, true>},
    km_centre_sums_in_blocks};

}  // namespace olvara

#endif

// The k-means steps in the baseline copy: two-lane vectors (SSE2 on x86-64,
// NEON on aarch64), tiles of 4 points x up to 4 centres.
#include "strict_fp.h"

#include "kernel_limits.h"
#include "kernel_table.h"
#include "simd_baseline-inl.h"
#include "simd-inl.h"

namespace olvara {
namespace {
constexpr int kTileCentres = kTileCentresBaseline;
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

const KmeansKernels kKmeansBaseline = {
    {km_assign<OLVARA_PEARSON, false>, km_assign<OLVARA_EUCLIDEAN, false>,
     km_assign<OLVARA_MANHATTAN, false>, km_assign<OLVARA_ABSPEARSON, false>},
    {km_assign<OLVARA_PEARSON, true>, km_assign<OLVARA_EUCLIDEAN, true>,
     km_assign<OLVARA_MANHATTAN, true>, km_assign<OLVARA_ABSPEARSON, true>},
    km_column_sums};

}  // namespace olvara

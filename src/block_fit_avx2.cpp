// The two block-fit passes in the AVX2 copy: four-lane vectors, compiled
// for AVX2 by a target attribute (never FMA: the sums must keep their
// bits) and run only after use_avx2().
#include "strict_fp.h"

#include "isa.h"

#if OLVARA_AVX2_COPY

#include "simd_avx2.h"
#include "simd.h"
#include "block_fit_rows.h"

namespace olvara {

OLVARA_TARGET void pass_offsets_scores_avx2(const BlockFitData &in, BlockFitState &st) {
  offsets_scores(in, st);
}
OLVARA_TARGET void pass_slopes_variances_avx2(const BlockFitData &in, BlockFitState &st) {
  slopes_variances(in, st);
}

}  // namespace olvara

#endif

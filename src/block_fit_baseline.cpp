// The two block-fit passes in the baseline copy: two-lane vectors (SSE2 on
// x86-64, NEON on aarch64).
#include "strict_fp.h"

#include "simd_baseline.h"
#include "simd.h"
#include "block_fit_rows.h"

namespace olvara {

void pass_offsets_scores_baseline(const BlockFitData &in, BlockFitState &st) {
  offsets_scores(in, st);
}
void pass_slopes_variances_baseline(const BlockFitData &in, BlockFitState &st) {
  slopes_variances(in, st);
}

}  // namespace olvara

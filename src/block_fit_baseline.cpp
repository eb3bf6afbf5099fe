// The two block-fit passes in the baseline copy: a Vec4 is two vectors of
// two lanes (SSE2 on x86-64, NEON on aarch64).
#include "strict_fp.h"

#include <cstddef>
#include <cstring>

#include "block_fit_passes.h"

namespace olvara {
namespace {
#define OLVARA_ROWS_TARGET
#define OLVARA_ROWS_WIDE 0
#include "block_fit_rows.h"
}  // namespace

void pass_offsets_scores_baseline(const BlockFitData &in, BlockFitState &st) {
  offsets_scores(in, st);
}
void pass_slopes_variances_baseline(const BlockFitData &in, BlockFitState &st) {
  slopes_variances(in, st);
}

}  // namespace olvara

// The two block-fit passes in the AVX2 copy: one 256-bit register per Vec4,
// compiled for AVX2 by a target attribute (never FMA: the sums must keep
// their bits) and run only after use_avx2().
#include "strict_fp.h"

#include "isa.h"

#if OLVARA_AVX2_COPY

#include <cstddef>
#include <cstring>

#include "block_fit_passes.h"

namespace olvara {
namespace {
#define OLVARA_ROWS_TARGET __attribute__((target("avx2")))
#define OLVARA_ROWS_WIDE 1
#include "block_fit_rows.h"
}  // namespace

void pass_offsets_scores_avx2(const BlockFitData &in, BlockFitState &st) {
  offsets_scores(in, st);
}
void pass_slopes_variances_avx2(const BlockFitData &in, BlockFitState &st) {
  slopes_variances(in, st);
}

}  // namespace olvara

#endif

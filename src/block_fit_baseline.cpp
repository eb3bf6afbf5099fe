// The two block-fit passes in the baseline copy: two-lane vectors (SSE2 on
// x86-64, NEON on aarch64).
#include "strict_fp.h"

#include "kernel_table.h"
#include "simd_baseline-inl.h"
#include "simd-inl.h"
#include "block_fit_rows-inl.h"

namespace olvara {

const BlockFitKernels kBlockFitBaseline = {offsets_scores, slopes_variances};

}  // namespace olvara

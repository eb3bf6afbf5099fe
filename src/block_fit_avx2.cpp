// The two block-fit passes in the AVX2 copy: four-lane vectors, compiled
// for AVX2 by a target attribute (never FMA: the sums must keep their
// bits) and run only where kernels_for_this_cpu() gives this table.
#include "strict_fp.h"

#include "isa.h"

#if OLVARA_AVX2_COPY

#include "kernel_table.h"
#include "simd_avx2-inl.h"
#include "simd-inl.h"
#include "block_fit_rows-inl.h"

namespace olvara {

const BlockFitKernels kBlockFitAvx2 = {offsets_scores, slopes_variances};

}  // namespace olvara

#endif

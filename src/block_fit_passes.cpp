// The two block-fit passes, built for the baseline instruction set and, on
// x86 with GCC or clang, once more for AVX2 (never FMA: the sums must keep
// their bits), with a run-time CPU check choosing between them.
#include "strict_fp.h"

#include <cstddef>
#include <cstring>

#include "block_fit_passes.h"

namespace olvara {

namespace baseline {
#define OLVARA_ROWS_TARGET
#define OLVARA_ROWS_WIDE 0
#include "block_fit_rows.h"
#undef OLVARA_ROWS_WIDE
#undef OLVARA_ROWS_TARGET
}  // namespace baseline

void pass_offsets_scores(const BlockFitData &in, BlockFitState &st) {
  baseline::offsets_scores(in, st);
}
void pass_slopes_variances(const BlockFitData &in, BlockFitState &st) {
  baseline::slopes_variances(in, st);
}

// Defining OLVARA_BASELINE_ONLY at build time leaves the AVX2 copy out, so
// that the baseline kernels can be tested on a machine that has AVX2. On
// Windows GCC cannot be trusted to align its 32-byte register spills on the
// stack, so the AVX2 copy is left out there too.
#if (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32) && \
    !defined(OLVARA_BASELINE_ONLY)
namespace wide {
#define OLVARA_ROWS_TARGET __attribute__((target("avx2")))
#define OLVARA_ROWS_WIDE 1
#include "block_fit_rows.h"
#undef OLVARA_ROWS_WIDE
#undef OLVARA_ROWS_TARGET
}  // namespace wide

void pass_offsets_scores_wide(const BlockFitData &in, BlockFitState &st) {
  wide::offsets_scores(in, st);
}
void pass_slopes_variances_wide(const BlockFitData &in, BlockFitState &st) {
  wide::slopes_variances(in, st);
}
bool block_fit_wide_available() { return __builtin_cpu_supports("avx2"); }
#else
void pass_offsets_scores_wide(const BlockFitData &in, BlockFitState &st) {
  baseline::offsets_scores(in, st);
}
void pass_slopes_variances_wide(const BlockFitData &in, BlockFitState &st) {
  baseline::slopes_variances(in, st);
}
bool block_fit_wide_available() { return false; }
#endif

}  // namespace olvara

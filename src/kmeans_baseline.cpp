// The k-means steps in the baseline copy: two-lane vectors (SSE2 on x86-64,
// NEON on aarch64), tiles of 4 points x up to 4 centres.
#include "strict_fp.h"

#include "simd_baseline.h"
#include "simd.h"

namespace olvara {
namespace {
constexpr int kPointVecs = 2;
constexpr int kTileCentres = 4;
}  // namespace
}  // namespace olvara

#include "kmeans_tile.h"
#include "kmeans_sums.h"
#include "kmeans_short_rows.h"
#include "kmeans_assign.h"

namespace olvara {

bool assign_baseline(const KmeansInput &in, int *labels) {
  return km_assign(in, labels, nullptr);
}

bool assign_and_sum_baseline(const KmeansInput &in, int *labels, double *centres) {
  return km_assign(in, labels, centres);
}

void centre_sums_baseline(const double *data, int n, int p, double *centres,
                          int k, const int *labels) {
  km_column_sums(data, n, p, centres, k, labels);
}

}  // namespace olvara

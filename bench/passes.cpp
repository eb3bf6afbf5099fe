// Whole k-means passes of ckmeans_c timed outside R: kmeans_passes itself
// (assignment, centre sums and update, as R's call runs them), per pass as
// (shortest 21-pass call - shortest 1-pass call) / 20 over nine rounds.
// Steadier than the R benchmark on a shared machine, and the same work.
//
//   RINC="$(Rscript -e 'cat(R.home("include"))')"
//   g++ -std=c++17 -O2 -Isrc -I"$RINC" -o /tmp/passes bench/passes.cpp
//       src/kmeans.cpp src/kmeans_avx2.cpp src/kmeans_generic.cpp   (one line)
//   /tmp/passes n p k metric      e.g. /tmp/passes 100000 20 25 1
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernels.h"

namespace {

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: passes n p k metric\n");
    return 2;
  }
  const int n = std::atoi(argv[1]), p = std::atoi(argv[2]),
            k = std::atoi(argv[3]), metric = std::atoi(argv[4]);
  if (n < 1 || p < 1 || k < 1 || k > n || metric < 1 || metric > 4) {
    std::fprintf(stderr, "need n >= k >= 1, p >= 1 and a metric of 1 to 4\n");
    return 2;
  }
  // Normal noise (no cluster structure: every call runs all its passes),
  // centres from random rows.
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  for (double &v : x) v = normal(gen);
  std::vector<double> start(static_cast<std::size_t>(k) * p);
  for (int c = 0; c < k; ++c) {
    const std::size_t row = gen() % n;
    for (int l = 0; l < p; ++l)
      start[c + static_cast<std::size_t>(l) * k] = x[row + static_cast<std::size_t>(l) * n];
  }
  std::vector<double> centres(start), within(k);
  std::vector<int> labels(n), sizes(k);
  const int limits[2] = {1, 21};
  double best[2] = {1e9, 1e9};
  int passes[2] = {0, 0};
  for (int round = 0; round < 9; ++round)
    for (int v = 0; v < 2; ++v) {
      std::copy(start.begin(), start.end(), centres.begin());
      std::fill(labels.begin(), labels.end(), -1);  // as ckmeans_c does
      const double t0 = now();
      passes[v] = olvara::kmeans_passes(x.data(), n, p, centres.data(), k,
                                        labels.data(), limits[v], sizes.data(),
                                        within.data(), metric, HUGE_VAL);
      best[v] = std::min(best[v], now() - t0);
    }
  if (passes[1] <= limits[1])
    std::printf("(the 21-pass call settled after %d passes)\n", passes[1]);
  const double per_pass = (best[1] - best[0]) / (std::min(passes[1], limits[1]) - 1);
  std::printf("%d x %d, k = %d, metric %d: %.3f ms per pass\n", n, p, k, metric,
              per_pass * 1e3);
  return 0;
}

// The assignment step of ckmeans_c timed on its own, outside R: one call
// of the AVX2 copy's table entry per run, without and with the new centre
// sums gathered on the way (where they can be: kmeans_steps.h). For
// comparing kernel variants, where the R benchmark's noise (R, .C copies,
// the other jobs of a shared machine) hides a few percent.
//
//   RINC="$(Rscript -e 'cat(R.home("include"))')"
//   g++ -std=c++17 -O2 -Isrc -I"$RINC" bench/kernel.cpp src/kmeans_filter_avx2.cpp \
//       -o /tmp/kernel
//   /tmp/kernel [metric]
//
// Build a variant from another copy of src/ with -I<that copy> and run the
// two binaries in alternation: the shortest time of many runs is the
// steadiest figure on a shared machine.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kmeans_avx2.cpp"

namespace {

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A chain of dependent integer adds runs at one add per cycle on any
// x86-64 core; the fastest of several timings gives the clock.
double clock_hz() {
  double best = 1e9;
  for (int r = 0; r < 20; ++r) {
    unsigned long x = 0;
    const double t0 = now();
    for (long i = 0; i < 200000; ++i)
      __asm__ volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
          : "+r"(x));
    best = std::min(best, now() - t0);
  }
  return 8 * 200000.0 / best;
}

struct Shape {
  int n, p, k;
};

}  // namespace

int main(int argc, char **argv) {
  const int metric = argc > 1 ? std::atoi(argv[1]) : 1;
  if (metric < 1 || metric > 4 || !__builtin_cpu_supports("avx2")) {
    std::fprintf(stderr, "usage: kernel [metric 1-4], on a CPU with AVX2\n");
    return 2;
  }
  const double limit = metric == 2 ? 4 : metric == 3 ? 8.0 / 3 : 8;
  const Shape shapes[] = {{20000, 50, 10}, {5000, 200, 30}, {100000, 20, 25},
                          {2048, 64, 16}, {2000, 64, 16}};
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::printf("metric %d; shortest of 15 runs; share of %.2g terms/cycle\n",
              metric, limit);
  for (const Shape &s : shapes) {
    const std::size_t n = s.n, p = s.p, k = s.k;
    std::vector<double> x(n * p), centres(k * p), root(k);
    for (double &v : x) v = normal(gen);
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t l = 0; l < p; ++l)
        centres[c + l * k] = x[(c * 37) % n + l * n];
    for (std::size_t c = 0; c < k; ++c) {
      double ss = 0.0;
      for (std::size_t l = 0; l < p; ++l)
        ss += centres[c + l * k] * centres[c + l * k];
      root[c] = std::sqrt(ss);
    }
    std::vector<int> labels(n);
    // The gathering entry writes the sums over its centres (as in a pass):
    // it gets a copy of them, renewed before every call.
    std::vector<double> sums(k * p);
    const olvara::KmeansInput in{x.data(), centres.data(), root.data(), s.n, s.p, s.k};
    const olvara::KmeansInput in_sums{x.data(), sums.data(), root.data(), s.n, s.p, s.k};
    const olvara::KmeansKernels &steps = olvara::kKmeansAvx2;
    const bool gather = olvara::sums_can_be_gathered(s.p, s.k);
    const int reps = std::max(3, static_cast<int>(5e8 / double(n * p * k)));
    double best[2] = {1e9, 1e9};
    for (int run = 0; run < 15; ++run)
      for (int fused = 0; fused < 2; ++fused) {
        const double t0 = now();
        for (int r = 0; r < reps; ++r) {
          std::fill(labels.begin(), labels.end(), 0);
          if (fused && gather) {
            std::copy(centres.begin(), centres.end(), sums.begin());
            steps.assign_and_sum[metric - 1](in_sums, labels.data());
          } else {
            steps.assign[metric - 1](in, labels.data());
          }
        }
        best[fused] = std::min(best[fused], (now() - t0) / reps);
      }
    const double hz = clock_hz();
    const double terms = double(n * p * k);
    std::printf("%6d x %3d, k = %2d: assignment %.3f ms (%.0f%%), with the "
                "centre sums %.3f ms (%.0f%%); clock %.2f GHz\n",
                s.n, s.p, s.k, best[0] * 1e3,
                100 * terms / (best[0] * hz) / limit, best[1] * 1e3,
                100 * terms / (best[1] * hz) / limit, hz / 1e9);
  }
  return 0;
}

// Whole k-means passes of ckmeans_c timed outside R: kmeans_passes itself
// (assignment, centre sums and update, as R's call runs them), per pass as
// (shortest 21-pass call - shortest 1-pass call) / 20 over nine rounds.
// Steadier than the R benchmark on a shared machine, and the same work.
//
//   RINC="$(Rscript -e 'cat(R.home("include"))')"
//   g++ -std=c++17 -O2 -Isrc -I"$RINC" -o /tmp/passes bench/passes.cpp
//       src/kmeans.cpp src/kmeans_update.cpp src/isa.cpp src/kmeans_avx2.cpp
//       src/kmeans_filter_avx2.cpp src/kmeans_baseline.cpp
//       src/block_fit_avx2.cpp src/block_fit_baseline.cpp   (one line)
//   /tmp/passes n p k metric      e.g. /tmp/passes 100000 20 25 1
//   /tmp/passes wide [metric]     the wide-row shapes, see wide_rows()
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kernels.h"

namespace {

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One shape's data and starting centres. Normal noise (no cluster
// structure, so that every call runs all its passes where it can) from
// random rows; or, with `arc`, points along a half circle in a random plane
// plus a little noise, from the first k rows: the clusters then creep along
// the arc for many passes even with few rows, where noise settles at once.
struct Problem {
  int n, p, k, metric;
  std::vector<double> x, start, centres, within;
  std::vector<int> labels, sizes;
  double best[2] = {1e9, 1e9};  // shortest 1-pass and many-pass calls
  int passes[2] = {0, 0};

  Problem(int n_, int p_, int k_, int metric_, bool arc = false)
      : n(n_), p(p_), k(k_), metric(metric_) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal;
    x.resize(static_cast<std::size_t>(n) * p);
    for (double &v : x) v = normal(gen);
    if (arc) {
      std::vector<double> u(p), w(p);
      for (int l = 0; l < p; ++l) {
        u[l] = normal(gen);
        w[l] = normal(gen);
      }
      for (int i = 0; i < n; ++i) {
        const double t = 3.141592653589793 * i / n;
        for (int l = 0; l < p; ++l) {
          double &v = x[i + static_cast<std::size_t>(l) * n];
          v = 10.0 * (std::cos(t) * u[l] + std::sin(t) * w[l]) + 0.1 * v;
        }
      }
    }
    start.resize(static_cast<std::size_t>(k) * p);
    for (int c = 0; c < k; ++c) {
      const std::size_t row = arc ? c : gen() % n;
      for (int l = 0; l < p; ++l)
        start[c + static_cast<std::size_t>(l) * k] = x[row + static_cast<std::size_t>(l) * n];
    }
    centres = start;
    within.resize(k);
    labels.resize(n);
    sizes.resize(k);
  }

  // The many-pass call's limit and the calls per timing, set by calibrate().
  int limit = 21, reps = 1;

  int call(int max_iter) {
    std::copy(start.begin(), start.end(), centres.begin());
    std::fill(labels.begin(), labels.end(), -1);  // as ckmeans_c does
    return olvara::kmeans_passes(x.data(), n, p, centres.data(), k, labels.data(),
                                 max_iter, sizes.data(), within.data(), metric);
  }

  // For shapes that settle within a few passes (few rows): the limit one
  // below the pass that settles, so that every pass of the many-pass call
  // changes labels and updates the centres, and enough calls per timing to
  // take some milliseconds.
  void calibrate() {
    const int settles = call(21);
    limit = settles <= 21 ? std::max(settles - 1, 2) : 21;
    const double t0 = now();
    call(1);
    const double one = now() - t0;
    reps = std::max(1, static_cast<int>(2e-3 / std::max(one, 1e-7)));
  }

  // One round: a 1-pass and a `limit`-pass call, each timed over `reps` calls.
  void round() {
    const int limits[2] = {1, limit};
    for (int v = 0; v < 2; ++v) {
      const double t0 = now();
      for (int r = 0; r < reps; ++r) passes[v] = call(limits[v]);
      best[v] = std::min(best[v], (now() - t0) / reps);
    }
  }

  // Seconds per pass beyond the first, NaN if the many-pass call settled at
  // once.
  double per_pass() const {
    const int extra = std::min(passes[1], limit) - 1;
    return extra >= 1 ? (best[1] - best[0]) / extra : std::nan("");
  }
};

// Rows much longer than the copy buffer: cost per term (n * p * k) of a
// pass against p = 256 at the same n and k, for 20000 rows of noise,
// k = 10, and for 128 rows along an arc (samples clustered by their genes),
// k = 4. The shapes take turns round by round, so that a change in the load
// of a shared host reaches all of them alike.
int wide_rows(int metric) {
  const int shapes[][3] = {{20000, 256, 10}, {20000, 2000, 10},
                           {128, 256, 4},    {128, 2000, 4},   {128, 12625, 4}};
  std::vector<Problem> probs;
  for (const auto &s : shapes) probs.emplace_back(s[0], s[1], s[2], metric, s[0] < 1000);
  for (Problem &q : probs) q.calibrate();
  for (int round = 0; round < 9; ++round)
    for (Problem &q : probs) q.round();
  std::printf("metric %d: ns per term of a pass (ratio to p = 256 at the same n, k)\n", metric);
  double base = 0.0;
  for (const Problem &q : probs) {
    const double per_term = q.per_pass() / (double(q.n) * q.p * q.k);
    if (q.p == 256) base = per_term;
    std::printf("  %6d x %5d, k = %2d: %.3f ns (%.2fx)  [%d passes]\n", q.n, q.p, q.k,
                per_term * 1e9, per_term / base, std::min(q.passes[1], q.limit));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::string(argv[1]) == "wide")
    return wide_rows(argc >= 3 ? std::atoi(argv[2]) : 2);
  if (argc != 5) {
    std::fprintf(stderr, "usage: passes n p k metric | passes wide [metric]\n");
    return 2;
  }
  const int n = std::atoi(argv[1]), p = std::atoi(argv[2]),
            k = std::atoi(argv[3]), metric = std::atoi(argv[4]);
  if (n < 1 || p < 1 || k < 1 || k > n || metric < 1 || metric > 4) {
    std::fprintf(stderr, "need n >= k >= 1, p >= 1 and a metric of 1 to 4\n");
    return 2;
  }
  Problem q(n, p, k, metric);
  for (int round = 0; round < 9; ++round) q.round();
  if (q.passes[1] <= 21)
    std::printf("(the 21-pass call settled after %d passes)\n", q.passes[1]);
  std::printf("%d x %d, k = %d, metric %d: %.3f ms per pass\n", n, p, k, metric,
              q.per_pass() * 1e3);
  return 0;
}

// The six routines against the scalar reference, bit for bit, on a fixed
// grid of shapes larger than the fuzz targets reach: several point and
// centre tiles, rows longer than the copy buffer, 16-row blocks of the
// block fit with their remainders, long strided distances. A plain program
// (no libFuzzer, no R), so that it runs wherever the library compiles,
// under an emulator too. Exits 1 at the first difference, naming it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz_input.h"
#include "olvara.h"
#include "reference.h"

namespace {

using fuzz::Array;

// A fixed stream of test values, the same on every machine: no libm, no
// library distribution whose algorithm may differ.
struct Stream {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Uniform on [-2, 2), 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53 * 4.0 - 2.0; }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// How the values of a case are drawn.
enum Kind {
  kNoise,     // uniform noise: no structure, every pass runs
  kTies,      // small integers: equal points, equal distances, ties
  kSpecial,   // noise with a NaN, an infinity and a zero row among it
  kTiny,      // noise scaled to 1e-170: sums of squares underflow
  kHuge,      // noise scaled to 1e160: sums of squares overflow
  kKinds
};

double draw(Stream &r, Kind kind) {
  switch (kind) {
    case kTies: return static_cast<double>(r.below(3));
    case kTiny: return r.uniform() * 1e-170;
    case kHuge: return r.uniform() * 1e160;
    default: return r.uniform();
  }
}

long cases = 0;

template <typename T>
void fill_from(Array<T> &a, const std::vector<T> &v) {
  for (size_t i = 0; i < a.n; ++i) a[i] = v[i];
}

void kmeans_case(Stream &r, int n, int p, int k, int metric, Kind kind) {
  std::vector<double> x(static_cast<size_t>(n) * p);
  for (double &v : x) v = draw(r, kind);
  if (kind == kSpecial && !x.empty()) {
    x[r.below(static_cast<int>(x.size()))] = NAN;
    x[r.below(static_cast<int>(x.size()))] = INFINITY;
    const int zero_row = r.below(n);
    for (int l = 0; l < p; ++l) x[zero_row + static_cast<size_t>(l) * n] = 0.0;
  }
  // Centres from random rows; with ties, also repeated centres.
  std::vector<double> c(static_cast<size_t>(k) * p);
  for (int j = 0; j < k; ++j) {
    const int row = (kind == kTies && j > 0 && r.below(3) == 0) ? -1 : r.below(n);
    for (int l = 0; l < p; ++l)
      c[j + static_cast<size_t>(l) * k] =
          row < 0 ? c[j - 1 + static_cast<size_t>(l) * k] : x[row + static_cast<size_t>(l) * n];
  }
  const int iter = 10;

  Array<double> data(x.size()), centres(c.size()), wss(k);
  Array<double> r_data(x.size()), r_centres(c.size()), r_wss(k);
  Array<int> labels(n), sizes(k), r_labels(n), r_sizes(k);
  fill_from(data, x); fill_from(r_data, x);
  fill_from(centres, c); fill_from(r_centres, c);
  for (int j = 0; j < k; ++j) {
    wss[j] = r_wss[j] = 0.0;
    sizes[j] = r_sizes[j] = 0;
  }
  for (int i = 0; i < n; ++i) labels[i] = r_labels[i] = 0;

  Array<int> n_a(1), p_a(1), k_a(1), iter_a(1), metric_a(1);
  n_a[0] = n; p_a[0] = p; k_a[0] = k; iter_a[0] = iter; metric_a[0] = metric;
  ckmeans_c(data.p, n_a.p, p_a.p, centres.p, k_a.p, labels.p, iter_a.p, sizes.p, wss.p,
            metric_a.p);
  Array<int> r_passes(1);
  r_passes[0] = ref::ckmeans(r_data.p, n, p, r_centres.p, k, r_labels.p, iter, r_sizes.p,
                             r_wss.p, metric);

  // The case goes into the routine's name, which every failed check prints.
  char name[160];
  std::snprintf(name, sizeof name, "ckmeans_c on %d x %d, k = %d, metric %d, values of kind %d",
                n, p, k, metric, static_cast<int>(kind));
  fuzz::expect_same(name, "labels", labels, r_labels);
  fuzz::expect_same(name, "centres", centres, r_centres);
  fuzz::expect_same(name, "sizes", sizes, r_sizes);
  fuzz::expect_same(name, "within_ss", wss, r_wss);
  fuzz::expect_same(name, "pass count", iter_a, r_passes);
  ++cases;
}

void block_fit_case(Stream &r, int rows, int groups, int variant) {
  const size_t cells = static_cast<size_t>(rows) * groups;
  std::vector<double> M(cells), V(cells), a(groups), b(rows), c(rows), s(rows, 1.0);
  std::vector<int> w(groups);
  for (double &v : a) v = r.uniform();
  for (double &v : b) v = r.uniform();
  for (double &v : c) v = r.uniform();
  for (double &v : V) v = r.uniform() + 2.0;
  int total = 0;
  for (int &v : w) total += v = 1 + r.below(7);
  for (int k = 0; k < rows; ++k)
    for (int l = 0; l < groups; ++l) {
      const size_t j = k + static_cast<size_t>(l) * rows;
      // Variant 1 lies near a rank-one model and settles; the others are
      // noise and run all iterations.
      M[j] = variant == 1 ? (b[k] * a[l] + c[k]) + 0.125 * r.uniform() : r.uniform();
    }
  if (variant == 2) {
    // Rows that fit exactly get the variance floor; a NaN block variance.
    for (size_t j = 0; j < cells; j += 5) V[j] = 0.0;
    for (int k = 0; k < rows; k += 3)
      for (int l = 0; l < groups; ++l) M[k + static_cast<size_t>(l) * rows] = c[k];
    if (cells > 0) V[r.below(static_cast<int>(cells))] = NAN;
  }

  Array<double> m1(cells), v1(cells), a1(groups), b1(rows), c1(rows), s1(rows);
  Array<double> m2(cells), v2(cells), a2(groups), b2(rows), c2(rows), s2(rows);
  Array<int> w1(groups), w2(groups);
  fill_from(m1, M); fill_from(m2, M); fill_from(v1, V); fill_from(v2, V);
  fill_from(a1, a); fill_from(a2, a); fill_from(b1, b); fill_from(b2, b);
  fill_from(c1, c); fill_from(c2, c); fill_from(s1, s); fill_from(s2, s);
  fill_from(w1, w); fill_from(w2, w);
  Array<int> rows_a(1), groups_a(1), total_a(1);
  rows_a[0] = rows; groups_a[0] = groups; total_a[0] = total;
  XPN_MLE_C_C(m1.p, a1.p, b1.p, c1.p, s1.p, v1.p, rows_a.p, groups_a.p, total_a.p, w1.p);
  ref::block_fit(m2.p, a2.p, b2.p, c2.p, s2.p, v2.p, rows, groups, total, w2.p);

  char name[160];
  std::snprintf(name, sizeof name, "XPN_MLE_C_C on %d x %d, variant %d", rows, groups, variant);
  fuzz::expect_same(name, "scores", a1, a2);
  fuzz::expect_same(name, "slopes", b1, b2);
  fuzz::expect_same(name, "offsets", c1, c2);
  fuzz::expect_same(name, "variances", s1, s2);
  ++cases;
}

using Distance = double (*)(double *, double *, int, int, int, int, int);
using RefDistance = double (*)(const double *, const double *, int, int, int, int, int);

void distance_cases(Stream &r, const char *name, Distance lib, RefDistance want) {
  const int lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 1000};
  const int strides[] = {1, 2, 3, -1, -2, 0};
  for (int n : lengths)
    for (int xs : strides)
      for (int ys : strides)
        for (int kind = 0; kind < kKinds; ++kind) {
          // Room for n elements at the stride, read from either end.
          const int span = n > 0 ? (n - 1) * (xs < 0 ? -xs : xs) + 1 : 1;
          const int yspan = n > 0 ? (n - 1) * (ys < 0 ? -ys : ys) + 1 : 1;
          std::vector<double> x(span), y(yspan);
          for (double &v : x) v = draw(r, static_cast<Kind>(kind));
          for (double &v : y) v = draw(r, static_cast<Kind>(kind));
          if (kind == kSpecial && n > 0) y[r.below(yspan)] = NAN;
          const int xo = xs < 0 ? span - 1 : 0, yo = ys < 0 ? yspan - 1 : 0;
          const double got = lib(x.data(), y.data(), n, xo, yo, xs, ys);
          const double ref_value = want(x.data(), y.data(), n, xo, yo, xs, ys);
          if (!fuzz::same_bits(got, ref_value)) {
            std::fprintf(stderr,
                         "\n*** %s differs from the reference: n = %d, strides %d and %d, "
                         "values of kind %d\n    got %a, want %a\n",
                         name, n, xs, ys, kind, got, ref_value);
            fuzz::fail(name, "distance");
          }
          ++cases;
        }
}

}  // namespace

int main() {
  Stream r{0x9E3779B97F4A7C15ULL};

  // K-means: point counts around the 8-point tile, centre counts across
  // several centre tiles (and the tiles of the first, which also forms the
  // points' sums of squares), rows of one column block; longer rows follow.
  const int ns[] = {8, 9, 23, 64, 150};
  const int ps[] = {1, 2, 3, 4, 5, 8, 13, 50};
  const int ks[] = {1, 2, 5, 6, 7, 13};
  for (int n : ns)
    for (int p : ps)
      for (int k : ks)
        for (int metric = 1; metric <= 4; ++metric)
          for (int kind = 0; kind < kKinds; ++kind)
            if (k <= n) kmeans_case(r, n, p, k, metric, static_cast<Kind>(kind));
  // Long rows (no copy buffer) and many centres (centre sums that no longer
  // fit on the stack).
  for (int metric = 1; metric <= 4; ++metric) {
    kmeans_case(r, 40, 513, 3, metric, kNoise);
    kmeans_case(r, 40, 600, 2, metric, kTies);
    kmeans_case(r, 300, 20, 25, metric, kNoise);
    kmeans_case(r, 100, 130, 70, metric, kNoise);
  }
  // Rows of several column blocks taken in panels of point tiles: full and
  // partial panels, a last block of one column or a whole one, the centre
  // counts on both sides of the shortest panel and of the last that leaves
  // room for one tile (8-point tiles), ties that send ranked tiles back to
  // the distances in the last block.
  const int wide[][3] = {{150, 300, 10}, {131, 257, 3},   {70, 300, 31},
                         {70, 264, 32},  {130, 260, 127}, {130, 300, 128}};
  for (const auto &w : wide)
    for (int metric = 1; metric <= 4; ++metric)
      for (int kind = 0; kind < kKinds; ++kind)
        kmeans_case(r, w[0], w[1], w[2], metric, static_cast<Kind>(kind));
  // The code-2 filter (AVX2 copy: rows of 32 to 256 coordinates, centres
  // of 8192 coordinates or more): every kind of value, point tiles whole
  // and in part, the shortest and longest filtered rows.
  const int filtered[][3] = {{100, 32, 256}, {77, 64, 130}, {41, 256, 33}, {64, 200, 41}};
  for (const auto &f : filtered)
    for (int kind = 0; kind < kKinds; ++kind)
      kmeans_case(r, f[0], f[1], f[2], OLVARA_EUCLIDEAN, static_cast<Kind>(kind));
  // Codes 1 and 4 past 512 centres (blocks of 512 centres, chunks of 128
  // points).
  for (int metric : {OLVARA_PEARSON, OLVARA_ABSPEARSON})
    for (int kind = 0; kind < kKinds; ++kind) {
      kmeans_case(r, 150, 3, 1025, metric, static_cast<Kind>(kind));
      kmeans_case(r, 137, 9, 600, metric, static_cast<Kind>(kind));
    }
  const long kmeans_cases = cases;

  // Block fit: rows around the 16-row block and its 4-row remainders, past
  // the prefetch distance; group counts around the 4-group vectors.
  const int rows[] = {1, 3, 4, 5, 15, 16, 17, 20, 33, 48, 49, 64, 65, 97, 130, 500};
  const int groups[] = {1, 2, 3, 4, 5, 7, 9, 10, 13};
  for (int R : rows)
    for (int G : groups)
      for (int variant = 0; variant < 3; ++variant) block_fit_case(r, R, G, variant);
  const long fit_cases = cases - kmeans_cases;

  distance_cases(r, "pearson", pearson, ref::pearson);
  distance_cases(r, "euclidean", euclidean, ref::euclidean);
  distance_cases(r, "manhattan", manhattan, ref::manhattan);
  distance_cases(r, "absolutepearson", absolutepearson, ref::absolutepearson);
  const long distance_cases_run = cases - kmeans_cases - fit_cases;

  std::printf("same bits as the reference: %ld ckmeans_c, %ld XPN_MLE_C_C, %ld distance cases\n",
              kmeans_cases, fit_cases, distance_cases_run);
  return 0;
}

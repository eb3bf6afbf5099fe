// Fuzz target for ckmeans_c, called as .C would call it: every argument an
// array, the scalars one-element arrays, each exactly as long as the sizes
// say. Sizes may be zero or negative; the metric is any int when no pass
// can run and 1..4 otherwise (an unknown code raises an R error, which
// needs a running R). Checks the results against the scalar reference bit
// for bit, the read-only arguments for changes, and the properties every
// result has: labels -1 or 1..k, the pass count within 1..max_iter + 1,
// sizes that add up to the assigned points once a centre update ran.
#include <cmath>

#include "fuzz_input.h"
#include "olvara.h"
#include "reference.h"

using fuzz::Array;
using fuzz::count;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  fuzz::Bytes in{bytes, size};
  fuzz::Values values{&in};
  const char *name = "ckmeans_c";

#ifndef FUZZ_WIDE
  const int n = in.range(-2, 24), p = in.range(-2, 6), k = in.range(-2, 6);
  // Small limits: under the truncating metrics the passes may cycle.
  const int iter = in.range(-2, 12);
  const bool pass_runs = iter >= 1 && n >= 1 && k >= 1;
  const int metric = pass_runs ? in.range(1, 4) : in.any_int();

  Array<double> data(count(n) * count(p)), centres(count(k) * count(p));
  Array<int> labels(count(n)), sizes(count(k));
  Array<double> wss(count(k));
  for (size_t i = 0; i < data.n; ++i) data[i] = values.next();
  const bool from_data = n >= 1 && in.flag();
  for (int c = 0; c < k; ++c)
    for (int l = 0; l < p; ++l) {
      const size_t j = c + static_cast<size_t>(l) * count(k);
      centres[j] = from_data ? data[in.range(0, n - 1) + static_cast<size_t>(l) * n]
                             : values.next();
    }
#else
  // fuzz_ckmeans_wide: shapes on both sides of the kernels' limits, picked
  // by the first byte, the values from a short pattern (fuzz::Pattern) with
  // a few drawn values poked in, so that a large case is a short input.
  // The limits, for the AVX2 tiles of 8 points x 6 centres and the
  // baseline tiles of 4 x 4 (named in src/kernel_limits.h; used in
  // kmeans_panels-inl.h, kmeans_centre_blocks-inl.h, kmeans_sums-inl.h,
  // kmeans_filter_avx2.cpp):
  //   rows of the copy buffer, 1024 doubles: p <= 128 (AVX2), 256 (baseline);
  //   longer rows in panels of 128 or 256 columns while k < 128 (256), of 4
  //   or more tiles while k <= 31 (63), rows read whole, uncopied, beyond;
  //   the centres' roots and code-1 ranks for k <= 512, blocks of 512
  //   centres and chunks of 128 points beyond;
  //   sums gathered during the assignment for p <= 128 and
  //   k * (p rounded up to 4) <= 1024, rows of 1 to 4 through their own
  //   loop; AVX2 centre sums for p >= 4 and k <= 512, eight columns at a
  //   time for k <= 256;
  //   within sums in groups of 1024 / p points, at most 8, for p <= 512;
  //   the code-2 filter for 32 <= p <= 256, k * p >= 8192, n >= 8, with at
  //   most 16 centres kept per point;
  //   ranks given up after 10 missed point tiles in a row (copies of a
  //   centre tie).
  // So that a run stays fast, n is cut to keep n * p * k within 2^19
  // (never below one tile's points).
  enum { kFilter, kBlocks, kLongRows, kGather, kManyPoints, kClasses };
  const int cls = in.u8() % kClasses;
  int n = 1, p = 1, k = 1, metric = 2;
  switch (cls) {
    case kFilter: {
      static const int dims[] = {32, 256};
      p = in.near(28, 264, dims, 2);
      const int terms[] = {(8192 + p - 1) / p};
      k = in.near(1, 300, terms, 1);
      static const int points[] = {8};
      n = in.near(1, 48, points, 1);
      metric = in.range(0, 7) == 0 ? in.range(1, 4) : 2;
      break;
    }
    case kBlocks: {
      static const int centres[] = {512, 1024};
      k = in.near(500, 1100, centres, 2);
      p = in.range(1, 6);
      static const int points[] = {128};
      n = in.near(1, 160, points, 1);
      metric = in.range(0, 7) == 0 ? in.range(2, 3) : in.flag() ? 1 : 4;
      break;
    }
    case kLongRows: {
      static const int dims[] = {128, 256, 512};
      p = in.near(100, 640, dims, 3);
      static const int centres[] = {32, 64, 128, 256};
      k = in.near(1, 300, centres, 4);
      n = in.wide_range(1, 600);
      metric = in.range(1, 4);
      break;
    }
    case kGather: {
      static const int dims[] = {4, 128};
      p = in.near(1, 136, dims, 2);
      const int centres[] = {1024 / ((p + 3) / 4 * 4) + 1, 256, 512};
      k = in.near(1, 600, centres, 3);
      n = in.wide_range(1, 200);
      metric = in.range(1, 4);
      break;
    }
    default: {
      n = in.wide_range(40, 700);
      p = in.range(1, 40);
      k = in.range(2, 24);
      metric = in.range(1, 4);
      break;
    }
  }
  const long cap = (1L << 19) / (static_cast<long>(p) * k);
  if (n > cap) n = cap < 8 ? 8 : static_cast<int>(cap);
  const int iter = in.range(1, 4);

  Array<double> data(count(n) * count(p)), centres(count(k) * count(p));
  Array<int> labels(count(n)), sizes(count(k));
  Array<double> wss(count(k));
  fuzz::Pattern pattern(in);
  for (size_t i = 0; i < data.n; ++i) data[i] = pattern.next();
  fuzz::poke(in, values, data.p, data.n);
  // Centres: rows of the data (some nudged by an ulp), values of their own,
  // or copies of a few rows (ties of whole centres).
  const uint8_t how = in.u8();
  const int few = 1 + (how >> 2) % 4;
  for (int c = 0; c < k; ++c) {
    const size_t row = how % 4 == 3 ? c % few % n : pattern.below(n);
    const bool nudge = how % 4 == 1 && pattern.below(8) == 0;
    for (int l = 0; l < p; ++l) {
      const size_t j = c + static_cast<size_t>(l) * count(k);
      const double v = data[row + static_cast<size_t>(l) * n];
      centres[j] = how % 4 == 2 ? pattern.next() : nudge ? std::nextafter(v, HUGE_VAL) : v;
    }
  }
  fuzz::poke(in, values, centres.p, centres.n);
#endif
  for (size_t i = 0; i < labels.n; ++i) labels[i] = in.any_int();
  for (size_t i = 0; i < sizes.n; ++i) sizes[i] = in.any_int();
  for (size_t i = 0; i < wss.n; ++i) wss[i] = values.next();

#ifdef FUZZ_PRINT_SHAPE
  // (A build for looking at inputs: what each one holds.)
  std::fprintf(stderr, "n %d p %d k %d max_iter %d metric %d\n", n, p, k, iter, metric);
#endif
  Array<int> n_a(1), p_a(1), k_a(1), iter_a(1), metric_a(1);
  n_a[0] = n; p_a[0] = p; k_a[0] = k; iter_a[0] = iter; metric_a[0] = metric;

  // The reference works on its own copies.
  Array<double> data0(data.n), r_centres(centres.n), r_wss(wss.n), centres0(centres.n);
  Array<int> r_labels(labels.n), r_sizes(sizes.n), sizes0(sizes.n);
  data0.copy_from(data); r_centres.copy_from(centres); centres0.copy_from(centres);
  r_wss.copy_from(wss); r_labels.copy_from(labels); r_sizes.copy_from(sizes);
  sizes0.copy_from(sizes);

  ckmeans_c(data.p, n_a.p, p_a.p, centres.p, k_a.p, labels.p, iter_a.p, sizes.p, wss.p,
            metric_a.p);
  Array<int> r_passes(1);
  r_passes[0] = ref::ckmeans(data0.p, n, p, r_centres.p, k, r_labels.p, iter, r_sizes.p,
                             r_wss.p, metric);

  fuzz::expect_unchanged(name, "data changed", data, data0);
  if (n_a[0] != n || p_a[0] != p || k_a[0] != k || metric_a[0] != metric)
    fuzz::fail(name, "a read-only scalar changed");

  const int passes = iter_a[0];
  if (passes < 1 || passes > (iter > 0 ? iter : 0) + 1)
    fuzz::fail(name, "pass count out of range");
  long assigned = 0;
  for (size_t i = 0; i < labels.n; ++i) {
    if (labels[i] == -1) continue;
    if (labels[i] < 1 || labels[i] > k) fuzz::fail(name, "label out of range");
    ++assigned;
  }
  if (passes >= 2) {
    long total = 0;
    for (size_t c = 0; c < sizes.n; ++c) total += sizes[c];
    if (total != assigned) fuzz::fail(name, "sizes do not add up to the assigned points");
  } else {
    if (assigned != 0) fuzz::fail(name, "a point assigned without a centre update");
    fuzz::expect_unchanged(name, "sizes (no update ran) changed", sizes, sizes0);
    fuzz::expect_unchanged(name, "centres (no update ran) changed", centres, centres0);
  }

  fuzz::expect_same(name, "labels", labels, r_labels);
  fuzz::expect_same(name, "centres", centres, r_centres);
  fuzz::expect_same(name, "sizes", sizes, r_sizes);
  fuzz::expect_same(name, "within_ss", wss, r_wss);
  fuzz::expect_same(name, "pass count", iter_a, r_passes);
  return 0;
}

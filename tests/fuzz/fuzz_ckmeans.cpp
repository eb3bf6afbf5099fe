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
  // fuzz_ckmeans_wide: the shapes of the code-2 filter (rows of 30 to 66
  // coordinates, 120 to 260 centres: on both sides of its 8192 centre
  // coordinates) and of codes 1 and 4 past 512 centres. Most values are
  // small multiples of 1/4 about an offset and at a scale of the case
  // (ties, data far from zero, huge and tiny magnitudes); one in 32 is a
  // drawn special value. Centres are rows of the data, some nudged by an
  // ulp, or drawn.
  const bool blocks = in.flag();
  const int n = in.range(1, 24);
  const int p = blocks ? in.range(1, 4) : in.range(30, 66);
  const int k = blocks ? in.range(505, 530) : in.range(120, 260);
  const int iter = in.range(1, 4);
  const int metric = blocks ? (in.flag() ? 1 : 4) : (in.range(0, 7) == 0 ? in.range(1, 4) : 2);
  static const double scales[] = {1.0, 1e150, 1e-150, 1e-160, 1e300, 0x1p-1070};
  static const double offsets[] = {0.0, 1e8, -1e15, 3.0};
  const double scale = scales[in.range(0, 5)], offset = offsets[in.range(0, 3)];

  Array<double> data(count(n) * count(p)), centres(count(k) * count(p));
  Array<int> labels(count(n)), sizes(count(k));
  Array<double> wss(count(k));
  for (size_t i = 0; i < data.n; ++i)
    data[i] = in.u8() < 8 ? values.next()
                          : offset + scale * (static_cast<int8_t>(in.u8()) / 4.0);
  for (int c = 0; c < k; ++c) {
    const uint8_t how = in.u8();
    const int row = how % n;
    for (int l = 0; l < p; ++l) {
      const size_t j = c + static_cast<size_t>(l) * count(k);
      const double v = data[row + static_cast<size_t>(l) * n];
      centres[j] = how >= 248 ? values.next() : how >= 224 ? std::nextafter(v, HUGE_VAL) : v;
    }
  }
#endif
  for (size_t i = 0; i < labels.n; ++i) labels[i] = in.any_int();
  for (size_t i = 0; i < sizes.n; ++i) sizes[i] = in.any_int();
  for (size_t i = 0; i < wss.n; ++i) wss[i] = values.next();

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

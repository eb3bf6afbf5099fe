// Fuzz target for XPN_MLE_C_C, called as .C would call it, with every array
// exactly as long as the counts say (negative counts included: then nothing
// may be touched). Checks the four fitted vectors against the scalar
// reference bit for bit and the six read-only arguments for changes.
#include "fuzz_input.h"
#include "olvara.h"
#include "reference.h"

using fuzz::Array;
using fuzz::count;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  fuzz::Bytes in{bytes, size};
  fuzz::Values values{&in};
  const char *name = "XPN_MLE_C_C";

  // One first byte in 16 (240 and up) picks a tall case: rows on both
  // sides of the fit's 16-row blocks and of the 32 rows ahead that a block
  // prefetches (src/block_fit_rows-inl.h), the values from a short pattern with
  // a few drawn values poked in. Otherwise rows and groups are -2 to 9 and
  // every value is drawn.
  const uint8_t first = in.u8();
  const bool tall = first >= 240;
  static const int kTallRows[] = {16, 32, 48, 64};
  const int rows = tall ? in.near(10, 90, kTallRows, 4) : -2 + first % 12;
  const int groups = tall ? in.range(1, 12) : in.range(-2, 9);
  const size_t R = count(rows), G = count(groups);

  Array<double> M(R * G), V(R * G), a(G), b(R), c(R), s(R);
  Array<int> w(G);
  if (tall) {
    fuzz::Pattern pattern(in);
    const bool exact = in.flag(), unit = in.flag();
    for (size_t i = 0; i < M.n; ++i) M[i] = pattern.next();
    for (size_t i = 0; i < V.n; ++i) V[i] = exact ? 0.0 : pattern.next();
    for (size_t i = 0; i < G; ++i) a[i] = pattern.next();
    for (size_t i = 0; i < R; ++i) b[i] = pattern.next();
    for (size_t i = 0; i < R; ++i) c[i] = pattern.next();
    for (size_t i = 0; i < R; ++i) s[i] = unit ? 1.0 : pattern.next();
    fuzz::poke(in, values, M.p, M.n);
    fuzz::poke(in, values, V.p, V.n);
  } else {
    for (size_t i = 0; i < M.n; ++i) M[i] = values.next();
    for (size_t i = 0; i < V.n; ++i) V[i] = in.flag() ? 0.0 : values.next();
    for (size_t i = 0; i < G; ++i) a[i] = values.next();
    for (size_t i = 0; i < R; ++i) b[i] = values.next();
    for (size_t i = 0; i < R; ++i) c[i] = values.next();
    for (size_t i = 0; i < R; ++i) s[i] = in.flag() ? 1.0 : values.next();
  }
  long long sum_w = 0;
  for (size_t i = 0; i < G; ++i) {
    w[i] = in.u8() < 24 ? in.any_int() : in.range(-3, 12);
    sum_w += w[i];
  }
  int total;
  switch (in.u8() % 6) {
    case 0: total = 0; break;
    case 1: total = in.any_int(); break;
    case 2: total = in.range(-5, 60); break;
    case 3: total = static_cast<int>(sum_w + 1); break;
    default: total = sum_w > INT_MAX || sum_w < INT_MIN ? INT_MAX : static_cast<int>(sum_w);
  }

#ifdef FUZZ_PRINT_SHAPE
  // (A build for looking at inputs: what each one holds.)
  std::fprintf(stderr, "rows %d groups %d total %d\n", rows, groups, total);
#endif
  Array<int> rows_a(1), groups_a(1), total_a(1);
  rows_a[0] = rows; groups_a[0] = groups; total_a[0] = total;

  Array<double> M0(M.n), V0(V.n), ra(a.n), rb(b.n), rc(c.n), rs(s.n);
  Array<int> w0(w.n);
  M0.copy_from(M); V0.copy_from(V); w0.copy_from(w);
  ra.copy_from(a); rb.copy_from(b); rc.copy_from(c); rs.copy_from(s);

  XPN_MLE_C_C(M.p, a.p, b.p, c.p, s.p, V.p, rows_a.p, groups_a.p, total_a.p, w.p);
  ref::block_fit(M0.p, ra.p, rb.p, rc.p, rs.p, V0.p, rows, groups, total, w0.p);

  fuzz::expect_unchanged(name, "block_means changed", M, M0);
  fuzz::expect_unchanged(name, "block_vars changed", V, V0);
  fuzz::expect_unchanged(name, "group_sizes changed", w, w0);
  if (rows_a[0] != rows || groups_a[0] != groups || total_a[0] != total)
    fuzz::fail(name, "a read-only count changed");
  fuzz::expect_same(name, "scores", a, ra);
  fuzz::expect_same(name, "slopes", b, rb);
  fuzz::expect_same(name, "offsets", c, rc);
  fuzz::expect_same(name, "variances", s, rs);
  return 0;
}

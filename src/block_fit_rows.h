// Row-block kernels of the two block-fit passes. This file is included by
// block_fit_passes.cpp once per instruction set, inside a namespace of its
// own, with OLVARA_ROWS_TARGET set to the target attribute (or nothing).
//
// A block is 16 adjacent rows, held as four vectors of four rows. Each lane
// is its row's own accumulator and adds the groups in order, so the rows
// run side by side while each row's sum is formed exactly as the plain loop
// forms it. Sums across rows (a group's score sum, the slope weight, the
// change, the slopes' sum) are single chains that take the rows in order.
// Rows left over after the last full block go through the same code one
// at a time.

constexpr double kVarianceFloor = 2.2250738585072014e-308;

// A block's columns lie a whole column apart, too many streams for the
// hardware prefetcher to follow: each block asks for its columns' lines two
// blocks ahead, where they are still inside the matrix.
constexpr int kPrefetchAhead = 32;

#if defined(__GNUC__) || defined(__clang__)
#define OLVARA_PREFETCH(p) __builtin_prefetch(p)
#define OLVARA_ROWS_INLINE OLVARA_ROWS_TARGET inline __attribute__((always_inline))
typedef double Vec4 __attribute__((vector_size(32)));
OLVARA_ROWS_INLINE Vec4 splat(double x) { return Vec4{x, x, x, x}; }
#if defined(__clang__)
#define OLVARA_SHUFFLE(x, y, i, j, k, l) __builtin_shufflevector(x, y, i, j, k, l)
#else
typedef long long Vec4Index __attribute__((vector_size(32)));
#define OLVARA_SHUFFLE(x, y, i, j, k, l) __builtin_shuffle(x, y, Vec4Index{i, j, k, l})
#endif
// Lanes i, j, k, l of the eight lanes of x and then y.
#define OLVARA_PICK(x, y, i, j, k, l) OLVARA_SHUFFLE(x, y, i, j, k, l)
typedef long long Vec4Bits __attribute__((vector_size(32)));
// Lanes of x where `take` is all ones, lanes of y elsewhere.
OLVARA_ROWS_INLINE Vec4 blend(Vec4Bits take, Vec4 x, Vec4 y) {
  return reinterpret_cast<Vec4>((reinterpret_cast<Vec4Bits>(x) & take) |
                                (reinterpret_cast<Vec4Bits>(y) & ~take));
}
// The variance floor in the lanes that are zero (either sign).
OLVARA_ROWS_INLINE Vec4 floor_zero(Vec4 v) {
  return blend(reinterpret_cast<Vec4Bits>(v == splat(0.0)), splat(kVarianceFloor), v);
}
// Lane by lane, x where it compares greater than y, else y: a NaN in x
// never wins.
OLVARA_ROWS_INLINE Vec4 raise_lanes(Vec4 y, Vec4 x) {
  return blend(reinterpret_cast<Vec4Bits>(x > y), x, y);
}
#else
#define OLVARA_PREFETCH(p) ((void)0)
#define OLVARA_ROWS_INLINE inline
struct Vec4 {
  double v[4];
  double operator[](int i) const { return v[i]; }
};
inline Vec4 splat(double x) { return Vec4{{x, x, x, x}}; }
#define OLVARA_VEC4_OP(op)                                       \
  inline Vec4 operator op(const Vec4 &x, const Vec4 &y) {        \
    return Vec4{{x.v[0] op y.v[0], x.v[1] op y.v[1], x.v[2] op y.v[2], \
                 x.v[3] op y.v[3]}};                             \
  }                                                              \
  inline Vec4 &operator op##=(Vec4 &x, const Vec4 &y) { return x = x op y; }
OLVARA_VEC4_OP(+)
OLVARA_VEC4_OP(-)
OLVARA_VEC4_OP(*)
OLVARA_VEC4_OP(/)
#undef OLVARA_VEC4_OP
inline Vec4 operator-(const Vec4 &x) { return Vec4{{-x.v[0], -x.v[1], -x.v[2], -x.v[3]}}; }
inline Vec4 pick(const Vec4 &x, const Vec4 &y, int i, int j, int k, int l) {
  const auto lane = [&](int n) { return n < 4 ? x.v[n] : y.v[n - 4]; };
  return Vec4{{lane(i), lane(j), lane(k), lane(l)}};
}
#define OLVARA_PICK(x, y, i, j, k, l) pick(x, y, i, j, k, l)
inline Vec4 floor_zero(Vec4 v) {
  for (double &x : v.v) x = (x == 0.0) ? kVarianceFloor : x;
  return v;
}
inline Vec4 raise_lanes(Vec4 y, const Vec4 &x) {
  for (int i = 0; i < 4; ++i) y.v[i] = x.v[i] > y.v[i] ? x.v[i] : y.v[i];
  return y;
}
#endif

OLVARA_ROWS_INLINE Vec4 load(const double *p) {
  Vec4 x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
OLVARA_ROWS_INLINE void store(double *p, const Vec4 &x) { std::memcpy(p, &x, sizeof x); }

// Prefetches the two lines of a 16-row column piece that lies ahead of p.
OLVARA_ROWS_INLINE void fetch_ahead(const double *p) {
  OLVARA_PREFETCH(p + kPrefetchAhead);
  OLVARA_PREFETCH(p + kPrefetchAhead + 8);
}

// Whether the rows ahead of a block starting at k0 are still rows.
inline bool rows_ahead(const BlockFitData &in, int k0) {
  return k0 + 16 + kPrefetchAhead <= in.rows;
}

// Adds the four lanes of x to `sum`, lane 0 first.
OLVARA_ROWS_INLINE double add_lanes(double sum, const Vec4 &x) {
  sum += x[0];
  sum += x[1];
  sum += x[2];
  sum += x[3];
  return sum;
}

// Turns four vectors of four rows (one per group) into four vectors of four
// groups (one per row).
OLVARA_ROWS_INLINE void transpose(Vec4 &x0, Vec4 &x1, Vec4 &x2, Vec4 &x3) {
  const Vec4 lo01 = OLVARA_PICK(x0, x1, 0, 4, 2, 6), hi01 = OLVARA_PICK(x0, x1, 1, 5, 3, 7);
  const Vec4 lo23 = OLVARA_PICK(x2, x3, 0, 4, 2, 6), hi23 = OLVARA_PICK(x2, x3, 1, 5, 3, 7);
  x0 = OLVARA_PICK(lo01, lo23, 0, 1, 4, 5);
  x1 = OLVARA_PICK(hi01, hi23, 0, 1, 4, 5);
  x2 = OLVARA_PICK(lo01, lo23, 2, 3, 6, 7);
  x3 = OLVARA_PICK(hi01, hi23, 2, 3, 6, 7);
}

// Adds four rows' terms of groups l .. l + 3 to their score sums, in row
// order: the terms come with one vector per group, rows in the lanes.
OLVARA_ROWS_INLINE Vec4 add_rows(Vec4 sums, Vec4 t0, Vec4 t1, Vec4 t2, Vec4 t3) {
  transpose(t0, t1, t2, t3);
  sums += t0;
  sums += t1;
  sums += t2;
  sums += t3;
  return sums;
}

// Pass 1 on rows k0 .. k0 + 15.
OLVARA_ROWS_TARGET void offsets_scores_block(const BlockFitData &in, BlockFitState &st,
                                            int k0) {
  const std::ptrdiff_t R = in.rows;
  const double *old_a = st.prev;  // the scores at the start of the iteration
  const double *M = in.M + k0;
  const bool ahead = rows_ahead(in, k0);
  Vec4 b0 = load(st.b + k0), b1 = load(st.b + k0 + 4), b2 = load(st.b + k0 + 8),
       b3 = load(st.b + k0 + 12);
  Vec4 c0 = splat(0.0), c1 = c0, c2 = c0, c3 = c0;
  for (int l = 0; l < in.groups; ++l) {
    const double *m = M + l * R;
    const Vec4 al = splat(old_a[l]);
    const Vec4 wl = splat(static_cast<double>(in.w[l]));
    if (ahead) fetch_ahead(m);
    c0 += (load(m) - b0 * al) * wl;
    c1 += (load(m + 4) - b1 * al) * wl;
    c2 += (load(m + 8) - b2 * al) * wl;
    c3 += (load(m + 12) - b3 * al) * wl;
  }
  const Vec4 N = splat(in.N);
  c0 /= N;
  c1 /= N;
  c2 /= N;
  c3 /= N;
  store(st.c + k0, c0);
  store(st.c + k0 + 4, c1);
  store(st.c + k0 + 8, c2);
  store(st.c + k0 + 12, c3);
  if (st.flip) {
    b0 = -b0;
    b1 = -b1;
    b2 = -b2;
    b3 = -b3;
  }
  const Vec4 s0 = load(st.s + k0), s1 = load(st.s + k0 + 4), s2 = load(st.s + k0 + 8),
             s3 = load(st.s + k0 + 12);
  double weight = st.slope_weight;
  weight = add_lanes(weight, (b0 * b0) / s0);
  weight = add_lanes(weight, (b1 * b1) / s1);
  weight = add_lanes(weight, (b2 * b2) / s2);
  weight = add_lanes(weight, (b3 * b3) / s3);
  st.slope_weight = weight;

  // Four groups at a time, each lane one group's sum, so that four chains
  // advance with every add.
  double *a = st.a;
  int l = 0;
  for (; l + 4 <= in.groups; l += 4) {
    const double *m0 = M + l * R, *m1 = m0 + R, *m2 = m1 + R, *m3 = m2 + R;
    Vec4 sums = load(a + l);
    sums = add_rows(sums, ((load(m0) - c0) * b0) / s0, ((load(m1) - c0) * b0) / s0,
                    ((load(m2) - c0) * b0) / s0, ((load(m3) - c0) * b0) / s0);
    sums = add_rows(sums, ((load(m0 + 4) - c1) * b1) / s1, ((load(m1 + 4) - c1) * b1) / s1,
                    ((load(m2 + 4) - c1) * b1) / s1, ((load(m3 + 4) - c1) * b1) / s1);
    sums = add_rows(sums, ((load(m0 + 8) - c2) * b2) / s2, ((load(m1 + 8) - c2) * b2) / s2,
                    ((load(m2 + 8) - c2) * b2) / s2, ((load(m3 + 8) - c2) * b2) / s2);
    sums = add_rows(sums, ((load(m0 + 12) - c3) * b3) / s3,
                    ((load(m1 + 12) - c3) * b3) / s3, ((load(m2 + 12) - c3) * b3) / s3,
                    ((load(m3 + 12) - c3) * b3) / s3);
    store(a + l, sums);
  }
  for (; l < in.groups; ++l) {
    const double *m = M + l * R;
    const Vec4 t0 = ((load(m) - c0) * b0) / s0;
    const Vec4 t1 = ((load(m + 4) - c1) * b1) / s1;
    const Vec4 t2 = ((load(m + 8) - c2) * b2) / s2;
    const Vec4 t3 = ((load(m + 12) - c3) * b3) / s3;
    a[l] = add_lanes(add_lanes(add_lanes(add_lanes(a[l], t0), t1), t2), t3);
  }
}

// Pass 1 on the single row k.
OLVARA_ROWS_TARGET void offsets_scores_row(const BlockFitData &in, BlockFitState &st,
                                          int k) {
  const std::ptrdiff_t R = in.rows;
  const double *old_a = st.prev;
  const double *M = in.M + k;
  double b = st.b[k];
  double sum = 0.0;
  for (int l = 0; l < in.groups; ++l)
    sum += (M[l * R] - b * old_a[l]) * static_cast<double>(in.w[l]);
  const double c = sum / in.N;
  st.c[k] = c;
  if (st.flip) b = -b;
  const double s = st.s[k];
  st.slope_weight += (b * b) / s;
  for (int l = 0; l < in.groups; ++l) st.a[l] += ((M[l * R] - c) * b) / s;
}

// Pass 2 on rows k0 .. k0 + 15.
OLVARA_ROWS_TARGET void slopes_variances_block(const BlockFitData &in, BlockFitState &st,
                                              int k0) {
  const std::ptrdiff_t R = in.rows;
  const double *M = in.M + k0;
  const double *V = in.V + k0;
  const double *a = st.a;
  const bool ahead = rows_ahead(in, k0);
  const Vec4 c0 = load(st.c + k0), c1 = load(st.c + k0 + 4), c2 = load(st.c + k0 + 8),
             c3 = load(st.c + k0 + 12);
  Vec4 b0 = splat(0.0), b1 = b0, b2 = b0, b3 = b0;
  for (int l = 0; l < in.groups; ++l) {
    const double *m = M + l * R;
    const Vec4 al = splat(a[l]);
    const Vec4 wl = splat(static_cast<double>(in.w[l]));
    if (ahead) fetch_ahead(m);
    b0 += ((load(m) - c0) * al) * wl;
    b1 += ((load(m + 4) - c1) * al) * wl;
    b2 += ((load(m + 8) - c2) * al) * wl;
    b3 += ((load(m + 12) - c3) * al) * wl;
  }
  const Vec4 T = splat(st.score_weight);
  b0 /= T;
  b1 /= T;
  b2 /= T;
  b3 /= T;
  Vec4 v0 = splat(0.0), v1 = v0, v2 = v0, v3 = v0;
  for (int l = 0; l < in.groups; ++l) {
    const double *m = M + l * R;
    const double *v = V + l * R;
    const Vec4 al = splat(a[l]);
    const Vec4 wl = splat(static_cast<double>(in.w[l]));
    if (ahead) fetch_ahead(v);
    const Vec4 e0 = (load(m) - c0) - al * b0;
    const Vec4 e1 = (load(m + 4) - c1) - al * b1;
    const Vec4 e2 = (load(m + 8) - c2) - al * b2;
    const Vec4 e3 = (load(m + 12) - c3) - al * b3;
    v0 += (e0 * e0 + load(v)) * wl;
    v1 += (e1 * e1 + load(v + 4)) * wl;
    v2 += (e2 * e2 + load(v + 8)) * wl;
    v3 += (e3 * e3 + load(v + 12)) * wl;
  }
  const Vec4 N = splat(in.N);
  v0 /= N;
  v1 /= N;
  v2 /= N;
  v3 /= N;
  store(st.b + k0, b0);
  store(st.b + k0 + 4, b1);
  store(st.b + k0 + 8, b2);
  store(st.b + k0 + 12, b3);
  store(st.s + k0, floor_zero(v0));
  store(st.s + k0 + 4, floor_zero(v1));
  store(st.s + k0 + 8, floor_zero(v2));
  store(st.s + k0 + 12, floor_zero(v3));

  // The change and the slopes' sum take the rows in order; the largest
  // value does not depend on the order.
  double *prev_b = st.prev + in.groups + k0;
  const Vec4 d0 = load(prev_b) - b0, d1 = load(prev_b + 4) - b1,
             d2 = load(prev_b + 8) - b2, d3 = load(prev_b + 12) - b3;
  st.delta = add_lanes(add_lanes(add_lanes(add_lanes(st.delta, d0 * d0), d1 * d1), d2 * d2),
                       d3 * d3);
  st.slope_sum = add_lanes(add_lanes(add_lanes(add_lanes(st.slope_sum, b0), b1), b2), b3);
  store(prev_b, b0);
  store(prev_b + 4, b1);
  store(prev_b + 8, b2);
  store(prev_b + 12, b3);
  // Each lane starts at 0.0, as the largest value does, so that a NaN
  // slope cannot hide the values after it in its lane.
  const Vec4 top =
      raise_lanes(raise_lanes(raise_lanes(raise_lanes(splat(0.0), b0), b1), b2), b3);
  double largest = st.largest;
  for (int r = 0; r < 4; ++r) largest = top[r] > largest ? top[r] : largest;
  st.largest = largest;
}

// Pass 2 on the single row k.
OLVARA_ROWS_TARGET void slopes_variances_row(const BlockFitData &in, BlockFitState &st,
                                            int k) {
  const std::ptrdiff_t R = in.rows;
  const double *M = in.M + k;
  const double *V = in.V + k;
  const double *a = st.a;
  const double c = st.c[k];
  double sum = 0.0;
  for (int l = 0; l < in.groups; ++l)
    sum += ((M[l * R] - c) * a[l]) * static_cast<double>(in.w[l]);
  const double b = sum / st.score_weight;
  sum = 0.0;
  for (int l = 0; l < in.groups; ++l) {
    const double e = (M[l * R] - c) - a[l] * b;
    sum += (e * e + V[l * R]) * static_cast<double>(in.w[l]);
  }
  const double v = sum / in.N;
  st.b[k] = b;
  st.s[k] = (v == 0.0) ? kVarianceFloor : v;
  double &prev_b = st.prev[in.groups + k];
  const double d = prev_b - b;
  st.delta += d * d;
  prev_b = b;
  st.largest = b > st.largest ? b : st.largest;
  st.slope_sum += b;
}

OLVARA_ROWS_TARGET void offsets_scores(const BlockFitData &in, BlockFitState &st) {
  int k = 0;
  for (; k + 16 <= in.rows; k += 16) offsets_scores_block(in, st, k);
  for (; k < in.rows; ++k) offsets_scores_row(in, st, k);
}

OLVARA_ROWS_TARGET void slopes_variances(const BlockFitData &in, BlockFitState &st) {
  st.slope_sum = 0.0;
  int k = 0;
  for (; k + 16 <= in.rows; k += 16) slopes_variances_block(in, st, k);
  for (; k < in.rows; ++k) slopes_variances_row(in, st, k);
}

#undef OLVARA_ROWS_INLINE

// Row-block kernels of the two block-fit passes. Included by
// block_fit_baseline.cpp and block_fit_avx2.cpp, each inside an anonymous
// namespace of its own, with OLVARA_ROWS_TARGET set to the target attribute
// (or nothing) and OLVARA_ROWS_WIDE to 1 for the AVX2 copy, 0 for the
// baseline one. No include guard: one inclusion per copy.
//
// A block is 16 adjacent rows, held as four vectors of four rows. Each lane
// is its row's own accumulator and adds the groups in order, so the rows
// run side by side while each row's sum is formed exactly as the plain loop
// forms it. Sums across rows (a group's score sum, the slope weight, the
// change, the slopes' sum) are single chains that take the rows in order.
// Rows left over after the last full block go through the same code four
// at a time, and the last few one at a time.

constexpr double kVarianceFloor = 2.2250738585072014e-308;

// A block's columns lie a whole column apart, too many streams for the
// hardware prefetcher to follow: each block asks for its columns' lines two
// blocks ahead, where they are still inside the matrix.
constexpr int kPrefetchAhead = 32;

#if (defined(__GNUC__) || defined(__clang__)) && OLVARA_ROWS_WIDE
// The AVX2 copy: one 256-bit register per Vec4.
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
#elif defined(__GNUC__) || defined(__clang__)
// The baseline copy: a Vec4 is two vectors of two lanes (SSE2 on x86-64,
// NEON on aarch64). No vector wider than the baseline's registers appears
// in a signature, so no function's calling convention depends on the
// instruction set.
#define OLVARA_PREFETCH(p) __builtin_prefetch(p)
#define OLVARA_ROWS_INLINE inline __attribute__((always_inline))
typedef double Vec2 __attribute__((vector_size(16)));
typedef long long Vec2Bits __attribute__((vector_size(16)));
struct Vec4 {
  Vec2 lo, hi;  // lanes 0, 1 and 2, 3
  double operator[](int i) const { return i < 2 ? lo[i] : hi[i - 2]; }
};
OLVARA_ROWS_INLINE Vec2 splat2(double x) { return Vec2{x, x}; }
OLVARA_ROWS_INLINE Vec4 splat(double x) { return Vec4{splat2(x), splat2(x)}; }
#define OLVARA_VEC4_OP(op)                                                   \
  OLVARA_ROWS_INLINE Vec4 operator op(const Vec4 &x, const Vec4 &y) {        \
    return Vec4{x.lo op y.lo, x.hi op y.hi};                                 \
  }                                                                          \
  OLVARA_ROWS_INLINE Vec4 &operator op##=(Vec4 &x, const Vec4 &y) { return x = x op y; }
OLVARA_VEC4_OP(+)
OLVARA_VEC4_OP(-)
OLVARA_VEC4_OP(*)
OLVARA_VEC4_OP(/)
#undef OLVARA_VEC4_OP
OLVARA_ROWS_INLINE Vec4 operator-(const Vec4 &x) { return Vec4{-x.lo, -x.hi}; }
// Half h of the four halves of x and then y.
template <int h>
OLVARA_ROWS_INLINE Vec2 half(const Vec4 &x, const Vec4 &y) {
  if constexpr (h == 0) return x.lo;
  if constexpr (h == 1) return x.hi;
  if constexpr (h == 2) return y.lo;
  return y.hi;
}
// Lanes i and j of the eight lanes of x and then y.
template <int i, int j>
OLVARA_ROWS_INLINE Vec2 pick2(const Vec4 &x, const Vec4 &y) {
#if defined(__clang__)
  return __builtin_shufflevector(half<i / 2>(x, y), half<j / 2>(x, y), i % 2, 2 + j % 2);
#else
  return __builtin_shuffle(half<i / 2>(x, y), half<j / 2>(x, y), Vec2Bits{i % 2, 2 + j % 2});
#endif
}
template <int i, int j, int k, int l>
OLVARA_ROWS_INLINE Vec4 pick(const Vec4 &x, const Vec4 &y) {
  return Vec4{pick2<i, j>(x, y), pick2<k, l>(x, y)};
}
#define OLVARA_PICK(x, y, i, j, k, l) pick<i, j, k, l>(x, y)
// m ? x : y, lane by lane.
OLVARA_ROWS_INLINE Vec2 blend2(Vec2Bits m, Vec2 x, Vec2 y) {
  return reinterpret_cast<Vec2>((reinterpret_cast<Vec2Bits>(x) & m) |
                                (reinterpret_cast<Vec2Bits>(y) & ~m));
}
// The variance floor in the lanes that are zero (either sign).
OLVARA_ROWS_INLINE Vec2 floor_zero2(Vec2 v) {
  return blend2(reinterpret_cast<Vec2Bits>(v == splat2(0.0)), splat2(kVarianceFloor), v);
}
OLVARA_ROWS_INLINE Vec4 floor_zero(const Vec4 &v) {
  return Vec4{floor_zero2(v.lo), floor_zero2(v.hi)};
}
// Lane by lane, x where it compares greater than y, else y: a NaN in x
// never wins.
OLVARA_ROWS_INLINE Vec4 raise_lanes(const Vec4 &y, const Vec4 &x) {
  return Vec4{blend2(reinterpret_cast<Vec2Bits>(x.lo > y.lo), x.lo, y.lo),
              blend2(reinterpret_cast<Vec2Bits>(x.hi > y.hi), x.hi, y.hi)};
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

// The loops over a block's vectors are unrolled (OLVARA_UNROLL, isa.h), so
// that the vectors stay in registers.

// Pass 1 on the 4 * Q rows from k0 on, Q vectors of four rows.
template <int Q>
OLVARA_ROWS_TARGET void offsets_scores_block(const BlockFitData &in, BlockFitState &st,
                                            int k0) {
  const std::ptrdiff_t R = in.rows;
  const double *old_a = st.prev;  // the scores at the start of the iteration
  const double *M = in.M + k0;
  const bool ahead = rows_ahead(in, k0);
  Vec4 b[Q], c[Q], s[Q];
  OLVARA_UNROLL
  for (int q = 0; q < Q; ++q) {
    b[q] = load(st.b + k0 + 4 * q);
    c[q] = splat(0.0);
  }
  for (int l = 0; l < in.groups; ++l) {
    const double *m = M + l * R;
    const Vec4 al = splat(old_a[l]);
    const Vec4 wl = splat(static_cast<double>(in.w[l]));
    if (ahead) fetch_ahead(m);
    OLVARA_UNROLL
    for (int q = 0; q < Q; ++q) c[q] += (load(m + 4 * q) - b[q] * al) * wl;
  }
  const Vec4 N = splat(in.N);
  double weight = st.slope_weight;
  OLVARA_UNROLL
  for (int q = 0; q < Q; ++q) {
    c[q] /= N;
    store(st.c + k0 + 4 * q, c[q]);
    if (st.flip) b[q] = -b[q];
    s[q] = load(st.s + k0 + 4 * q);
    weight = add_lanes(weight, (b[q] * b[q]) / s[q]);
  }
  st.slope_weight = weight;

  // Four groups at a time, each lane one group's sum, so that four chains
  // advance with every add.
  double *a = st.a;
  int l = 0;
  for (; l + 4 <= in.groups; l += 4) {
    const double *m0 = M + l * R, *m1 = m0 + R, *m2 = m1 + R, *m3 = m2 + R;
    Vec4 sums = load(a + l);
    OLVARA_UNROLL
    for (int q = 0; q < Q; ++q) {
      const int r = 4 * q;
      sums = add_rows(sums, ((load(m0 + r) - c[q]) * b[q]) / s[q],
                      ((load(m1 + r) - c[q]) * b[q]) / s[q],
                      ((load(m2 + r) - c[q]) * b[q]) / s[q],
                      ((load(m3 + r) - c[q]) * b[q]) / s[q]);
    }
    store(a + l, sums);
  }
  for (; l < in.groups; ++l) {
    const double *m = M + l * R;
    double sum = a[l];
    OLVARA_UNROLL
    for (int q = 0; q < Q; ++q)
      sum = add_lanes(sum, ((load(m + 4 * q) - c[q]) * b[q]) / s[q]);
    a[l] = sum;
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

// Pass 2 on the 4 * Q rows from k0 on.
template <int Q>
OLVARA_ROWS_TARGET void slopes_variances_block(const BlockFitData &in, BlockFitState &st,
                                              int k0) {
  const std::ptrdiff_t R = in.rows;
  const double *M = in.M + k0;
  const double *V = in.V + k0;
  const double *a = st.a;
  const bool ahead = rows_ahead(in, k0);
  Vec4 c[Q], b[Q], v[Q];
  OLVARA_UNROLL
  for (int q = 0; q < Q; ++q) {
    c[q] = load(st.c + k0 + 4 * q);
    b[q] = splat(0.0);
  }
  for (int l = 0; l < in.groups; ++l) {
    const double *m = M + l * R;
    const Vec4 al = splat(a[l]);
    const Vec4 wl = splat(static_cast<double>(in.w[l]));
    if (ahead) fetch_ahead(m);
    OLVARA_UNROLL
    for (int q = 0; q < Q; ++q) b[q] += ((load(m + 4 * q) - c[q]) * al) * wl;
  }
  const Vec4 T = splat(st.score_weight);
  OLVARA_UNROLL
  for (int q = 0; q < Q; ++q) {
    b[q] /= T;
    v[q] = splat(0.0);
  }
  for (int l = 0; l < in.groups; ++l) {
    const double *m = M + l * R;
    const double *vl = V + l * R;
    const Vec4 al = splat(a[l]);
    const Vec4 wl = splat(static_cast<double>(in.w[l]));
    if (ahead) fetch_ahead(vl);
    OLVARA_UNROLL
    for (int q = 0; q < Q; ++q) {
      const Vec4 e = (load(m + 4 * q) - c[q]) - al * b[q];
      v[q] += (e * e + load(vl + 4 * q)) * wl;
    }
  }

  // The change and the slopes' sum take the rows in order; the largest
  // value does not depend on the order. Each lane of `top` starts at 0.0,
  // as the largest value does, so that a NaN slope cannot hide the values
  // after it in its lane.
  const Vec4 N = splat(in.N);
  double *prev_b = st.prev + in.groups + k0;
  double delta = st.delta, sum = st.slope_sum;
  Vec4 top = splat(0.0);
  OLVARA_UNROLL
  for (int q = 0; q < Q; ++q) {
    store(st.b + k0 + 4 * q, b[q]);
    store(st.s + k0 + 4 * q, floor_zero(v[q] / N));
    const Vec4 d = load(prev_b + 4 * q) - b[q];
    delta = add_lanes(delta, d * d);
    sum = add_lanes(sum, b[q]);
    store(prev_b + 4 * q, b[q]);
    top = raise_lanes(top, b[q]);
  }
  st.delta = delta;
  st.slope_sum = sum;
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

// Blocks of 16 rows, then the rows left over: four at a time while there
// are four, then one by one.
OLVARA_ROWS_TARGET void offsets_scores(const BlockFitData &in, BlockFitState &st) {
  int k = 0;
  for (; k + 16 <= in.rows; k += 16) offsets_scores_block<4>(in, st, k);
  for (; k + 4 <= in.rows; k += 4) offsets_scores_block<1>(in, st, k);
  for (; k < in.rows; ++k) offsets_scores_row(in, st, k);
}

OLVARA_ROWS_TARGET void slopes_variances(const BlockFitData &in, BlockFitState &st) {
  st.slope_sum = 0.0;
  int k = 0;
  for (; k + 16 <= in.rows; k += 16) slopes_variances_block<4>(in, st, k);
  for (; k + 4 <= in.rows; k += 4) slopes_variances_block<1>(in, st, k);
  for (; k < in.rows; ++k) slopes_variances_row(in, st, k);
}

#undef OLVARA_ROWS_INLINE
#undef OLVARA_PICK
#undef OLVARA_PREFETCH
#ifdef OLVARA_SHUFFLE
#undef OLVARA_SHUFFLE
#endif

// Turning fuzz bytes into sizes, offsets, strides and doubles, heap arrays
// of exactly the length a call needs, and bit-for-bit checks that stop the
// run with a message.
#ifndef OLVARA_FUZZ_INPUT_H
#define OLVARA_FUZZ_INPUT_H

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <R_ext/Arith.h>

namespace fuzz {

// Reads the input front to back; past its end every read gives 0.
struct Bytes {
  const uint8_t *p;
  size_t n;

  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
    return v;
  }
  // A value in lo..hi (a span of at most 256).
  int range(int lo, int hi) { return lo + static_cast<int>(u8() % (hi - lo + 1)); }
  bool flag() { return u8() & 1; }

  // A value in lo..hi, for spans past 256 too (two bytes).
  int wide_range(int lo, int hi) {
    const unsigned v = (static_cast<unsigned>(u8()) << 8) | u8();
    return lo + static_cast<int>(v % static_cast<unsigned>(hi - lo + 1));
  }

  // A size on either side of one of the `count` limits in `edges` (from
  // three below it to four above: a byte 128 + 8 i + 3 + offset for limit
  // i), or, for a byte below 128, anywhere in lo..hi; never outside lo..hi.
  int near(int lo, int hi, const int *edges, int count) {
    const uint8_t b = u8();
    int v = b < 128 ? wide_range(lo, hi) : edges[((b >> 3) & 15) % count] + (b & 7) - 3;
    return v < lo ? lo : v > hi ? hi : v;
  }

  // Any int, leaning to the small ones and the extremes.
  int any_int() {
    switch (u8() % 8) {
      case 0: return INT_MAX;
      case 1: return INT_MIN;
      case 2: return static_cast<int>(static_cast<uint32_t>(u64()));
      default: return range(-128, 127);
    }
  }
};

// Doubles drawn to hit the cases that matter: NaN (three payloads, R's NA
// among them), infinities, signed zeros, subnormals, huge values, values
// whose truncation leaves the 32-bit range, and exact ties (small
// multiples of 1/4, and repeats of earlier draws).
struct Values {
  Bytes *in;
  double recent[8] = {0};
  unsigned count = 0;

  static double from_bits(uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
  }

  double next() {
    double v;
    const uint8_t kind = in->u8();
    switch (kind) {
      case 0: v = std::numeric_limits<double>::quiet_NaN(); break;
      case 1: v = -std::numeric_limits<double>::quiet_NaN(); break;
      case 2: v = from_bits(0x7FF00000000007A2ULL); break;  // R's NA
      case 3: v = std::numeric_limits<double>::infinity(); break;
      case 4: v = -std::numeric_limits<double>::infinity(); break;
      case 5: v = 0.0; break;
      case 6: v = -0.0; break;
      case 7: v = std::numeric_limits<double>::denorm_min(); break;
      case 8: v = -3 * std::numeric_limits<double>::denorm_min(); break;
      case 9: v = DBL_MIN; break;
      case 10: v = DBL_MIN / 2; break;
      case 11: v = DBL_MAX; break;
      case 12: v = -DBL_MAX; break;
      case 13: v = 1e300; break;
      case 14: v = -1e154; break;
      case 15: v = 2147483648.5; break;
      case 16: v = -2147483649.75; break;
      case 17: v = 1e-300; break;
      case 18: case 19: case 20: case 21: case 22: case 23:
        v = recent[in->u8() % 8];
        break;
      case 24: case 25: case 26: case 27:
        v = from_bits(in->u64());
        break;
      default:
        v = static_cast<int8_t>(in->u8()) / 4.0;
        break;
    }
    recent[count++ % 8] = v;
    return v;
  }
};

// Many doubles from a few bytes, so that a large case is a short input:
// a xorshift stream seeded by the input gives small multiples of 1/4, from
// `levels` of them (few levels: many exact ties), at the case's scale
// about its offset.
struct Pattern {
  uint64_t s;
  int levels;
  double scale, offset;

  explicit Pattern(Bytes &in) {
    static const int kLevels[] = {1, 2, 3, 5, 9, 17, 64, 256};
    static const double kScales[] = {1.0, 1.0, 1e150, 1e-150, 1e-160, 1e300, 0x1p-1070, 0x1p490};
    static const double kOffsets[] = {0.0, 0.0, 1e8, -1e15, 3.0, 0.5};
    s = 0x9E3779B97F4A7C15ULL ^ (static_cast<uint64_t>(in.u8()) << 8 | in.u8());
    levels = kLevels[in.u8() % 8];
    scale = kScales[in.u8() % 8];
    offset = kOffsets[in.u8() % 6];
  }
  uint64_t bits() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // An index in 0 .. n - 1 (n >= 1).
  size_t below(size_t n) { return static_cast<size_t>(bits() % n); }
  double next() {
    const int step = static_cast<int>(bits() % static_cast<uint64_t>(levels)) - levels / 2;
    return offset + scale * (step / 4.0);
  }
};

// Up to 15 elements of a[0 .. n-1], at positions the input names, set to
// drawn values (specials, repeats, any bits): the odd NaN, infinity or
// huge value in a patterned case.
inline void poke(Bytes &in, Values &values, double *a, size_t n) {
  const int pokes = in.u8() % 16;
  for (int j = 0; j < pokes && n > 0; ++j) {
    const size_t at = ((static_cast<size_t>(in.u8()) << 16) | (in.u8() << 8) | in.u8()) % n;
    a[at] = values.next();
  }
}

// A heap array of exactly n elements (malloc(0) for none), so that
// AddressSanitizer reports the first access outside it.
template <typename T>
struct Array {
  T *p;
  size_t n;
  explicit Array(size_t len) : p(static_cast<T *>(std::malloc(len * sizeof(T)))), n(len) {
    if (p == nullptr && len > 0) std::abort();
  }
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  ~Array() { std::free(p); }
  T &operator[](size_t i) { return p[i]; }
  const T &operator[](size_t i) const { return p[i]; }
  void copy_from(const Array &o) {
    if (n > 0) std::memcpy(p, o.p, n * sizeof(T));
  }
};

// Every bit the same, except that any two NaNs count as the same: IEEE 754
// leaves open which payload comes out of an operation on two NaNs, and
// compilers swap the operands of commutative operations, so where R's NA
// meets another NaN either may come out. Signs of zeros, subnormals and all
// other bits count.
inline bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}
inline bool same_bits(int a, int b) { return a == b; }

template <typename T>
bool same_bits(const Array<T> &a, const Array<T> &b) {
  if (a.n != b.n) return false;
  for (size_t i = 0; i < a.n; ++i)
    if (!same_bits(a.p[i], b.p[i])) return false;
  return true;
}

inline uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

[[noreturn]] inline void fail(const char *routine, const char *what) {
  std::fprintf(stderr, "\n*** %s: %s\n", routine, what);
  std::abort();
}

template <typename T>
void expect_same(const char *routine, const char *what, const Array<T> &got,
                 const Array<T> &want) {
  if (same_bits(got, want)) return;
  for (size_t i = 0; i < got.n && i < want.n; ++i)
    if (!same_bits(got.p[i], want.p[i])) {
      std::fprintf(stderr, "\n*** %s: %s differs at element %zu\n", routine, what, i);
      if constexpr (sizeof(T) == sizeof(double))
        std::fprintf(stderr, "    got %a (%016llx), want %a (%016llx)\n",
                     static_cast<double>(got.p[i]),
                     static_cast<unsigned long long>(bits_of(got.p[i])),
                     static_cast<double>(want.p[i]),
                     static_cast<unsigned long long>(bits_of(want.p[i])));
      else
        std::fprintf(stderr, "    got %d, want %d\n", static_cast<int>(got.p[i]),
                     static_cast<int>(want.p[i]));
      break;
    }
  fail(routine, what);
}

// Arrays a routine must leave alone: every bit, NaN payloads included.
template <typename T>
void expect_unchanged(const char *routine, const char *what, const Array<T> &now,
                      const Array<T> &before) {
  if (now.n != before.n ||
      (now.n > 0 && std::memcmp(now.p, before.p, now.n * sizeof(T)) != 0))
    fail(routine, what);
}

inline size_t count(int v) { return v > 0 ? static_cast<size_t>(v) : 0; }

}  // namespace fuzz

#endif

// Fuzz target for one distance routine, chosen at build time with
// -DFUZZ_DISTANCE=pearson (or euclidean, manhattan, absolutepearson).
// Builds two strided vectors from the input, in arrays that end exactly at
// the last element the strides reach (empty when n < 1, with any offsets
// and strides then), possibly one array for both, and checks the result
// against the scalar reference bit for bit and the arrays for changes.
#include "fuzz_input.h"
#include "olvara.h"
#include "reference.h"

#ifndef FUZZ_DISTANCE
#error "build with -DFUZZ_DISTANCE=<routine>"
#endif
#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)

namespace {

struct Layout {
  int offset = 0, stride = 0;
  size_t len = 0;  // elements the strides reach, from index 0
};

// Offset and stride of a vector of n >= 1 elements; `lead` elements lie
// before the lowest one read.
Layout strided_layout(fuzz::Bytes &in, int n) {
  Layout v;
  v.stride = in.range(-4, 4) * (in.u8() < 16 ? 37 : 1);
  const int lead = in.range(0, 3);
  const long span = static_cast<long>(n - 1) * (v.stride < 0 ? -v.stride : v.stride);
  v.offset = lead + static_cast<int>(v.stride < 0 ? span : 0);
  v.len = static_cast<size_t>(lead + span + 1);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Bytes in{data, size};
  fuzz::Values values{&in};
  const char *name = FUZZ_STR(FUZZ_DISTANCE);

  const int n = in.range(-3, 40);
  const bool shared = in.range(0, 3) == 0;
  Layout x, y;
  if (n >= 1) {
    x = strided_layout(in, n);
    y = strided_layout(in, n);
    if (shared) x.len = y.len = x.len > y.len ? x.len : y.len;
  } else {
    // Nothing may be read: any offsets and strides, empty arrays.
    x.offset = in.any_int(); y.offset = in.any_int();
    x.stride = in.any_int(); y.stride = in.any_int();
  }

  fuzz::Array<double> xa(x.len), ya(shared ? 0 : y.len);
  for (size_t i = 0; i < xa.n; ++i) xa[i] = values.next();
  for (size_t i = 0; i < ya.n; ++i) ya[i] = values.next();
  double *yp = shared ? xa.p : ya.p;
  fuzz::Array<double> x0(xa.n), y0(ya.n);
  x0.copy_from(xa);
  y0.copy_from(ya);

  const double got = FUZZ_DISTANCE(xa.p, yp, n, x.offset, y.offset, x.stride, y.stride);
  const double want =
      ref::FUZZ_DISTANCE(xa.p, yp, n, x.offset, y.offset, x.stride, y.stride);

  fuzz::expect_unchanged(name, "x changed", xa, x0);
  fuzz::expect_unchanged(name, "y changed", ya, y0);
  if (!fuzz::same_bits(got, want)) {
    std::fprintf(stderr, "\n*** %s(n %d, offsets %d %d, strides %d %d): got %a (%016llx), "
                 "want %a (%016llx)\n", name, n, x.offset, y.offset, x.stride, y.stride,
                 got, static_cast<unsigned long long>(fuzz::bits_of(got)), want,
                 static_cast<unsigned long long>(fuzz::bits_of(want)));
    fuzz::fail(name, "result differs from the reference");
  }
  return 0;
}

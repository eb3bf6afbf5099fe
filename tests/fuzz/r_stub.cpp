// What the library and the targets take from libR, for builds that run
// without R (another compiler or CPU, under an emulator). The library only
// raises an R error on an unknown metric code, which no target passes where
// a pass would run; reaching one here is a failure.
#include <cstdio>
#include <cstdlib>

#include <R_ext/Arith.h>
#include <R_ext/Error.h>

double R_NaN, R_PosInf, R_NegInf, R_NaReal;
int R_NaInt;

extern "C" void Rf_error(const char *format, ...) {
  std::fprintf(stderr, "\n*** the library raised an R error: %s\n", format);
  std::abort();
}

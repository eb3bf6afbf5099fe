/* Test-only bridge into the installed library. The routines are reached
 * through the addresses R's own symbol lookup found in the loaded
 * Olvara.so, so what is tested is exactly what users load. */
#include <R.h>
#include <Rinternals.h>

typedef double (*distance_fn)(double *, double *, int, int, int, int, int);
typedef void (*ckmeans_fn)(double *, int *, int *, double *, int *, int *,
                           int *, int *, double *, int *);
typedef void (*fit_fn)(double *, double *, double *, double *, double *,
                       double *, int *, int *, int *, int *);

/* A distance with its seven arguments passed by value. */
SEXP shim_distance(SEXP fn, SEXP x, SEXP y, SEXP args) {
  distance_fn f = (distance_fn)R_ExternalPtrAddrFn(fn);
  const int *a = INTEGER(args);
  return ScalarReal(f(REAL(x), REAL(y), a[0], a[1], a[2], a[3], a[4]));
}

/* Element `guard` of each vector is element 0 of the routine's array, so
 * the caller can surround every array with guard values and see whether
 * anything was read or written past either end. Vectors are changed in
 * place: callers pass fresh copies. */
SEXP shim_ckmeans(SEXP fn, SEXP args, SEXP guard) {
  ckmeans_fn f = (ckmeans_fn)R_ExternalPtrAddrFn(fn);
  const int g = asInteger(guard);
  f(REAL(VECTOR_ELT(args, 0)) + g, INTEGER(VECTOR_ELT(args, 1)) + g,
    INTEGER(VECTOR_ELT(args, 2)) + g, REAL(VECTOR_ELT(args, 3)) + g,
    INTEGER(VECTOR_ELT(args, 4)) + g, INTEGER(VECTOR_ELT(args, 5)) + g,
    INTEGER(VECTOR_ELT(args, 6)) + g, INTEGER(VECTOR_ELT(args, 7)) + g,
    REAL(VECTOR_ELT(args, 8)) + g, INTEGER(VECTOR_ELT(args, 9)) + g);
  return R_NilValue;
}

SEXP shim_fit(SEXP fn, SEXP args, SEXP guard) {
  fit_fn f = (fit_fn)R_ExternalPtrAddrFn(fn);
  const int g = asInteger(guard);
  f(REAL(VECTOR_ELT(args, 0)) + g, REAL(VECTOR_ELT(args, 1)) + g,
    REAL(VECTOR_ELT(args, 2)) + g, REAL(VECTOR_ELT(args, 3)) + g,
    REAL(VECTOR_ELT(args, 4)) + g, REAL(VECTOR_ELT(args, 5)) + g,
    INTEGER(VECTOR_ELT(args, 6)) + g, INTEGER(VECTOR_ELT(args, 7)) + g,
    INTEGER(VECTOR_ELT(args, 8)) + g, INTEGER(VECTOR_ELT(args, 9)) + g);
  return R_NilValue;
}

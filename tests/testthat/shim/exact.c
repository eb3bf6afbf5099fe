/* Test-only bridge that hands the library heap blocks of exactly the length
 * of each argument vector. R keeps small vectors in pools of its own, where
 * a read or write past an end lands in a neighbour unseen; a block from
 * malloc of exactly the right size (zero bytes for an empty vector) lets
 * AddressSanitizer and valgrind see the first element outside it. */
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

typedef double (*distance_fn)(double *, double *, int, int, int, int, int);
typedef void (*ckmeans_fn)(double *, int *, int *, double *, int *, int *,
                           int *, int *, double *, int *);
typedef void (*fit_fn)(double *, double *, double *, double *, double *,
                       double *, int *, int *, int *, int *);

static size_t bytes_of(SEXP v) {
  return (size_t)XLENGTH(v) * (TYPEOF(v) == REALSXP ? sizeof(double) : sizeof(int));
}

static void *data_of(SEXP v) {
  return TYPEOF(v) == REALSXP ? (void *)REAL(v) : (void *)INTEGER(v);
}

/* A heap copy of v, exactly as long as v; malloc(0) for an empty vector. */
static void *exact_copy(SEXP v) {
  if (TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP)
    error("arguments must be double or integer vectors");
  const size_t n = bytes_of(v);
  void *p = malloc(n);
  if (p == NULL && n > 0) error("out of memory");
  if (n > 0) memcpy(p, data_of(v), n);
  return p;
}

/* Calls ckmeans_c (kind 0) or XPN_MLE_C_C (kind 1) on exact heap copies of
 * the ten vectors in args and returns a new list of the ten vectors as the
 * routine left them. */
SEXP exact_call(SEXP fn, SEXP kind, SEXP args_in) {
  if (length(args_in) != 10) error("ten arguments are needed");
  SEXP args = PROTECT(duplicate(args_in));
  void *a[10];
  for (int i = 0; i < 10; ++i) a[i] = exact_copy(VECTOR_ELT(args, i));
  if (asInteger(kind) == 0)
    ((ckmeans_fn)R_ExternalPtrAddrFn(fn))(a[0], a[1], a[2], a[3], a[4], a[5],
                                          a[6], a[7], a[8], a[9]);
  else
    ((fit_fn)R_ExternalPtrAddrFn(fn))(a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                                      a[7], a[8], a[9]);
  for (int i = 0; i < 10; ++i) {
    SEXP v = VECTOR_ELT(args, i);
    if (bytes_of(v) > 0) memcpy(data_of(v), a[i], bytes_of(v));
    free(a[i]);
  }
  UNPROTECT(1);
  return args;
}

/* A distance routine on exact heap copies of x and y. */
SEXP exact_distance(SEXP fn, SEXP x, SEXP y, SEXP args) {
  const int *g = INTEGER(args);
  double *xc = exact_copy(x), *yc = exact_copy(y);
  const double d =
      ((distance_fn)R_ExternalPtrAddrFn(fn))(xc, yc, g[0], g[1], g[2], g[3], g[4]);
  const int same = (bytes_of(x) == 0 || memcmp(xc, REAL(x), bytes_of(x)) == 0) &&
                   (bytes_of(y) == 0 || memcmp(yc, REAL(y), bytes_of(y)) == 0);
  free(xc);
  free(yc);
  if (!same) error("a distance routine changed its input");
  return ScalarReal(d);
}

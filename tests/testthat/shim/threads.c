/* Test-only driver that calls the library's routines from several POSIX
 * threads at once. The routines are reached through the addresses R's
 * symbol lookup found in the loaded Olvara.so. Every R object is taken
 * apart on the main thread before any thread starts; the threads see only
 * plain arrays, and all of them start together at a barrier. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

typedef double (*distance_fn)(double *, double *, int, int, int, int, int);
typedef void (*ckmeans_fn)(double *, int *, int *, double *, int *, int *,
                           int *, int *, double *, int *);
typedef void (*fit_fn)(double *, double *, double *, double *, double *,
                       double *, int *, int *, int *, int *);

enum { N_ARGS = 10 };

/* One call of ckmeans_c or XPN_MLE_C_C on its own arrays. */
typedef struct {
  void *arg[N_ARGS];
} call_args;

typedef struct {
  pthread_barrier_t *start;
  int kind; /* 0 ckmeans_c, 1 XPN_MLE_C_C */
  DL_FUNC fn;
  call_args *calls;
  int first, step, n_calls;
} call_worker;

static void *run_calls(void *p) {
  call_worker *w = (call_worker *)p;
  pthread_barrier_wait(w->start);
  for (int j = w->first; j < w->n_calls; j += w->step) {
    void **a = w->calls[j].arg;
    if (w->kind == 0)
      ((ckmeans_fn)w->fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                          a[8], a[9]);
    else
      ((fit_fn)w->fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                      a[9]);
  }
  return NULL;
}

static void *vector_data(SEXP v) {
  return TYPEOF(v) == REALSXP ? (void *)REAL(v) : (void *)INTEGER(v);
}

/* calls: a list of argument lists (ten vectors each). Every call gets its
 * own copies of its vectors; the result is the list of those copies as the
 * routine left them. Thread t makes calls t, t + n_threads, ... */
SEXP threads_calls(SEXP fn, SEXP kind, SEXP calls_in, SEXP n_threads) {
  const int k = asInteger(kind), nt = asInteger(n_threads);
  const int n = length(calls_in);
  SEXP calls = PROTECT(duplicate(calls_in));
  if (nt < 1 || nt > 64) error("n_threads must be 1 to 64");
  call_args *c = (call_args *)R_alloc(n > 0 ? n : 1, sizeof(call_args));
  for (int j = 0; j < n; ++j) {
    SEXP a = VECTOR_ELT(calls, j);
    if (length(a) != N_ARGS) error("call %d has %d arguments", j + 1, length(a));
    for (int i = 0; i < N_ARGS; ++i) c[j].arg[i] = vector_data(VECTOR_ELT(a, i));
    /* An unknown metric would raise an R error off the main thread. */
    if (k == 0) {
      const int m = INTEGER(VECTOR_ELT(a, 9))[0];
      if (m < 1 || m > 4) error("call %d has metric %d", j + 1, m);
    }
  }
  pthread_barrier_t start;
  pthread_barrier_init(&start, NULL, (unsigned)nt);
  pthread_t *tid = (pthread_t *)R_alloc(nt, sizeof(pthread_t));
  call_worker *w = (call_worker *)R_alloc(nt, sizeof(call_worker));
  for (int t = 0; t < nt; ++t) {
    w[t].start = &start; w[t].kind = k;
    w[t].fn = R_ExternalPtrAddrFn(fn);
    w[t].calls = c; w[t].first = t; w[t].step = nt; w[t].n_calls = n;
    if (pthread_create(&tid[t], NULL, run_calls, &w[t]) != 0)
      error("cannot start thread %d", t + 1); /* not reached in practice */
  }
  for (int t = 0; t < nt; ++t) pthread_join(tid[t], NULL);
  pthread_barrier_destroy(&start);
  UNPROTECT(1);
  return calls;
}

typedef struct {
  pthread_barrier_t *start;
  DL_FUNC fn[4];
  double *x, *y;
  const int *args; /* 5 per case: n, x_offset, y_offset, x_stride, y_stride */
  int n_cases, reps;
  double *out;     /* 4 per case, from the first repetition */
  int mismatches;  /* later repetitions whose bits differ from the first */
} distance_worker;

static void *run_distances(void *p) {
  distance_worker *w = (distance_worker *)p;
  pthread_barrier_wait(w->start);
  for (int r = 0; r < w->reps; ++r)
    for (int j = 0; j < w->n_cases; ++j) {
      const int *a = w->args + 5 * j;
      for (int f = 0; f < 4; ++f) {
        const double d =
            ((distance_fn)w->fn[f])(w->x, w->y, a[0], a[1], a[2], a[3], a[4]);
        double *slot = w->out + 4 * j + f;
        if (r == 0)
          *slot = d;
        else if (memcmp(slot, &d, sizeof d) != 0)
          ++w->mismatches;
      }
    }
  return NULL;
}

/* All threads measure the same cases on the same shared x and y with the
 * four routines in `fns`. Returns list(values = 4 x cases x threads,
 * mismatches = per thread). */
SEXP threads_distances(SEXP fns, SEXP x, SEXP y, SEXP args, SEXP n_threads,
                       SEXP reps) {
  const int nt = asInteger(n_threads), nr = asInteger(reps);
  const int n_cases = length(args) / 5;
  if (nt < 1 || nt > 64) error("n_threads must be 1 to 64");
  if (length(fns) != 4) error("four routines are needed");
  SEXP values = PROTECT(allocVector(REALSXP, (R_xlen_t)4 * n_cases * nt));
  SEXP mism = PROTECT(allocVector(INTSXP, nt));
  pthread_barrier_t start;
  pthread_barrier_init(&start, NULL, (unsigned)nt);
  pthread_t *tid = (pthread_t *)R_alloc(nt, sizeof(pthread_t));
  distance_worker *w = (distance_worker *)R_alloc(nt, sizeof(distance_worker));
  for (int t = 0; t < nt; ++t) {
    w[t].start = &start;
    for (int f = 0; f < 4; ++f) w[t].fn[f] = R_ExternalPtrAddrFn(VECTOR_ELT(fns, f));
    w[t].x = REAL(x); w[t].y = REAL(y); w[t].args = INTEGER(args);
    w[t].n_cases = n_cases; w[t].reps = nr;
    w[t].out = REAL(values) + (R_xlen_t)4 * n_cases * t;
    w[t].mismatches = 0;
    if (pthread_create(&tid[t], NULL, run_distances, &w[t]) != 0)
      error("cannot start thread %d", t + 1);
  }
  for (int t = 0; t < nt; ++t) pthread_join(tid[t], NULL);
  pthread_barrier_destroy(&start);
  for (int t = 0; t < nt; ++t) INTEGER(mism)[t] = w[t].mismatches;
  SEXP res = PROTECT(allocVector(VECSXP, 2));
  SET_VECTOR_ELT(res, 0, values);
  SET_VECTOR_ELT(res, 1, mism);
  UNPROTECT(3);
  return res;
}

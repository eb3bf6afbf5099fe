# The test-only shim (shim/*.c), built once per session into one library,
# "shim", that reaches the installed library's routines by address:
#   shim.c     calls with arguments by value, or inside guard values;
#   exact.c    calls on heap blocks of exactly the arrays' lengths;
#   threads.c  calls from several threads at once.
# Plain R apart from the default of `dir`, so that .ci/bits-workload.R can
# source this file and call the distances the same way.

shim_env <- new.env(parent = emptyenv())

load_shim <- function(dir = test_path("shim")) {
  if (!is.null(shim_env$dll)) return(invisible(shim_env$dll))
  build <- tempfile("olvara-shim-")
  dir.create(build)
  sources <- c("shim.c", "exact.c", "threads.c")
  file.copy(file.path(dir, sources), build)
  writeLines(c("PKG_CFLAGS = -pthread", "PKG_LIBS = -pthread"),
             file.path(build, "Makevars"))
  old <- setwd(build)
  on.exit(setwd(old))
  so <- paste0("shim", .Platform$dynlib.ext)
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so, sources),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop("cannot build the test shim:\n", paste(out, collapse = "\n"))
  shim_env$dll <- dyn.load(file.path(build, so))
  invisible(shim_env$dll)
}

routine <- function(name) {
  key <- paste0("sym_", name)
  if (is.null(shim_env[[key]]))
    shim_env[[key]] <- getNativeSymbolInfo(name, PACKAGE = "Olvara")$address
  shim_env[[key]]
}

distance_names <- c("pearson", "euclidean", "manhattan", "absolutepearson")

# distance("pearson", x, y, n, x_offset, y_offset, x_stride, y_stride)
distance <- function(name, x, y, n = length(x), x_offset = 0L, y_offset = 0L,
                     x_stride = 1L, y_stride = 1L) {
  load_shim()
  .Call("shim_distance", routine(name), as.double(x), as.double(y),
        as.integer(c(n, x_offset, y_offset, x_stride, y_stride)),
        PACKAGE = "shim")
}

# A distance on exact heap copies of x and y.
exact_distance <- function(name, x, y, n, x_offset, y_offset, x_stride, y_stride) {
  load_shim()
  .Call("exact_distance", routine(name), as.double(x), as.double(y),
        as.integer(c(n, x_offset, y_offset, x_stride, y_stride)), PACKAGE = "shim")
}

routine_kind <- function(name) if (name == "ckmeans_c") 0L else 1L

# ckmeans_c or XPN_MLE_C_C on exact heap copies of the ten vectors of
# `args`; returns the vectors as the routine left them, named as in `args`.
exact_call <- function(name, args) {
  load_shim()
  .Call("exact_call", routine(name), routine_kind(name), args, PACKAGE = "shim")
}

# Every call in `calls` (a list of argument lists) made from `n_threads`
# threads at once; returns the argument lists as the routine left them.
threaded_calls <- function(name, calls, n_threads) {
  load_shim()
  .Call("threads_calls", routine(name), routine_kind(name), calls,
        as.integer(n_threads), PACKAGE = "shim")
}

# The four distances of every case (rows of `cases`: n, x_offset, y_offset,
# x_stride, y_stride) on the shared x and y, from `n_threads` threads at
# once, `reps` times each.
threaded_distances <- function(x, y, cases, n_threads, reps) {
  load_shim()
  fns <- lapply(distance_names, routine)
  .Call("threads_distances", fns, as.double(x), as.double(y),
        as.integer(t(cases)), as.integer(n_threads), as.integer(reps),
        PACKAGE = "shim")
}

# Guard values around every array of a shim call, which passes element g of
# each vector as the routine's element 0.
with_guards <- function(args, g) {
  lapply(args, function(v) {
    pad <- if (is.integer(v)) rep(-77777L, g) else rep(-7.25e77, g)
    c(pad, v, pad)
  })
}

without_guards <- function(v, g) v[(g + 1):(length(v) - g)]

# The shim changes vectors in place, so the copy to compare with must not
# share their memory.
deep_copy <- function(x) unserialize(serialize(x, NULL))

expect_guards_intact <- function(now, before, g, label = "") {
  for (j in seq_along(now)) {
    what <- paste(label, "argument", if (is.null(names(now))) j else names(now)[j])
    expect_identical(head(now[[j]], g), head(before[[j]], g), label = what)
    expect_identical(tail(now[[j]], g), tail(before[[j]], g), label = what)
  }
}

# Builds the second test-only shim once per session: shim/threads.c (calls
# from several threads at once) and shim/exact.c (calls on heap blocks of
# exactly the arrays' lengths), linked into one library "proofshim".

load_proof_shim <- function() {
  if (!is.null(shim_env$proof)) return(invisible(shim_env$proof))
  dir <- tempfile("olvara-proofshim-")
  dir.create(dir)
  file.copy(test_path("shim", c("threads.c", "exact.c")), dir)
  writeLines(c("PKG_CFLAGS = -pthread", "PKG_LIBS = -pthread"),
             file.path(dir, "Makevars"))
  r <- file.path(R.home("bin"), "R")
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- system2(r, c("CMD", "SHLIB", "-o", paste0("proofshim", .Platform$dynlib.ext),
                      "threads.c", "exact.c"), stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, paste0("proofshim", .Platform$dynlib.ext))
  if (!file.exists(so)) stop("cannot build the proof shim:\n", paste(out, collapse = "\n"))
  shim_env$proof <- dyn.load(so)
  invisible(shim_env$proof)
}

distance_names <- c("pearson", "euclidean", "manhattan", "absolutepearson")

# A distance on exact heap copies of x and y.
exact_distance <- function(name, x, y, n, x_offset, y_offset, x_stride, y_stride) {
  load_proof_shim()
  .Call("exact_distance", routine(name), as.double(x), as.double(y),
        as.integer(c(n, x_offset, y_offset, x_stride, y_stride)), PACKAGE = "proofshim")
}

# ckmeans_c or XPN_MLE_C_C on exact heap copies of the ten vectors of
# `args`; returns the vectors as the routine left them, named as in `args`.
exact_call <- function(name, args) {
  load_proof_shim()
  kind <- if (name == "ckmeans_c") 0L else 1L
  .Call("exact_call", routine(name), kind, args, PACKAGE = "proofshim")
}

# Every call in `calls` (a list of argument lists) made from `n_threads`
# threads at once; returns the argument lists as the routine left them.
threaded_calls <- function(name, calls, n_threads) {
  load_proof_shim()
  kind <- if (name == "ckmeans_c") 0L else 1L
  .Call("threads_calls", routine(name), kind, calls, as.integer(n_threads),
        PACKAGE = "proofshim")
}

# The four distances of every case (rows of `cases`: n, x_offset, y_offset,
# x_stride, y_stride) on the shared x and y, from `n_threads` threads at
# once, `reps` times each.
threaded_distances <- function(x, y, cases, n_threads, reps) {
  load_proof_shim()
  fns <- lapply(distance_names, routine)
  .Call("threads_distances", fns, as.double(x), as.double(y),
        as.integer(t(cases)), as.integer(n_threads), as.integer(reps),
        PACKAGE = "proofshim")
}

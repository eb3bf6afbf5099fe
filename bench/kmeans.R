# Speed of ckmeans_c per pass against stats::kmeans's Lloyd kernel and
# amap::Kmeans, in one process, same data, same starting centres.
#
#   R_LIBS=<library with Olvara> Rscript bench/kmeans.R [quick]
#
# "Per pass" is the marginal cost of a pass: (time of a T-pass call - time
# of a 1-pass call) / (passes run - 1), so R's .C copying cancels. The data
# are standard normal noise, without cluster structure, so that the calls run all
# their passes (the passes actually run are read from each result and
# used). Terms per cycle = n * p * k / (seconds per pass * clock), against
# the per-core limits of the exact loops: 4 for code 2, 8 for codes 1 and
# 4, 8/3 for code 3.
suppressPackageStartupMessages({
  library(bench)
  library(amap)
})
invisible(loadNamespace("Olvara"))

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
runs <- if (quick) 3L else 9L

# --- the clock ---------------------------------------------------------
# A chain of dependent integer adds runs at one add per cycle on any
# x86-64 core; timing it gives the clock the kernels actually ran at.
clock_hz <- function() {
  if (!grepl("x86_64|amd64", R.version$arch)) return(NA_real_)
  dir <- tempfile("clock")
  dir.create(dir)
  src <- file.path(dir, "clock.c")
  writeLines(c(
    "void chain(int *reps, double *out) {",
    "  unsigned long x = 0;",
    "  for (long r = 0; r < *reps; ++r) {",
    "    for (int i = 0; i < 1000; ++i) {",
    "      __asm__ volatile(\"add $1, %0\\n\\tadd $1, %0\\n\\tadd $1, %0\\n\\tadd $1, %0\\n\\t\"",
    "                       \"add $1, %0\\n\\tadd $1, %0\\n\\tadd $1, %0\\n\\tadd $1, %0\" : \"+r\"(x));",
    "    }",
    "  }",
    "  *out = (double)x;",
    "}"), src)
  ok <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(src)),
                stdout = FALSE, stderr = FALSE)
  so <- sub("\\.c$", .Platform$dynlib.ext, src)
  if (ok != 0 || !file.exists(so)) return(NA_real_)
  dll <- dyn.load(so)
  on.exit(dyn.unload(so))
  reps <- 200000L  # 1.6e9 adds
  t <- median(replicate(5, system.time(.C("chain", reps, double(1)))[["elapsed"]]))
  reps * 8000 / t
}

# --- the routines ------------------------------------------------------
olvara_call <- function(x, centres, iter, metric) {
  n <- nrow(x); k <- nrow(centres)
  z <- .C("ckmeans_c", x, n, ncol(x), centers = centres, k,
          labels = integer(n), iter = as.integer(iter), sizes = integer(k),
          wss = double(k), metric = as.integer(metric),
          NAOK = TRUE, PACKAGE = "Olvara")
  z$iter
}

# As stats::kmeans(algorithm = "Lloyd") calls it.
lloyd_call <- function(x, centres, iter) {
  m <- nrow(x); p <- ncol(x); k <- nrow(centres)
  z <- .C(stats:::C_kmeans_Lloyd, x, m, p, centers = centres, k,
          c1 = integer(m), iter = as.integer(iter), nc = integer(k),
          wss = double(k))
  z$iter
}

# amap::Kmeans does not return its pass count; it warns when it did not
# converge, that is when all `iter` passes ran (count iter + 1).
amap_call <- function(x, centres, iter, method) {
  all_ran <- FALSE
  withCallingHandlers(
    amap::Kmeans(x, centres, iter.max = iter, method = method),
    warning = function(w) {
      if (grepl("did not converge", conditionMessage(w))) all_ran <<- TRUE
      invokeRestart("muffleWarning")
    })
  if (all_ran) iter + 1L else iter
}

# Passes actually run by a call with limit `iter` that returned count `cnt`.
passes_run <- function(cnt, iter) min(cnt, iter)

# Seconds per pass of f(iter), marginal between 1 pass and `iter` passes.
# bench::mark() times all runs of one expression before the other, so a
# change in the load of a shared host between the two skews the difference:
# `rounds` rounds take turns, and the medians of all their runs are used.
per_pass <- function(f, iter, rounds = 1L) {
  c1 <- f(1L); cT <- f(iter)
  times <- list(one = NULL, many = NULL)
  for (r in seq_len(rounds)) {
    m <- bench::mark(one = f(1L), many = f(iter), iterations = runs,
                     check = FALSE, filter_gc = FALSE)
    times$one <- c(times$one, as.numeric(m$time[[1]]))
    times$many <- c(times$many, as.numeric(m$time[[2]]))
  }
  t <- c(stats::median(times$one), stats::median(times$many))
  extra <- passes_run(cT, iter) - passes_run(c1, 1L)
  if (cT <= iter) message(sprintf("  (settled after %d of %d passes)", cT, iter))
  if (extra < 1) return(NA_real_)
  (t[2] - t[1]) / extra
}

shapes <- list(
  list(n = 20000L, p = 50L, k = 10L),
  list(n = 5000L, p = 200L, k = 30L),
  list(n = 100000L, p = 20L, k = 25L),
  list(n = 2048L, p = 64L, k = 16L)
)
metric_names <- c("pearson", "euclidean", "manhattan", "absolutepearson")
limit <- c(8, 4, 8 / 3, 8)
peer_of <- list(
  list(name = "amap pearson", f = function(x, c, i) amap_call(x, c, i, "pearson"), iter = 4L),
  list(name = "stats Lloyd", f = lloyd_call, iter = 11L),
  list(name = "amap manhattan", f = function(x, c, i) amap_call(x, c, i, "manhattan"), iter = 4L),
  list(name = "amap pearson", f = function(x, c, i) amap_call(x, c, i, "pearson"), iter = 4L)
)

hz <- clock_hz()
cat(sprintf("Clock: %s\n", if (is.na(hz)) "unknown" else sprintf("%.2f GHz (dependent-add chain)", hz / 1e9)))
cat(sprintf("R %s, %s; median of %d runs per call (ours: %d, in 3 rounds that take turns)\n\n",
            getRversion(), R.version$platform, runs, 3L * runs))

set.seed(20261222)
rows <- list()
for (sh in shapes) {
  x <- matrix(rnorm(sh$n * sh$p), sh$n, sh$p)
  centres <- x[sample(sh$n, sh$k), , drop = FALSE]
  cat(sprintf("== %d x %d, k = %d\n", sh$n, sh$p, sh$k))
  cat(sprintf("%-16s %12s %16s %12s %9s %12s %9s\n", "metric", "ours ms/pass",
              "peer", "peer ms/pass", "ratio", "terms/cycle", "of limit"))
  peer_time <- list()  # amap pearson serves codes 1 and 4: time it once
  for (code in 1:4) {
    ours <- per_pass(function(i) olvara_call(x, centres, i, code), 21L, rounds = 3L)
    peer <- peer_of[[code]]
    if (is.null(peer_time[[peer$name]]))
      peer_time[[peer$name]] <- per_pass(function(i) peer$f(x, centres, i), peer$iter)
    theirs <- peer_time[[peer$name]]
    tpc <- sh$n * sh$p * sh$k / (ours * hz)
    cat(sprintf("%-16s %12.3f %16s %12.3f %8.1fx %12.2f %8.0f%%\n", metric_names[code],
                ours * 1e3, peer$name, theirs * 1e3, theirs / ours, tpc,
                100 * tpc / limit[code]))
    rows[[length(rows) + 1]] <- data.frame(n = sh$n, p = sh$p, k = sh$k, code = code,
                                           ratio = theirs / ours, of_limit = tpc / limit[code])
  }
  cat("\n")
}
res <- do.call(rbind, rows)

pick <- function(n, p, k, code) res[res$n == n & res$p == p & res$k == k & res$code == code, ]
line <- function(what, got, target, unit = "x") {
  cat(sprintf("%-58s measured %7.1f%s  target >= %g%s  %s\n", what, got, unit, target,
              unit, if (!is.na(got) && got >= target) "met" else "NOT met"))
}
cat("Targets\n")
line("code 2, 20000 x 50, k = 10 vs stats Lloyd", pick(20000, 50, 10, 2)$ratio, 7)
line("code 2, 5000 x 200, k = 30 vs stats Lloyd", pick(5000, 200, 30, 2)$ratio, 9)
line("code 1, 20000 x 50, k = 10 vs amap pearson", pick(20000, 50, 10, 1)$ratio, 100)
line("code 4, 20000 x 50, k = 10 vs amap pearson", pick(20000, 50, 10, 4)$ratio, 100)
line("code 3, 20000 x 50, k = 10 vs amap manhattan", pick(20000, 50, 10, 3)$ratio, 35)
for (i in seq_len(nrow(res))) {
  r <- res[i, ]
  line(sprintf("code %d, %d x %d, k = %d: share of the compute limit", r$code, r$n, r$p, r$k),
       100 * r$of_limit, 50, "%")
}

# --- wide rows ---------------------------------------------------------
# Cost per term (n * p * k) of a pass for rows much longer than the
# kernels' copy buffer, as a ratio to p = 256 at the same n and k: 20000
# rows of noise with k = 10, and 128 rows with k = 4 (samples clustered by
# their genes, up to 128 x 12625). 128 rows of noise settle within two or
# three passes, so those rows lie along a half circle in a random plane,
# with a little noise, and start from their first k rows: their clusters
# creep along the arc for many passes. A shape's many-pass call stops one
# pass before the one that settles, so that every pass it runs changes
# labels and moves the centres. The shapes take turns round by round.
# Self-contained: it uses nothing defined above.
local({
  wide_runs <- if ("quick" %in% commandArgs(trailingOnly = TRUE)) 2L else 3L
  wide_rounds <- 2L
  wide_call <- function(x, centres, iter, metric) {
    n <- nrow(x); k <- nrow(centres)
    .C("ckmeans_c", x, n, ncol(x), centers = centres, k, labels = integer(n),
       iter = as.integer(iter), sizes = integer(k), wss = double(k),
       metric = as.integer(metric), NAOK = TRUE, PACKAGE = "Olvara")$iter
  }
  wide_arc <- function(n, p) {
    u <- rnorm(p); w <- rnorm(p); t <- pi * (seq_len(n) - 1) / n
    10 * (outer(cos(t), u) + outer(sin(t), w)) + matrix(rnorm(n * p, sd = 0.1), n)
  }
  set.seed(20261225)
  wide_shapes <- list(
    list(n = 20000L, p = 256L, k = 10L), list(n = 20000L, p = 2000L, k = 10L),
    list(n = 128L, p = 256L, k = 4L), list(n = 128L, p = 2000L, k = 4L),
    list(n = 128L, p = 12625L, k = 4L))
  for (i in seq_along(wide_shapes)) {
    sh <- wide_shapes[[i]]
    if (sh$n < 1000L) {
      sh$x <- wide_arc(sh$n, sh$p)
      sh$centres <- sh$x[seq_len(sh$k), , drop = FALSE]
    } else {
      sh$x <- matrix(rnorm(sh$n * sh$p), sh$n)
      sh$centres <- sh$x[sample(sh$n, sh$k), , drop = FALSE]
    }
    wide_shapes[[i]] <- sh
  }
  cat(sprintf("Wide rows: ns per term of a pass, ratio to p = 256 at the same n and k\n"))
  cat(sprintf("(median of %d runs per call, %d rounds that take turns)\n", wide_runs, wide_rounds))
  for (code in 1:4) {
    limit <- vapply(wide_shapes, function(sh) {
      settles <- wide_call(sh$x, sh$centres, 21L, code)
      if (settles <= 21L) max(settles - 1L, 2L) else 21L
    }, integer(1))
    times <- matrix(list(), length(wide_shapes), 2)
    ran <- integer(length(wide_shapes))
    for (r in seq_len(wide_rounds)) {
      for (i in seq_along(wide_shapes)) {
        sh <- wide_shapes[[i]]
        m <- bench::mark(one = wide_call(sh$x, sh$centres, 1L, code),
                         many = ran[i] <- wide_call(sh$x, sh$centres, limit[i], code),
                         iterations = wide_runs, check = FALSE, filter_gc = FALSE)
        times[[i, 1]] <- c(times[[i, 1]], as.numeric(m$time[[1]]))
        times[[i, 2]] <- c(times[[i, 2]], as.numeric(m$time[[2]]))
      }
    }
    cat(sprintf("code %d\n", code))
    base <- NA_real_
    for (i in seq_along(wide_shapes)) {
      sh <- wide_shapes[[i]]
      extra <- min(ran[i], limit[i]) - 1L
      per_term <- if (extra >= 1L)
        (stats::median(times[[i, 2]]) - stats::median(times[[i, 1]])) / extra /
          (as.double(sh$n) * sh$p * sh$k) else NA_real_
      if (sh$p == 256L) base <- per_term
      cat(sprintf("  %6d x %5d, k = %2d: %.3f ns  %.2fx  (%d passes)\n", sh$n, sh$p, sh$k,
                  per_term * 1e9, per_term / base, extra + 1L))
    }
  }
})

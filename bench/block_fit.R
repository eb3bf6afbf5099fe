# XPN_MLE_C_C against the same cycle written in plain vectorised R, and the
# whole block_fit() against its earlier implementation on the ALL data set.
# Run from the package root with Olvara installed on .libPaths():
#   R_LIBS=<lib> Rscript bench/block_fit.R
# Installs nothing. Prints a table per shape and one line per target.
suppressPackageStartupMessages({
  library(bench)
  library(Olvara)
})

# The fit's cycle in vectorised R: the same steps, stop test and limit of
# 100 iterations, with whole-matrix arithmetic, %*% and colSums in place of
# the ordered loops (so its last bits may differ). A contender, not a
# reference: the loop that gives the routine's bits is ref_block_fit in
# tests/testthat/helper-reference.R.
fit_r <- function(M, a, b, cc, s, V, w, N) {
  G <- ncol(M)
  prev <- c(a, b, cc, s)
  D <- max(0, prev[!is.na(prev)])
  t <- 0L
  repeat {
    t <- t + 1L
    cc <- drop((M - outer(b, a)) %*% w) / N
    if (isTRUE(sum(b) < 0)) b <- -b
    S <- sum(b * b / s)
    Mc <- M - cc
    a <- colSums(Mc * b / s) / S
    a <- a - mean(a)
    a <- a * sqrt(G / sum(a * a))
    Tw <- sum(w * a * a)
    b <- drop(Mc %*% (a * w)) / Tw
    E <- Mc - outer(b, a)
    s <- drop((E * E + V) %*% w) / N
    s[!is.na(s) & s == 0] <- 2.2250738585072014e-308
    now <- c(a, b, cc, s)
    delta <- sum((prev - now)^2)
    theta <- D * 1e-16
    prev <- now
    D <- max(0, now[!is.na(now)])
    if (!isTRUE(delta > theta && t < 100L)) break
  }
  list(scores = a, slopes = b, offsets = cc, variances = s, iterations = t)
}

fit_c <- function(M, a, b, cc, s, V, w, N)
  .C("XPN_MLE_C_C", block_means = M, scores = a, slopes = b, offsets = cc,
     variances = s, block_vars = V, n_rows = nrow(M), n_groups = ncol(M),
     n_total = as.integer(N), group_sizes = w, NAOK = TRUE, PACKAGE = "Olvara")

# Block means without rank-one structure: the fit creeps and does not settle
# within 100 iterations.
make_fit <- function(rows, groups, seed) {
  set.seed(seed)
  w <- sample(2:8, groups, replace = TRUE)
  list(M = matrix(rnorm(rows * groups), rows), a = rnorm(groups), b = rnorm(rows),
       cc = rnorm(rows), s = rep(1, rows), V = matrix(rexp(rows * groups), rows),
       w = w, N = sum(w))
}

run <- function(f, x) f(x$M, x$a, x$b, x$cc, x$s, x$V, x$w, x$N)

# The same fit stopped after its first iteration: an infinite starting
# offset makes the threshold infinite, and a starting offset feeds nothing
# but the first change, so that iteration does exactly the work it does in
# the full fit.
one_iteration <- function(x) {
  x$cc[1] <- Inf
  x
}

med <- function(bm) as.numeric(bm$median)
ms <- function(sec) sprintf("%.3f ms", sec * 1e3)

# Marginal cost of an iteration: (T-iteration call - 1-iteration call) / (T - 1).
per_iteration <- function(rows, groups, iterations = 5) {
  x <- make_fit(rows, groups, seed = rows + groups)
  x1 <- one_iteration(x)
  Tn <- run(fit_r, x)$iterations
  stopifnot(Tn == 100L, run(fit_r, x1)$iterations == 1L)
  # The two codes agree, up to the last bits of the R version's sums.
  zr <- run(fit_r, x); zc <- run(fit_c, x)
  for (v in c("scores", "slopes", "offsets", "variances"))
    stopifnot(isTRUE(all.equal(zr[[v]], zc[[v]], tolerance = 1e-6)))
  bm <- bench::mark(
    r_full = run(fit_r, x), r_one = run(fit_r, x1),
    c_full = run(fit_c, x), c_one = run(fit_c, x1),
    iterations = iterations, check = FALSE, filter_gc = FALSE)
  t <- setNames(med(bm), c("r_full", "r_one", "c_full", "c_one"))
  r_it <- (t[["r_full"]] - t[["r_one"]]) / (Tn - 1)
  c_it <- (t[["c_full"]] - t[["c_one"]]) / (Tn - 1)
  cat(sprintf("\n%d x %d, %d iterations (per iteration = (T-iteration call - 1-iteration call) / (T - 1))\n",
              rows, groups, Tn))
  tab <- data.frame(
    code = c("vectorised R", "XPN_MLE_C_C"),
    `100 iterations` = ms(c(t[["r_full"]], t[["c_full"]])),
    `1 iteration` = ms(c(t[["r_one"]], t[["c_one"]])),
    `per iteration` = ms(c(r_it, c_it)),
    ratio = c("", sprintf("%.1fx", r_it / c_it)), check.names = FALSE)
  print(tab, row.names = FALSE, right = FALSE)
  r_it / c_it
}

# Cost of a whole call, as a user making many small fits sees it.
per_call <- function(rows, groups, iterations = 1000) {
  x <- make_fit(rows, groups, seed = rows * groups)
  # A fit with structure, so that the call settles as real ones do.
  set.seed(7)
  x$M <- outer(x$b, x$a) + x$cc + matrix(rnorm(rows * groups, sd = 0.3), rows)
  Tn <- run(fit_r, x)$iterations
  bm <- bench::mark(r = run(fit_r, x), c = run(fit_c, x),
                    iterations = iterations, check = FALSE, filter_gc = FALSE)
  t <- setNames(med(bm), c("r", "c"))
  cat(sprintf("\n%d x %d, one call (the R version takes %d iterations)\n", rows, groups, Tn))
  tab <- data.frame(code = c("vectorised R", "XPN_MLE_C_C"),
                    `per call` = sprintf("%.1f us", c(t[["r"]], t[["c"]]) * 1e6),
                    ratio = c("", sprintf("%.1fx", t[["r"]] / t[["c"]])),
                    check.names = FALSE)
  print(tab, row.names = FALSE, right = FALSE)
  t[["r"]] / t[["c"]]
}

cat("XPN_MLE_C_C against the same cycle in vectorised R (medians of bench::mark runs)\n")
big <- per_iteration(20000, 20)
small <- per_call(500, 10)
pow2 <- per_iteration(2048, 64)
invisible(per_iteration(1000, 7))

cat("\nTargets\n")
cat(sprintf("XPN_MLE_C_C, 20000 x 20, 100 iterations: %5.1fx faster per iteration (target >= 12x)\n", big))
cat(sprintf("XPN_MLE_C_C, 500 x 10, many calls:       %5.1fx faster per call      (target >= 15x)\n", small))

# The whole block_fit() against its R code at commit 3e70dca (one call of
# the routine from the start of the data as they are, a per-group loop for
# the summary), sourced from git into an environment of its own: both call
# the same installed native routine.
earlier_code <- function(rev = "3e70dca") {
  files <- system2("git", c("ls-tree", "--name-only", rev, "R/"), stdout = TRUE)
  env <- new.env(parent = parent.env(getNamespace("Olvara")))
  for (f in files)
    eval(parse(text = system2("git", c("show", paste0(rev, ":", f)), stdout = TRUE)), envir = env)
  env
}

# Contenders take turns: each round times a batch of calls of each, in a
# fresh random order, so that a change in the host's load hits both alike.
# Returns the median time of a call of each and the median of the rounds'
# ratios.
in_turns <- function(calls, rounds = 25, batch = 10) {
  tm <- matrix(NA_real_, rounds, length(calls), dimnames = list(NULL, names(calls)))
  for (r in seq_len(rounds)) for (k in sample(seq_along(calls))) {
    f <- calls[[k]]
    t0 <- proc.time()[["elapsed"]]
    for (i in seq_len(batch)) f()
    tm[r, k] <- (proc.time()[["elapsed"]] - t0) / batch
  }
  tm
}

whole_fit <- function() {
  if (!requireNamespace("ALL", quietly = TRUE) || !requireNamespace("Biobase", quietly = TRUE)) {
    cat("\nALL or Biobase not installed: whole-fit comparison skipped\n")
    return(NA_real_)
  }
  earlier <- earlier_code()
  e <- new.env()
  utils::data("ALL", package = "ALL", envir = e)
  x <- Biobase::exprs(e$ALL)
  top <- x[order(-apply(x, 1, stats::var))[1:2000], ]
  g <- e$ALL$BT
  # the same summary up to rounding, and at least the same maximum
  a <- earlier$block_summary(top, g); b <- block_summary(top, g)
  stopifnot(max(abs(a$means - b$means) / abs(a$means)) < 1e-14)
  f_old <- earlier$block_fit(top, g)
  f_new <- suppressWarnings(block_fit(top, g))
  stopifnot(f_new$converged,
            as.numeric(logLik(f_new)) >= as.numeric(logLik(f_old)) - 1e-6)
  calls <- list(earlier = function() earlier$block_fit(top, g),
                current = function() suppressWarnings(block_fit(top, g)),
                earlier_summary = function() earlier$block_summary(top, g),
                current_summary = function() block_summary(top, g))
  for (f in calls) f()
  tm <- in_turns(calls)
  t <- apply(tm, 2, stats::median)
  ratio <- function(a, b) stats::median(tm[, a] / tm[, b])
  cat(sprintf("\nblock_fit() on ALL's top 2000 genes by variance, grouped by ALL$BT (%d x %d, %d groups)\n",
              nrow(top), ncol(top), nlevels(g)))
  tab <- data.frame(code = c("block_fit() at 3e70dca", "block_fit() now",
                             "block_summary() at 3e70dca", "block_summary() now"),
                    median = ms(t),
                    ratio = c("", sprintf("%.2fx", ratio("earlier", "current")), "",
                              sprintf("%.2fx", ratio("earlier_summary", "current_summary"))),
                    check.names = FALSE)
  print(tab, row.names = FALSE, right = FALSE)
  cat(sprintf("current fit: %d call(s) of the routine, converged = %s, gap = %.2g\n",
              f_new$iter, f_new$converged, f_new$gap))
  ratio("earlier", "current")
}
all_ratio <- whole_fit()
cat(sprintf("block_fit(), ALL top 2000 x BT, whole call: %5.2fx faster than at 3e70dca (target >= 2x)\n",
            all_ratio))

# Calibration of block_fit()'s inference, by simulation from the model's
# definition: size of the default test of no group effect over a grid of
# groups G, rows R and group sizes n; size of the per-row slope tests;
# coverage of the intervals with three groups of five.
# Run from the package root with Olvara installed:
#   R_LIBS=<lib> Rscript bench/block_fit-calibration.R [reps]
library(Olvara)
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 400L
cores <- 3L

# Null data: every row normal with its own mean and variance, no group
# effect; the group sizes as given (unequal where n is a vector).
null_data <- function(R, sizes) {
  N <- sum(sizes)
  mu <- rnorm(R, 0, 3); sd <- exp(rnorm(R))
  matrix(rnorm(R * N), R) * sd + mu
}
sizes_of <- function(G, n) if (length(n) == G) n else rep(n, G)

grid <- list(
  list(G = 2, R = 1, n = 2), list(G = 2, R = 20, n = 5), list(G = 2, R = 200, n = 1000),
  list(G = 2, R = 10000, n = 2), list(G = 2, R = 50, n = c(2, 9)),
  list(G = 3, R = 5, n = 2), list(G = 3, R = 200, n = 1000), list(G = 3, R = 2000, n = 3),
  list(G = 4, R = 1000, n = 30), list(G = 5, R = 100, n = 10), list(G = 6, R = 50, n = 1000),
  list(G = 10, R = 50, n = 5),
  list(G = 10, R = 2000, n = c(5, 19, 36, 23, 12, 5, 1, 15, 10, 2)),  # ALL's BT sizes
  list(G = 30, R = 1, n = 3), list(G = 30, R = 10, n = 2), list(G = 30, R = 1000, n = 3),
  list(G = 30, R = 300, n = 40), list(G = 8, R = 3, n = 2), list(G = 6, R = 5000, n = 50))

size_one <- function(cfg, reps) {
  sizes <- sizes_of(cfg$G, cfg$n)
  g <- factor(rep(seq_len(cfg$G), sizes))
  nrep <- if (cfg$R * sum(sizes) > 2e5) max(100L, reps %/% 4L) else reps
  id <- match(list(cfg), grid)
  out <- parallel::mclapply(seq_len(nrep), function(i) {
    set.seed(1e5 * id + i)
    x <- null_data(cfg$R, sizes)
    fit <- suppressWarnings(block_fit(x, g))
    a <- anova(fit)
    c(p = a[2, 5], chisq = pchisq(a[2, 3], a[2, 4], lower.tail = FALSE))
  }, mc.cores = cores)
  P <- do.call(rbind, out)
  fit <- suppressWarnings(block_fit(null_data(cfg$R, sizes), g))
  data.frame(G = cfg$G, R = cfg$R, n = if (length(cfg$n) > 1) paste(range(cfg$n), collapse = "-") else cfg$n,
             reference = Olvara:::no_effect_test(fit)$method, reps = nrow(P),
             size.10 = mean(P[, "p"] <= 0.10), size.05 = mean(P[, "p"] <= 0.05),
             size.01 = mean(P[, "p"] <= 0.01), chisq.05 = mean(P[, "chisq"] <= 0.05))
}

cat("## Size of the default test of no group effect (share of null data sets rejected)\n")
tab <- do.call(rbind, lapply(grid, size_one, reps = reps))
print(tab, row.names = FALSE)

# Per-row slope tests: under no effect at all, and with half of the rows
# carrying an effect (the size measured on the other half).
cat("\n## Per-row slope tests: share of null rows with p <= 0.05 (and BH false discoveries)\n")
row_size <- function(G, R, n, effect, reps) {
  g <- factor(rep(seq_len(G), n)); N <- G * n
  a <- seq(-1, 1, length.out = G)
  out <- parallel::mclapply(seq_len(reps), function(i) {
    set.seed(77 * G + R + i)
    x <- null_data(R, rep(n, G))
    on <- seq_len(R) <= R / 2
    if (effect > 0) x[on, ] <- x[on, ] + effect * outer(rep(1, sum(on)), a[g])
    s <- summary(suppressWarnings(block_fit(x, g)))$rows
    null <- if (effect > 0) !on else rep(TRUE, R)
    c(size = mean(s$p.value[null] <= 0.05), fdr = sum(s$p.adjusted[null] <= 0.05) /
        max(1, sum(s$p.adjusted <= 0.05)), any = any(s$p.adjusted[null] <= 0.05))
  }, mc.cores = cores)
  P <- do.call(rbind, out)
  data.frame(G = G, R = R, n = n, effect = effect, reps = reps, size.05 = mean(P[, "size"]),
             fdr.05 = mean(P[, "fdr"]))
}
rt <- rbind(row_size(3, 20, 5, 0, reps), row_size(5, 100, 4, 0, reps %/% 2),
            row_size(10, 50, 5, 0, reps %/% 2), row_size(2, 30, 3, 0, reps),
            row_size(4, 40, 5, 1.5, reps %/% 2), row_size(10, 200, 5, 1, reps %/% 4))
print(rt, row.names = FALSE)

# Coverage with three groups of five: true model with an effect.
cat("\n## Coverage of the 95% intervals, three groups of five, 10 rows\n")
coverage <- function(G, n, R, reps) {
  g <- factor(rep(seq_len(G), n))
  a <- c(-1, 0.2, 0.8)[seq_len(G)]; a <- a - mean(a); a <- a * sqrt(G / sum(a^2))
  b <- seq(0.5, 2, length.out = R); cc <- seq_len(R); s <- exp(seq(-1, 1, length.out = R))
  mu <- cc + outer(b, a[g])
  out <- parallel::mclapply(seq_len(reps), function(i) {
    set.seed(5000 + i)
    x <- mu + matrix(rnorm(length(mu)), R) * sqrt(s)
    fit <- suppressWarnings(block_fit(x, g))
    ci <- suppressWarnings(confint(fit))
    truth <- c(a, b, cc, s)
    hit <- ci[, 1] <= truth & truth <= ci[, 2]
    c(scores = mean(hit[1:G]), slopes = mean(hit[G + 1:R]), offsets = mean(hit[G + R + 1:R]),
      variances = mean(hit[G + 2 * R + 1:R]))
  }, mc.cores = cores)
  colMeans(do.call(rbind, out), na.rm = TRUE)
}
print(round(coverage(3, 5, 10, reps), 3))

# Power at a modest effect (a share of the rows follow one pattern): the
# default test, the permutation test, and the chi-squared at its nominal
# level and at the level that gives it size 0.05 (from the null runs).
cat("\n## Power at 0.05: 5 groups of 10, 100 rows, 10 of them with slope 0.3\n")
power <- function(reps) {
  G <- 5; n <- 10; R <- 100; g <- factor(rep(seq_len(G), n))
  a <- c(-1.4, -0.7, 0, 0.7, 1.4)
  sim <- function(i, effect) {
    set.seed(9e5 + i + 1e4 * effect)
    x <- matrix(rnorm(R * G * n), R)
    if (effect) x[1:10, ] <- x[1:10, ] + 0.3 * outer(rep(1, 10), a[g])
    fit <- suppressWarnings(block_fit(x, g))
    t <- summary(fit)$lrt
    perm <- if (i <= reps %/% 2) summary(fit, test = "permutation", B = 199, data = x)$lrt$p.value
            else NA
    c(default = t$p.value, perm = perm, chisq = pchisq(t$statistic, t$df, lower.tail = FALSE))
  }
  null <- do.call(rbind, parallel::mclapply(seq_len(reps), sim, effect = 0, mc.cores = cores))
  alt <- do.call(rbind, parallel::mclapply(seq_len(reps), sim, effect = 1, mc.cores = cores))
  cut <- quantile(null[, "chisq"], 0.05)
  data.frame(reps = reps, size.default = mean(null[, 1] <= 0.05),
             power.default = mean(alt[, 1] <= 0.05),
             size.perm = mean(null[, 2] <= 0.05, na.rm = TRUE),
             power.perm = mean(alt[, 2] <= 0.05, na.rm = TRUE),
             size.chisq = mean(null[, 3] <= 0.05), power.chisq = mean(alt[, 3] <= 0.05),
             power.chisq.matched = mean(alt[, 3] <= cut))
}
print(power(reps %/% 2), row.names = FALSE, digits = 3)

# The largest-eigenvalue reference against Wishart matrices formed as
# crossprod() of normal matrices (not through the Bartlett factor).
cat("\n## Wishart reference: its tail at simulated quantiles of the largest eigenvalue\n")
wt <- do.call(rbind, lapply(list(c(2, 50), c(2, 2000), c(4, 500), c(5, 200), c(9, 2000),
                                 c(29, 300), c(29, 20)), function(pr) {
  p <- pr[1]; R <- pr[2]
  set.seed(p * R)
  lam <- unlist(parallel::mclapply(1:3, function(i)
    replicate(1500, eigen(crossprod(matrix(rnorm(R * p), R)), symmetric = TRUE,
                          only.values = TRUE)$values[1]), mc.cores = cores))
  q <- quantile(lam, c(0.9, 0.95, 0.99))
  data.frame(p = p, R = R, draws = length(lam),
             tail.10 = Olvara:::wishart_tail(q[1], R, p), tail.05 = Olvara:::wishart_tail(q[2], R, p),
             tail.01 = Olvara:::wishart_tail(q[3], R, p))
}))
print(wt, row.names = FALSE, digits = 3)

# The cost of the default test: a fit of ALL's 2000 most variable genes by
# BT alone and with glance() (which runs the test), in turn.
if (requireNamespace("ALL", quietly = TRUE)) {
  cat("\n## Cost on ALL's 2000 most variable genes by BT (median of 15, in turn)\n")
  e <- new.env(); utils::data("ALL", package = "ALL", envir = e)
  x <- Biobase::exprs(e$ALL); g <- e$ALL$BT
  x <- x[order(-apply(x, 1, var))[1:2000], ]
  tf <- tt <- numeric(15)
  for (i in 1:15) {
    tf[i] <- system.time(suppressWarnings(block_fit(x, g)))[[3]]
    tt[i] <- system.time({ f <- suppressWarnings(block_fit(x, g)); generics::glance(f) })[[3]]
  }
  set.seed(1)
  tp <- system.time(pp <- summary(f, test = "permutation", B = 199, data = x)$lrt)[[3]]
  cat(sprintf("fit %.1f ms, fit + test %.1f ms, ratio %.2f (reference: %s); permutation %.1f ms each\n",
              1000 * median(tf), 1000 * median(tt), median(tt) / median(tf),
              generics::glance(f)$method, 1000 * tp / 199))
}

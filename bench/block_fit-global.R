# How often the default start of block_fit() reaches the best maximum found
# by many random starts, on data with competing patterns (a large group of
# rows on one pattern, a few rows on another, near-exactly) and on ordinary
# data, and what it costs against the start of the leading singular vector
# alone (the default before the candidates were screened).
# Usage: R_LIBS=<lib> Rscript bench/block_fit-global.R
library(Olvara)
old_start <- function(s) Olvara:::unit_free_start(s$means, s$variances, s$sizes, s$total)
one <- function(x, g, label, random = 50L) {
  s <- block_summary(x, g)
  t_new <- t_old <- 0
  for (r in 1:3) {
    t_new <- t_new + system.time(fn <- suppressWarnings(block_fit(x, g)))[["elapsed"]]
    t_old <- t_old + system.time(fo <- suppressWarnings(block_fit(x, g, start = old_start(s))))[["elapsed"]]
  }
  set.seed(7)
  fr <- suppressWarnings(block_fit(x, g, nstart = random))
  best <- max(fr$start_logLik, fn$start_logLik, na.rm = TRUE)
  data.frame(setting = label, short_new = best - as.numeric(logLik(fn)),
             short_old = best - as.numeric(logLik(fo)), maxima = fn$maxima,
             cost = t_new / t_old)
}
trap <- function(seed, G, nA, nB, slopeA, noiseB) {
  set.seed(seed); sA <- rnorm(G); sB <- rnorm(G)
  g <- factor(rep(seq_len(G), each = 6))
  n <- length(g)
  x <- rbind(outer(rep(slopeA, nA), sA[g]) + matrix(rnorm(nA * n), nA),
             outer(rep(1, nB), sB[g]) + noiseB * matrix(rnorm(nB * n), nB))
  list(x = x, g = g)
}
grid <- expand.grid(seed = 1:2, G = c(4, 6, 10), nA = c(200, 1000), nB = c(3, 10),
                    slopeA = 0.7, noiseB = c(0.01, 0.1))
res <- do.call(rbind, lapply(seq_len(nrow(grid)), function(i) {
  p <- grid[i, ]
  d <- trap(p$seed, p$G, p$nA, p$nB, p$slopeA, p$noiseB)
  one(d$x, d$g, sprintf("trap s%d G%d A%d B%d nB%.2f", p$seed, p$G, p$nA, p$nB, p$noiseB))
}))
res <- rbind(res, one(t(iris[, 1:4]), iris$Species, "iris"))
if (requireNamespace("ALL", quietly = TRUE)) {
  data("ALL", package = "ALL", envir = environment())
  e <- Biobase::exprs(ALL)
  e <- e[order(apply(e, 1, var), decreasing = TRUE), ]
  bt <- droplevels(ALL$BT)
  for (k in c(100, 2000)) res <- rbind(res, one(e[1:k, ], bt, sprintf("ALL top %d by BT", k), 20L))
}
print(res, digits = 3)
cat(sprintf("default reaches the best maximum (within 1e-6): new %d of %d, old %d of %d\n",
            sum(res$short_new < 1e-6), nrow(res), sum(res$short_old < 1e-6), nrow(res)))
cat(sprintf("cost new/old: median %.2f, max %.2f\n", median(res$cost), max(res$cost)))

# Traps of other shapes: three patterns, unequal groups, a minority that is
# strong but not near-exact.
shapes <- function(seed, kind) {
  set.seed(seed)
  G <- c(three = 7, unequal = 8, strong = 6)[[kind]]
  sizes <- switch(kind, unequal = c(2, 3, 20, 5, 8, 1, 12, 4), rep(5, G))
  g <- factor(rep(seq_len(G), sizes)); n <- length(g)
  pat <- function(nr, slope, noise) outer(rep(slope, nr), rnorm(G)[g]) + noise * matrix(rnorm(nr * n), nr)
  x <- switch(kind,
    three = rbind(pat(300, 0.6, 1), pat(20, 1, 0.1), pat(5, 1, 0.01)),
    unequal = rbind(pat(400, 0.7, 1), pat(8, 1, 0.02)),
    strong = rbind(pat(500, 0.5, 1), pat(30, 1, 0.3)))
  list(x = x, g = g)
}
res2 <- do.call(rbind, lapply(1:24, function(i) {
  kind <- c("three", "unequal", "strong")[(i - 1) %% 3 + 1]
  d <- shapes(i, kind)
  one(d$x, d$g, sprintf("%s s%d", kind, i))
}))
print(res2, digits = 3)
cat(sprintf("other shapes: new %d of %d, old %d of %d; cost median %.2f, max %.2f\n",
            sum(res2$short_new < 1e-6), nrow(res2), sum(res2$short_old < 1e-6), nrow(res2),
            median(res2$cost), max(res2$cost)))

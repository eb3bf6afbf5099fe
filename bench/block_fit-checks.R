# An independent check of block_fit()'s test of no group effect and its
# intervals, on a grid other than bench/block_fit-calibration.R's: size and
# power of the default test and of test = "permutation" (G = 2-25 groups,
# R = 3-3000 rows, 2-400 observations per group, unequal sizes such as
# 2/5/30), with data made here from the model's definition, and the
# coverage of confint() with small and unequal groups.
# Run from the package root with Olvara installed, one part per process
# (0, 1, 2; a few minutes each), and "coverage" for the intervals:
#   R_LIBS=<lib> Rscript bench/block_fit-checks.R 0
#   R_LIBS=<lib> Rscript bench/block_fit-checks.R coverage
library(Olvara)
args <- commandArgs(TRUE)
part <- if (length(args)) args[1] else "0"

cover <- function(sizes, R, reps, seed) {
  set.seed(seed); G <- length(sizes); g <- factor(rep(seq_len(G), sizes)); N <- sum(sizes)
  a <- seq(-1, 1, length.out = G) + c(0.3, rep(0, G - 1)); a <- a - mean(a)
  a <- a * sqrt(G / sum(a^2))
  b <- seq(0.8, 1.6, length.out = R); cc <- seq(-1, 1, length.out = R)
  s <- seq(0.5, 2, length.out = R)
  truth <- c(a, b, cc, s)
  hit <- matrix(NA, reps, length(truth))
  for (r in seq_len(reps)) {
    x <- outer(b, a[g]) + cc + matrix(rnorm(R * N), R) * sqrt(s)
    f <- suppressWarnings(block_fit(x, g))
    ci <- suppressWarnings(confint(f))
    hit[r, ] <- ci[, 1] <= truth & truth <= ci[, 2]
  }
  type <- rep(c("scores", "slopes", "offsets", "variances"), c(G, R, R, R))
  cat(sprintf("sizes %s R=%d: %s\n", paste(sizes, collapse = "/"), R,
              paste(sprintf("%s %.3f", unique(type),
                            tapply(colMeans(hit, na.rm = TRUE), type, mean)[unique(type)]),
                    collapse = ", ")))
}
if (part == "coverage") {
  cover(c(5, 5, 5), 4, 1000, 1)
  cover(c(2, 5, 8), 4, 1000, 2)
  cover(c(3, 3, 4, 12), 6, 800, 3)
  cover(c(2, 2, 3, 3, 20), 3, 800, 4)
  quit(save = "no")
}
part <- as.integer(part)
cells <- list(
  list(id="A", G=7,  R=3,    n=rep(2,7),   reps=1000),
  list(id="B", G=7,  R=40,   n=rep(4,7),   reps=1000),
  list(id="C", G=15, R=40,   n=rep(2,15),  reps=600),
  list(id="D", G=25, R=40,   n=rep(4,25),  reps=600),
  list(id="E", G=7,  R=3000, n=rep(50,7),  reps=200),
  list(id="F", G=15, R=3000, n=rep(4,15),  reps=300),
  list(id="G", G=3,  R=40,   n=c(2,5,30),  reps=1000),
  list(id="H", G=2,  R=40,   n=c(2,30),    reps=1000),
  list(id="I", G=25, R=3,    n=rep(2,25),  reps=1000),
  list(id="J", G=7,  R=400,  n=rep(400,7), reps=150),
  list(id="K", G=3,  R=3000, n=c(2,5,30),  reps=300),
  list(id="L", G=2,  R=3000, n=c(2,2),     reps=600),
  list(id="M", G=15, R=3,    n=c(rep(2,10),5,5,30,30,30), reps=1000),
  list(id="N", G=7,  R=3000, n=rep(2,7),   reps=300))
mine <- cells[seq_along(cells) %% 3 == part]
for (cl in mine) for (effect in c(0, 1)) {
  cl$reps <- if (cl$R >= 3000) 120 else if (cl$R >= 400) 100 else 500
  set.seed(1000 + match(cl$id, LETTERS) + 100 * effect)
  g <- factor(rep(seq_len(cl$G), cl$n), levels = seq_len(cl$G))
  N <- sum(cl$n)
  reps <- if (effect) min(cl$reps, 150) else cl$reps
  Bp <- if (cl$R >= 3000) 99 else 199
  pd <- pp <- rep(NA, reps); meth <- ""; appr <- NA
  t0 <- proc.time()[3]
  for (r in seq_len(reps)) {
    x <- matrix(rnorm(cl$R * N), cl$R, N)
    if (effect) {
      # a signal in a fifth of the rows (at least one), along fixed scores;
      # strength chosen so power is neither 0 nor 1
      sc <- seq(-1, 1, length.out = cl$G)
      k <- max(1, round(cl$R / 5))
      delta <- 1.2 * sqrt(cl$G / N) * (cl$R / k)^0.25 / sqrt(k)^0.5
      x[seq_len(k), ] <- x[seq_len(k), ] + rep(delta * sc[as.integer(g)], each = k)
    }
    f <- suppressWarnings(block_fit(x, g))
    s <- suppressWarnings(summary(f))
    pd[r] <- s$lrt$p.value; meth <- s$lrt$method; appr <- s$lrt$approximate
    pp[r] <- suppressWarnings(anova(f, test = "permutation", B = Bp, data = x))[2, 5]
  }
  el <- proc.time()[3] - t0
  rate <- function(p, a) mean(p <= a, na.rm = TRUE)
  cat(sprintf("%s G=%d R=%d n=%s effect=%d reps=%d method=%s approx=%s | default %.3f %.3f | perm %.3f %.3f | NA %d | %.0fs\n",
      cl$id, cl$G, cl$R, if (length(unique(cl$n)) == 1) cl$n[1] else paste(unique(cl$n), collapse="/"),
      effect, reps, meth, appr, rate(pd, .05), rate(pd, .01), rate(pp, .05), rate(pp, .01),
      sum(is.na(pd)), el))
  flush.console()
}

# Checks of block_fit() at the edges an independent checker tried: data
# whose sums of squares overflow, rows on far scales in the residuals, rows
# with huge offsets, and rows named only in part.

unit_case <- function() {
  set.seed(1)
  g <- factor(rep(1:6, c(3, 4, 5, 6, 7, 8)))
  x <- outer(rep(0.7, 20), rnorm(6)[g]) + matrix(rnorm(20 * length(g)), 20)
  rownames(x) <- paste0("r", 1:20)
  list(x = x, g = g)
}

test_that("data whose squares overflow are fitted scaled, with their variances stored as Inf", {
  d <- unit_case()
  f1 <- block_fit(d$x, d$g)
  # 2^900: the estimates of the scaled data are those of the data, scaled (to
  # the fit's tolerance: rows in range are fitted as they are, far ones at
  # a largest magnitude of 1/2 to 1)
  k <- 2^900
  expect_warning(f <- block_fit(d$x * k, d$g), "variances of 20 rows .* stored as Inf")
  expect_equal(f$scores, f1$scores, tolerance = 1e-6)
  expect_equal(f$slopes / k, f1$slopes, tolerance = 1e-6)
  expect_equal(f$offsets / k, f1$offsets, tolerance = 1e-6)
  expect_true(all(f$variances == Inf))
  expect_true(all(f$row_scale > 890))
  s <- summary(f); s1 <- summary(f1)
  expect_equal(s$rows$slope.se, s1$rows$slope.se * k, tolerance = 1e-6)
  expect_equal(s$scores$std.error, s1$scores$std.error, tolerance = 1e-6)
  expect_equal(s$lrt$statistic, s1$lrt$statistic, tolerance = 1e-8)
  expect_equal(s$rows$p.value, s1$rows$p.value, tolerance = 1e-6)
  # 1e200 in decimal: not a power of two, so the same only to the fit's tolerance
  f2 <- suppressWarnings(block_fit(d$x * 1e200, d$g))
  expect_equal(f2$scores, f1$scores, tolerance = 1e-6)
  expect_true(f2$converged)
  # one row that large among ordinary ones
  y <- d$x; y[2, ] <- y[2, ] * 1e300
  expect_warning(f3 <- block_fit(y, d$g), "variances of 1 row \\('r2'\\)")
  expect_equal(f3$scores, f1$scores, tolerance = 1e-6)
  expect_equal(unname(f3$slopes[2] / 1e300), unname(f1$slopes[2]), tolerance = 1e-6)
})

test_that("Pearson and standardised residuals of far-scaled rows are those of the data at 1", {
  d <- unit_case()
  f1 <- block_fit(d$x, d$g)
  # independent: block means minus fitted, over sqrt(variance / size)
  ref <- (f1$means - (outer(f1$slopes, f1$scores) + f1$offsets)) /
    sqrt(outer(f1$variances, as.double(f1$sizes), "/"))
  expect_equal(unname(residuals(f1, type = "pearson")), unname(ref), tolerance = 1e-12)
  for (k in c(2^-990, 2^990)) {
    f <- suppressWarnings(block_fit(d$x * k, d$g))
    expect_equal(residuals(f, type = "pearson"), residuals(f1, type = "pearson"),
                 tolerance = 1e-6)
    if (!requireNamespace("generics", quietly = TRUE)) next
    a <- generics::augment(f, data = d$x * k); a1 <- generics::augment(f1, data = d$x)
    expect_equal(a$.std.resid, a1$.std.resid, tolerance = 1e-6)
    expect_equal(generics::augment(f)$.std.resid, generics::augment(f1)$.std.resid,
                 tolerance = 1e-6)
  }
})

test_that("a row with a huge offset and unit noise converges at the rounding of its offset", {
  d <- unit_case()
  y <- d$x; y[3, ] <- y[3, ] + 1e15
  expect_silent(f <- block_fit(y, d$g))
  expect_true(f$converged)
  expect_lt(f$iter, 10)
  expect_false(3L %in% f$exact_rows)
  # the data at 1e15 are rounded to 1/8: the scores move by about that much
  expect_equal(f$scores, block_fit(d$x, d$g)$scores, tolerance = 0.05)
  expect_true(all(is.finite(summary(f)$rows$slope.se)))
})

test_that("rows named only in part, or twice, get unique names in every table", {
  set.seed(2)
  a <- matrix(rnorm(60), 3, dimnames = list(c("r1", "r2", "r3"), NULL))
  x <- rbind(a, matrix(rnorm(40), 2), a[1, , drop = FALSE])
  g <- factor(rep(1:4, 5))
  f <- block_fit(x, g)
  want <- c("r1", "r2", "r3", "4", "5", "r1.1")
  expect_identical(rownames(summary(f)$rows), want)
  expect_identical(names(coef(f))[5:10], paste0("slope:", want))
  expect_false(anyDuplicated(names(coef(f))) > 0)
  expect_identical(rownames(confint(f, "slopes")), paste0("slope:", want))
  # the estimates are those of the rows, whatever their names
  expect_identical(unname(coef(f)["slope:r1.1"]), unname(f$slopes[6]))
  skip_if_not_installed("generics")
  td <- generics::tidy(f)
  expect_identical(td$level[td$parameter == "slope"], want)
  expect_identical(generics::augment(f)$.row[1:6], want)
  expect_identical(generics::augment(f, data = x)$.row[1:6], want)
})

test_that("the permutation p-value counts the observed statistic and ties among the draws", {
  # two groups of three: swapping the groups gives the same statistic, so
  # ties with the observed one come up in about 1 draw in 10
  set.seed(3)
  x <- matrix(rnorm(5 * 6), 5)
  x[1, ] <- x[1, ] + c(1, 1, 1, 0, 0, 0)
  g <- factor(rep(c("a", "b"), each = 3))
  f <- block_fit(x, g)
  # independent: the statistic of a labelling is -N sum log(1 - R2) over rows
  stat <- function(lab) {
    m <- rowMeans(x)
    ssb <- rowSums(sapply(split(seq_len(6), lab), function(j)
      length(j) * (rowMeans(x[, j, drop = FALSE]) - m)^2))
    -6 * sum(log1p(-ssb / rowSums((x - m)^2)))
  }
  B <- 99L
  set.seed(11)
  perm <- replicate(B, stat(g[sample.int(6)]))
  obs <- stat(g)
  want <- (1 + sum(perm >= obs * (1 - 1e-9))) / (B + 1)
  expect_gt(sum(abs(perm - obs) <= 1e-9 * obs), 0)  # the data do have ties
  set.seed(11)
  got <- summary(f, test = "permutation", B = B, data = x)$lrt$p.value
  expect_equal(got, want, tolerance = 1e-12)
  set.seed(11)
  expect_equal(anova(f, test = "permutation", B = B, data = x)[2, "Pr(>Chisq)"], want,
               tolerance = 1e-12)
})

test_that("glance() gives the test's df and statistic of an independent computation", {
  skip_if_not_installed("generics")
  d <- unit_case()
  f <- block_fit(d$x, d$g)
  gl <- generics::glance(f)
  expect_identical(gl$df.test, nrow(d$x) + nlevels(d$g) - 2L)
  N <- ncol(d$x)
  s0 <- rowMeans((d$x - rowMeans(d$x))^2)
  ll0 <- sum(-N / 2 * log(2 * pi * s0) - N / 2)
  expect_equal(gl$statistic, 2 * (as.numeric(logLik(f)) - ll0), tolerance = 1e-10)
  expect_identical(gl$df, 3L * nrow(d$x) + nlevels(d$g) - 2L)
})

test_that("maxima counts log-likelihoods apart by more than 1e-6 + 1e-12 |logLik| as distinct", {
  run <- function(ll) list(logLik = ll, converged = TRUE)
  count <- function(ll) Olvara:::count_maxima(lapply(ll, run))
  expect_identical(count(c(-100, -100 - 0.9e-6)), 1L)
  expect_identical(count(c(-100, -100 - 2e-6)), 2L)
  expect_identical(count(c(-100, -100 - 1e-4, -100 - 1e-4)), 2L)
  expect_identical(count(c(-1e7, -1e7 - 1e-5)), 1L)  # 1e-6 + 1e-5 allows it
  expect_identical(count(c(-1e7, -1e7 - 2e-5)), 2L)
  expect_true(Olvara:::better_run(run(-100), run(-100 - 2e-6)))
  expect_false(Olvara:::better_run(run(-100), run(-100 - 0.5e-6)))
})

test_that("the per-row null mean of the largest-eigenvalue limit is E[-N log(1 - B)]", {
  for (N in c(5, 14, 100, 2000)) {
    ref <- stats::integrate(function(b) -N * log1p(-b) * stats::dbeta(b, 0.5, (N - 2) / 2),
                            0, 1, rel.tol = 1e-10)$value
    expect_equal(Olvara:::row_term_mean(N), ref, tolerance = 1e-7)
  }
})

test_that("a fit with a huge offset stops at the documented rounding of its offset, not before", {
  d <- unit_case()
  y <- d$x; y[3, ] <- y[3, ] + 1e12
  f <- block_fit(y, d$g)
  # 4 units of the rounding of each row's largest value, in its offset
  top <- pmax(apply(abs(f$means), 1, max), sqrt(apply(f$block_variances, 1, max)))
  floor_gap <- sum(f$total * (2 * .Machine$double.eps * top)^2 / f$variances)
  ll <- as.numeric(logLik(f))
  expect_lte(f$gap, max(f$control$tol, floor_gap + 4 * .Machine$double.eps * abs(ll)))
  expect_gt(floor_gap, f$control$tol)  # the case is one where the floor decides
})

test_that("the default reference switches at the documented budget and group size", {
  set.seed(4)
  method <- function(R, sizes) {
    G <- length(sizes)
    m <- matrix(rnorm(R * G), R); v <- matrix(1, R, G)
    s <- summary(block_fit_summary(m, v, sizes))$lrt
    c(s$method, s$approximate)
  }
  # rows * (groups - 1)^2 <= 20000: the exact null law by simulation
  expect_identical(method(5000, c(4, 4, 4)), c("simulation", "FALSE"))
  expect_identical(method(5001, c(4, 4, 4)), c("wishart", "TRUE"))
  # the limit is approximate below 20 observations per group on average
  expect_identical(method(5001, c(19, 20, 20)), c("wishart", "TRUE"))
  expect_identical(method(5001, c(20, 20, 20)), c("wishart", "FALSE"))
})

test_that("the two-group reference is the F law for one row and its sum for more", {
  tail_of <- Olvara:::two_group_tail
  # one row: -N log(1 - R2) >= x is the F test on 1 and N - 2 df
  for (N in c(4, 7, 30)) for (x in c(0.5, 3, 12)) {
    f <- (N - 2) * expm1(x / N)
    expect_equal(tail_of(x, 1L, N), stats::pf(f, 1, N - 2, lower.tail = FALSE),
                 tolerance = 1e-10)
  }
  # several rows: the saddlepoint tail against a seeded simulation of the sum
  set.seed(8)
  for (cs in list(c(R = 5, N = 6), c(R = 40, N = 4), c(R = 3, N = 32))) {
    R <- cs[["R"]]; N <- cs[["N"]]
    sims <- colSums(matrix(-N * log1p(-stats::rbeta(R * 20000, 0.5, (N - 2) / 2)), R))
    for (q in c(0.5, 0.95, 0.99)) {
      x <- stats::quantile(sims, q, names = FALSE)
      expect_equal(tail_of(x, R, N), 1 - q, tolerance = 0.1, label = sprintf("R %d N %d q %g", R, N, q))
    }
  }
})

test_that("rows are rescaled only outside 2^-128 to 2^128", {
  set.seed(6)
  g <- factor(rep(1:3, c(2, 3, 4)))
  x <- matrix(rnorm(4 * 9), 4)
  # each row's largest magnitude of block means and within-block sds, set to
  # 1 and then to either side of each end of the range
  s <- block_summary(x, g)
  top <- pmax(apply(abs(s$means), 1, max), sqrt(apply(s$variances, 1, max)))
  y <- x / top * 2^c(127.5, 128.5, -127.5, -128.5)
  f <- block_fit(y, g)
  expect_identical(unname(f$row_scale[c(1, 3)]), c(0, 0))
  expect_true(all(f$row_scale[c(2, 4)] != 0))
  expect_null(block_fit(x * 2^100, g)$working)
})

test_that("the default start reaches a maximum that random starts miss", {
  # 100 rows follow one pattern, 7 another closely and one row a third almost
  # exactly; random starts all climb to one maximum, the screened candidates
  # (the own pattern of a near-exact row, not within 0.99 of the first
  # run's scores) find a higher one
  set.seed(36)
  G <- sample(c(4, 5, 6, 8, 10), 1); sizes <- sample(2:8, G, replace = TRUE)
  g <- factor(rep(seq_len(G), sizes)); N <- sum(sizes)
  s1 <- rnorm(G); s2 <- rnorm(G); s3 <- rnorm(G)
  k2 <- sample(2:20, 1); k3 <- sample(1:6, 1)
  a1 <- runif(1, 0.3, 0.8); n2 <- runif(1, 0.05, 0.5); n3 <- 10^runif(1, -3, -1)
  x <- rbind(outer(rep(a1, 100), s1[g]) + matrix(rnorm(100 * N), 100),
             outer(rep(1, k2), s2[g]) + n2 * matrix(rnorm(k2 * N), k2),
             outer(rep(1, k3), s3[g]) + n3 * matrix(rnorm(k3 * N), k3))
  f <- block_fit(x, g)
  expect_true(f$converged)
  set.seed(9)
  random <- replicate(20, {
    a <- rnorm(G); a <- a - mean(a); a <- a * sqrt(G / sum(a^2))
    st <- list(scores = a, slopes = rep(1, nrow(x)), offsets = rowMeans(x),
               variances = rep(1, nrow(x)))
    as.numeric(logLik(suppressWarnings(block_fit(x, g, start = st))))
  })
  expect_gt(as.numeric(logLik(f)), max(random) + 100)
  expect_gte(f$maxima, 2L)
})

test_that("a row fitted exactly leaves its intervals and the scores' standard errors NaN", {
  set.seed(12)
  g <- factor(rep(1:4, c(2, 3, 5, 6)))
  p <- c(1, 3, 2, 5)
  x <- outer(rep(1, 6), p[g]) + 0.5 * matrix(rnorm(6 * 16), 6)
  x[4, ] <- p[g]                               # the pattern itself, no noise
  f <- suppressWarnings(block_fit(x, g))
  expect_identical(f$exact_rows, 4L)
  s <- suppressWarnings(summary(f))
  expect_true(all(is.nan(s$scores$std.error)))
  expect_true(all(is.nan(unlist(s$rows[4, c("slope.se", "offset.se", "variance.se")]))))
  expect_true(all(is.finite(s$rows$slope.se[-4])))
  ci <- suppressWarnings(confint(f))
  expect_true(all(is.nan(ci[c("slope:4", "offset:4", "variance:4"), ])))
  expect_true(all(is.finite(ci[c("slope:1", "variance:1", "variance:6"), ])))
})

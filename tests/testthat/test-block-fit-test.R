# The test of no group effect of block fits: the likelihood ratio, the
# thresholds of the default reference, and the exact laws and limits it
# chooses among, each against a computation from its definition.

test_that("the test of no group effect is the likelihood ratio against one mean per row", {
  fit <- block_fit(t(iris[, 1:4]), iris$Species)
  x <- t(iris[, 1:4])
  v0 <- apply(x, 1, function(r) mean((r - mean(r))^2))
  ll0 <- sum(-(150 / 2) * log(2 * pi * v0) - 150 / 2)
  t <- summary(fit)$lrt
  expect_equal(t$logLik0, ll0, tolerance = 1e-12)
  expect_identical(t$statistic, 2 * (as.numeric(logLik(fit)) - t$logLik0))
  expect_identical(t$df, 4L + 3L - 2L)
  # the chi-squared reference on request (the default is calibrated, in
  # the tests below)
  expect_identical(summary(fit, test = "chisq")$lrt$p.value,
                   pchisq(t$statistic, 5, lower.tail = FALSE))
  # with two groups it is the sum of the rows' own tests of equal means
  sc <- slow_case()
  two <- suppressWarnings(block_fit(sc$x, sc$g))
  per_row <- apply(sc$x, 1, function(r) {
    v0 <- mean((r - mean(r))^2)
    v1 <- (sum((r[1:1000] - mean(r[1:1000]))^2) + 0) / 1001
    1001 * log(v0 / v1)
  })
  expect_equal(summary(two)$lrt$statistic, sum(per_row), tolerance = 1e-6)
  expect_identical(summary(two)$lrt$df, 10L)
  a <- anova(fit)
  expect_s3_class(a, "anova")
  expect_identical(a$Chisq[2], t$statistic)
  expect_identical(a$Df, c(8L, 13L))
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

test_that("the default simulation takes 1999 draws up to rows * (groups - 1)^2 = 5000, then 999", {
  draws <- function(R) {
    set.seed(R)
    sizes <- c(3, 5, 4)
    s <- summary(block_fit_summary(matrix(rnorm(R * 3), R), matrix(1, R, 3), sizes))$lrt
    c(s$method, s$B, s$reference)
  }
  # 1249 and 1250 rows: 4996 and 5000; 1251 rows: 5004
  expect_identical(draws(1249), c("simulation", "1999", "exact null law, 1999 fixed simulations"))
  expect_identical(draws(1250), c("simulation", "1999", "exact null law, 1999 fixed simulations"))
  expect_identical(draws(1251), c("simulation", "999", "exact null law, 999 fixed simulations"))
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

test_that("the test with two groups is the exact law of the sum of the rows' F terms", {
  # one row: the two-sample t-test
  set.seed(5)
  g <- factor(rep(1:2, c(3, 6)))
  for (i in 1:3) {
    x <- matrix(rnorm(9) + c(0, 1)[g] * i / 2, 1)
    t <- summary(block_fit(x, g))$lrt
    expect_equal(t$p.value, t.test(x[1, g == 1], x[1, g == 2], var.equal = TRUE)$p.value,
                 tolerance = 1e-10)
    expect_identical(t$method, "exact")
  }
  # one row of more groups: the one-way analysis of variance
  cs <- evidence_case()
  for (k in 1:3) {
    t <- summary(block_fit(cs$x[k, , drop = FALSE], cs$g))$lrt
    aov_p <- oneway.test(cs$x[k, ] ~ cs$g, var.equal = TRUE)$p.value
    expect_equal(t$p.value, aov_p, tolerance = 1e-8)
    expect_identical(t$method, "exact")
  }
  # three rows: against simulated sums of N log(1 + F / (N - 2)), F ~ F(1, N - 2)
  N <- 9; x <- matrix(rnorm(27), 3)
  fit <- block_fit(x, g)
  t <- summary(fit)$lrt
  sims <- colSums(matrix(N * log1p(rf(3 * 40000, 1, N - 2) / (N - 2)), 3))
  for (q in quantile(sims, c(0.5, 0.9, 0.95, 0.99))) {
    p <- Olvara:::two_group_tail(q, 3, N)
    expect_lt(abs(p - mean(sims >= q)), 4 * sqrt(p * (1 - p) / 40000) + 0.002)
  }
  expect_equal(t$statistic, 2 * (as.numeric(logLik(fit)) - t$logLik0))
  expect_equal(t$profile.statistic, t$statistic, tolerance = 1e-10)
  expect_equal(t$p.value, Olvara:::two_group_tail(t$statistic, 3, N), tolerance = 1e-10)
  # a fit stopped short of its maximum has a smaller statistic; the p-value
  # refers the maximum, which with two groups is closed-form
  # (two groups now start at the maximum: the slow start is asked for)
  slow <- slow_case()
  bs <- block_summary(slow$x, slow$g)
  st <- Olvara:::unit_free_start(bs$means, bs$variances, bs$sizes, bs$total)
  short <- suppressWarnings(block_fit(slow$x, slow$g, start = st, control = list(maxit = 1)))
  full <- suppressWarnings(block_fit(slow$x, slow$g, start = st, control = list(maxit = 1e5)))
  ts <- summary(short)$lrt; tf <- summary(full)$lrt
  expect_lt(ts$statistic, tf$statistic - 1)
  expect_equal(ts$p.value, tf$p.value, tolerance = 1e-8)
  expect_equal(ts$profile.statistic, tf$statistic, tolerance = 1e-8)
  expect_true(any(grepl("the fit is below the maximum", capture.output(summary(short)))))
  expect_false(any(grepl("below the maximum", capture.output(summary(full)))))
})

test_that("the per-row null mean of the largest-eigenvalue limit is E[-N log(1 - B)]", {
  for (N in c(5, 14, 100, 2000)) {
    ref <- stats::integrate(function(b) -N * log1p(-b) * stats::dbeta(b, 0.5, (N - 2) / 2),
                            0, 1, rel.tol = 1e-10)$value
    expect_equal(Olvara:::row_term_mean(N), ref, tolerance = 1e-7)
  }
})

test_that("the largest-eigenvalue tail: chi-squared in one dimension, simulated to 8, Tracy-Widom beyond", {
  # one dimension: the eigenvalue is a chi-squared on the rows; two to
  # eight: the share of 4999 fixed draws at or above x, counting x, so a
  # whole number of 5000ths; nine and more: the shifted-gamma form of the
  # Tracy-Widom law, with the real-case centring and scaling
  tw <- function(x, n, q) {
    a <- sqrt(n - 0.5); b <- sqrt(q - 0.5)
    z <- (x - (a + b)^2) / ((a + b) * (1 / a + 1 / b)^(1 / 3))
    stats::pgamma(z + 9.84801, shape = 46.446, scale = 0.186054, lower.tail = FALSE)
  }
  R <- 60L
  for (q in c(1L, 2L, 8L, 9L, 12L)) {
    # near the 5% point of each: a little beyond the mean of the largest root
    x <- (sqrt(R) + sqrt(q))^2 + 2 * (sqrt(R) + sqrt(q)) * (1 / sqrt(R) + 1 / sqrt(q))^(1 / 3)
    p <- Olvara:::wishart_tail(x, R, q)
    label <- paste(q, "dimensions")
    if (q == 1L) expect_identical(p, stats::pchisq(x, R, lower.tail = FALSE), label = label)
    else if (q <= 8L) {
      expect_identical(p * 5000, round(p * 5000), label = label)
      expect_gt(p, 0.002); expect_lt(p, 0.3)
    } else expect_identical(p, tw(x, R, q), label = label)
  }
  # the dimension is the smaller of rows and groups - 1
  expect_identical(Olvara:::wishart_tail(70, 8L, 60L), Olvara:::wishart_tail(70, 60L, 8L))
})

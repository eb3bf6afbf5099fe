# block_fit() at any scale: rows outside 2^-128 to 2^128 are fitted divided
# by a power of two, so that data in any units give the estimates, standard
# errors and residuals of the data at 1, scaled; data whose squares
# overflow are fitted scaled too.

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

test_that("a row whose largest magnitude is 2^128 or 2^-128 exactly is fitted as it is", {
  # the largest magnitude from a block mean (rows 1 and 3) or from a
  # within-block sd (rows 2 and 4), at each end and one double beyond
  top <- c(2^128, 2^128, 2^-128, 2^-128)
  M <- cbind(top * c(1, 0.5, 1, 0.5), -top / 4, 0)
  V <- cbind(c(0, 1, 0, 1) * top^2, 0, (top / 8)^2)
  expect_identical(Olvara:::row_exponents(M, V), c(0, 0, 0, 0))
  beyond <- c(1 + 2^-52, 1 + 2^-52, 1 - 2^-53, 1 - 2^-53)
  # beyond the range the rows are rescaled (log2() of a value one double
  # below 2^-128 rounds to -128, which leaves such a row just below 1/2)
  e <- Olvara:::row_exponents(M * beyond, V * beyond^2)
  expect_identical(e[1:2], c(129, 129))
  expect_true(all(e[3:4] < -126))
  fit <- block_fit_summary(M[c(1, 3), ] * beyond[c(1, 3)], V[c(1, 3), ] * beyond[c(1, 3)]^2,
                           c(2, 3, 4))
  expect_identical(unname(fit$row_scale), e[c(1, 3)])
  expect_identical(unname(block_fit_summary(M[c(1, 3), ], V[c(1, 3), ], c(2, 3, 4))$row_scale),
                   c(0, 0))
})

test_that("any scale gives the estimates and standard errors of the data at 1, scaled", {
  set.seed(2)
  g <- factor(rep(c("a", "b", "c", "d"), c(3, 5, 8, 4)))
  x <- matrix(rnorm(6 * 20), 6) + outer(c(1, 2, -1, 0.5, 3, 1), c(-1, 0, 1, 2)[g])
  f1 <- block_fit(x, g)
  se1 <- Olvara:::block_se(f1)
  is <- function(part) grepl(paste0("^", part), names(se1))
  for (u in c(1e-300, 1e-200, 1e-160, 1e-155, 1e150)) {
    lab <- sprintf("scale %g", u)
    fit <- expect_no_warning(block_fit(x * u, g))
    expect_equal(fit$scores, f1$scores, tolerance = 1e-13, label = lab)
    expect_equal(fit$slopes / u, f1$slopes, tolerance = 1e-13, label = lab)
    expect_equal(fit$offsets / u, f1$offsets, tolerance = 1e-13, label = lab)
    expect_identical(fit$exact_rows, integer(0), label = lab)
    expect_true(all(fit$row_scale != 0), label = lab)
    # variances of about 1e-310 are subnormal, with fewer digits, and below
    # about 1e-162 they are not representable at all; the likelihood, the
    # standard errors of the rest and the tests are formed on the fit's own
    # scale, so they hold at every scale
    if (u >= 1e-155)
      expect_equal(fit$variances / u^2, f1$variances, tolerance = 1e-9, label = lab)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(f1)) - 6 * 20 * log(u),
                 tolerance = 1e-12, label = lab)
    se <- Olvara:::block_se(fit)
    expect_equal(se[is("score")], se1[is("score")], tolerance = 1e-9, label = lab)
    expect_equal(se[is("slope")] / u, se1[is("slope")], tolerance = 1e-9, label = lab)
    expect_equal(se[is("offset")] / u, se1[is("offset")], tolerance = 1e-9, label = lab)
    sm <- summary(fit); sm1 <- summary(f1)
    expect_equal(sm$lrt$statistic, sm1$lrt$statistic, tolerance = 1e-9, label = lab)
    expect_equal(sm$lrt$p.value, sm1$lrt$p.value, tolerance = 1e-9, label = lab)
    expect_equal(sm$rows$p.value, sm1$rows$p.value, tolerance = 1e-9, label = lab)
  }
  # rows in range are fitted as they are, one out of range among them
  expect_identical(f1$row_scale, stats::setNames(numeric(6), NULL))
  mixed <- x
  mixed[2, ] <- x[2, ] * 1e-300
  fm <- expect_no_warning(block_fit(mixed, g))
  expect_identical(fm$row_scale != 0, 1:6 == 2)
  expect_equal(fm$scores, f1$scores, tolerance = 1e-13)
  expect_equal(fm$slopes[2] / 1e-300, f1$slopes[2], tolerance = 1e-13)
  expect_equal(fm$slopes[-2], f1$slopes[-2], tolerance = 1e-13)
  # a summary of such data says that its variances underflow, naming the row
  expect_warning(block_summary(mixed, g), "1 row of 'x' has values so small .*\\(2\\)")
  expect_no_warning(block_summary(x * 2^-500, g))
  # the same from the summaries
  s <- block_summary(x * 1e-150, g)
  fs <- block_fit_summary(s$means, s$variances, s$sizes, s$total)
  expect_equal(fs$scores, f1$scores, tolerance = 1e-13)
  expect_equal(fs$variances / 1e-300, f1$variances, tolerance = 1e-12)
})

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

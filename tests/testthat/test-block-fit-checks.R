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
  td <- generics::tidy(f)
  expect_identical(td$level[td$parameter == "slope"], want)
  expect_identical(generics::augment(f)$.row[1:6], want)
  expect_identical(generics::augment(f, data = x)$.row[1:6], want)
  expect_identical(rownames(confint(f, "slopes")), paste0("slope:", want))
  # the estimates are those of the rows, whatever their names
  expect_identical(unname(coef(f)["slope:r1.1"]), unname(f$slopes[6]))
})

# The inference tables of block fits: every column of summary()'s tables
# against a computation from the model's definition, the per-row slope
# tests and the intervals, on data with unequal group sizes. The test of no
# group effect is in test-block-fit-test.R and its calibration in
# test-block-fit-test-size.R.

test_that("every column of summary()'s tables agrees with the model's definition", {
  cs <- evidence_case()
  fit <- block_fit(cs$x, cs$g)
  s <- summary(fit)
  V <- unname(hessian_vcov(fit, cs$x, cs$g))
  se <- sqrt(pmax(diag(V), 0))
  ng <- 4; nr <- 5; N <- 23
  expect_identical(s$scores$estimate, unname(fit$scores))
  expect_equal(s$scores$std.error, se[1:ng], tolerance = 1e-4)
  expect_identical(s$rows$slope, unname(fit$slopes))
  expect_identical(s$rows$offset, unname(fit$offsets))
  expect_identical(s$rows$variance, unname(fit$variances))
  expect_equal(s$rows$slope.se, se[ng + 1:nr], tolerance = 1e-4)
  expect_equal(s$rows$offset.se, se[ng + nr + 1:nr], tolerance = 1e-4)
  expect_equal(s$rows$variance.se, se[ng + 2 * nr + 1:nr], tolerance = 1e-4)
  # (not variance * sqrt(2 / N): the shared scores couple the variances to the slopes)
  expect_gt(min(s$rows$variance.se - unname(fit$variances) * sqrt(2 / N)), 0)
  # the per-row tests and their Benjamini-Hochberg adjustment
  ref <- loo_slope_tests(fit, cs$x, cs$g)
  expect_equal(s$rows$statistic, ref[, 1], tolerance = 1e-8)
  expect_equal(s$rows$p.value, ref[, 2], tolerance = 1e-8)
  o <- order(ref[, 2], decreasing = TRUE)
  bh <- numeric(nr); bh[o] <- pmin(1, cummin(ref[o, 2] * nr / (nr:1)))
  expect_equal(s$rows$p.adjusted, bh, tolerance = 1e-8)
  expect_identical(s$row.df, N - 2)
  # tidy() carries the same numbers
  skip_if_not_installed("generics")
  td <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(names(td), c("term", "parameter", "level", "estimate", "std.error",
                                "statistic", "p.value", "p.adjusted", "conf.low", "conf.high"))
  sl <- td$parameter == "slope"
  expect_identical(td$statistic[sl], s$rows$statistic)
  expect_identical(td$p.value[sl], s$rows$p.value)
  expect_identical(td$p.adjusted[sl], s$rows$p.adjusted)
  expect_true(all(is.na(td$statistic[!sl])))
  expect_identical(unname(as.matrix(td[c("conf.low", "conf.high")])), unname(confint(fit)))
})

test_that("rows fitted exactly get no slope test, the others theirs", {
  # a constant row (its deviations all zero) once broke the leave-one-out
  # step; rows named only in part (by rbind()) once broke summary()
  set.seed(2)
  g <- rep(1:5, each = 2)
  base <- matrix(rnorm(30), 3)
  fit <- suppressWarnings(block_fit(rbind(base, flat = 5), g))
  s <- suppressWarnings(summary(fit))
  expect_identical(rownames(s$rows), c("1", "2", "3", "flat"))
  expect_true(is.na(s$rows$statistic[4]))
  expect_true(all(is.finite(s$rows$statistic[1:3])))
  # the null likelihood is unbounded there too: no test
  expect_true(is.na(s$lrt$statistic))
  expect_true(is.na(s$lrt$p.value))
})

test_that("the per-row tests hold their size where the other rows carry the effect", {
  set.seed(31)
  g <- factor(rep(1:4, c(3, 5, 4, 6)))
  a <- c(-1, 0, 0.5, 1)[g]
  p <- replicate(150, {
    x <- matrix(rnorm(20 * 18), 20)
    x[1:10, ] <- x[1:10, ] + outer(seq(0.5, 2, length.out = 10), a)
    summary(block_fit(x, g))$rows$p.value[11:20]
  })
  expect_gt(mean(p <= 0.05), 0.03)
  expect_lt(mean(p <= 0.05), 0.07)
})

test_that("coef() and confint() are named and select parameters", {
  fit <- block_fit(t(iris[, 1:4]), iris$Species)
  cf <- coef(fit)
  expect_identical(names(cf)[c(1, 4, 8, 12, 15)],
                   c("score:setosa", "slope:Sepal.Length", "offset:Sepal.Length",
                     "variance:Sepal.Length", "variance:Petal.Width"))
  expect_identical(unname(cf), unname(c(fit$scores, fit$slopes, fit$offsets, fit$variances)))
  expect_identical(rownames(confint(fit, "slopes")), paste0("slope:", names(fit$slopes)))
  expect_identical(colnames(confint(fit)), c("2.5 %", "97.5 %"))
  # the columns are named by the level asked for, as confint.lm() names them
  for (level in c(0.9, 0.99, 0.5))
    expect_identical(colnames(confint(fit, level = level)),
                     colnames(confint(lm(Sepal.Length ~ 1, iris), level = level)),
                     label = paste("level", level))
  expect_identical(confint(fit, c("score:setosa", "slope:Petal.Width")),
                   confint(fit)[c(1, 7), ])
  expect_identical(confint(fit, 2:3), confint(fit)[2:3, ])
  expect_error(confint(fit, "nope"), "'parm'")
  expect_error(confint(fit, level = 2), "'level'")
  unnamed <- block_fit_summary(unname(fit$means), unname(fit$block_variances), unname(fit$sizes))
  expect_identical(names(coef(unnamed))[c(1, 4)], c("score:1", "slope:1"))
  # no inference where there is no maximum
  one <- suppressWarnings(block_fit(matrix(1:4, 2), c(1, 1)))
  expect_error(vcov(one), "'object' is a fit with a single group")
})

test_that("variance intervals are chi-squared on a row's residual df, the others t", {
  cs <- evidence_case()
  fit <- block_fit(cs$x, cs$g)
  df <- 23 - 2 - (4 - 2) / 5
  ci <- confint(fit, "variances", level = 0.9)
  expect_equal(unname(ci), unname(23 * fit$variances / outer(rep(1, 5), qchisq(c(0.95, 0.05), df))),
               tolerance = 1e-12)
  se <- sqrt(diag(unname(hessian_vcov(fit, cs$x, cs$g))))
  ci <- confint(fit, "slopes", level = 0.9)
  expect_equal(unname(ci[, 2] - ci[, 1]), 2 * qt(0.95, df) * se[4 + 1:5], tolerance = 1e-4)
  # one row: the residual df are those of a one-way analysis of variance
  one <- block_fit(cs$x[1, , drop = FALSE], cs$g)
  ci <- confint(one, "variances")
  expect_equal(unname(ci[1, ]), 23 * one$variances / qchisq(c(0.975, 0.025), 23 - 4),
               tolerance = 1e-12)
})

test_that("the variance intervals cover with three groups of five", {
  set.seed(8)
  g <- factor(rep(1:3, each = 5))
  a <- c(-1.2247, 0, 1.2247)
  s <- c(0.5, 1, 2, 4)
  hits <- replicate(200, {
    x <- 1:4 + outer(c(1, 0.5, 2, 1), a[g]) + matrix(rnorm(60), 4) * sqrt(s)
    ci <- confint(block_fit(x, g), "variances")
    ci[, 1] <= s & s <= ci[, 2]
  })
  expect_gt(mean(hits), 0.91)
})

test_that("the 95% intervals of the scores cover the true scores", {
  set.seed(12)
  a <- c(-1.5, -0.5, 0.5, 1.5); a <- (a - mean(a)) * sqrt(4 / sum((a - mean(a))^2))
  b <- c(1, 0.8, -0.5, 0.6, 1.2); cc <- 0:4; s <- c(1, 0.5, 2, 1, 1.5)
  g <- factor(rep(1:4, c(18, 24, 30, 18)))
  mu <- cc + outer(b, a[g])
  hits <- replicate(300, {
    x <- mu + matrix(rnorm(length(mu)), 5) * sqrt(s)
    ci <- confint(block_fit(x, g), "scores")
    ci[, 1] <= a & a <= ci[, 2]
  })
  expect_gte(mean(hits), 0.90)
  expect_lte(mean(hits), 0.99)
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

# The inference of block fits: the test of no group effect and its
# references (the thresholds of the default, the exact laws, simulation,
# permutation), the per-row slope tests and the intervals; every column
# checked against a computation from the model's definition, on data with
# unequal group sizes.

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

test_that("the default test neither uses nor moves the caller's random numbers", {
  cs <- evidence_case()
  fit <- block_fit(cs$x, cs$g)
  rm(list = ls(Olvara:::reference_cache), envir = Olvara:::reference_cache)
  set.seed(11); before <- runif(1)
  set.seed(11); t1 <- summary(fit)$lrt; after <- runif(1)
  expect_identical(before, after)
  rm(list = ls(Olvara:::reference_cache), envir = Olvara:::reference_cache)
  set.seed(99); t2 <- summary(fit)$lrt
  expect_identical(t1, t2)
  expect_identical(t1$method, "simulation")
  expect_match(t1$reference, "exact null law")
  if (requireNamespace("generics", quietly = TRUE))
    expect_identical(generics::glance(fit)$p.value, t1$p.value)
  expect_identical(anova(fit)[2, 5], t1$p.value)
  # without a .Random.seed the default leaves none behind
  local({
    old <- get0(".Random.seed", globalenv())
    on.exit(assign(".Random.seed", old, globalenv()))
    rm(".Random.seed", envir = globalenv())
    rm(list = ls(Olvara:::reference_cache), envir = Olvara:::reference_cache)
    summary(fit)
    expect_false(exists(".Random.seed", globalenv(), inherits = FALSE))
  })
})

test_that("the permutation test follows set.seed() and permutes the fit's statistic", {
  cs <- evidence_case()
  fit <- block_fit(cs$x, cs$g)
  set.seed(3); p1 <- summary(fit, test = "permutation", B = 199, data = cs$x)$lrt
  set.seed(3); p2 <- summary(fit, test = "permutation", B = 199, data = cs$x)$lrt
  expect_identical(p1, p2)
  expect_identical(p1$method, "permutation")
  expect_identical(p1$B, 199L)
  expect_equal(p1$statistic, summary(fit)$lrt$statistic, tolerance = 1e-8)
  # its p-value by hand: the statistic of every permutation, from refits
  set.seed(3)
  perms <- replicate(19, sample.int(23))
  perm <- apply(perms, 2, function(o) summary(block_fit(cs$x, cs$g[o], nstart = 5))$lrt$statistic)
  set.seed(3)
  mine <- Olvara:::permutation_draws(cs$x, cs$g, 23, 19)$draws
  expect_equal(mine, perm, tolerance = 1e-6)
  expect_error(summary(fit, test = "permutation"), "'data'")
  expect_error(summary(fit, test = "permutation", data = cs$x[, 23:1]), "'data'")
  expect_error(summary(fit, test = "nope"), "'test'")
  expect_error(summary(fit, test = "exact"), "'test'")
  s <- block_summary(cs$x, cs$g)
  expect_error(summary(do.call(block_fit_summary, s), test = "permutation", data = cs$x),
               "only a fit by block_fit")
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

test_that("the default test holds its size under no group effect (quick check)", {
  # the full grid is in bench/block_fit-calibration.R
  cases <- list(c(G = 2, R = 4, n = 3), c(G = 4, R = 10, n = 3), c(G = 8, R = 3, n = 2))
  for (cs in cases) {
    g <- factor(rep(seq_len(cs[["G"]]), cs[["n"]]))
    set.seed(21)
    p <- replicate(300, {
      x <- matrix(rnorm(cs[["R"]] * length(g)), cs[["R"]]) * exp(rnorm(cs[["R"]]))
      anova(suppressWarnings(block_fit(x, g)))[2, 5]
    })
    lab <- paste(names(cs), cs, collapse = " ")
    expect_gt(mean(p <= 0.05), 0.02, label = lab)
    expect_lt(mean(p <= 0.05), 0.09, label = lab)
    expect_lt(mean(p <= 0.25), 0.32, label = lab)
  }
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

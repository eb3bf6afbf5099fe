# The evidence block_fit() reports: the test of no group effect and its
# references, the per-row slope tests, the intervals, anova() of several
# fits; every column checked against a computation from the model's
# definition, on data with unequal group sizes.

# Unequal groups, rows of different scales and strengths of effect.
evidence_case <- function(seed = 4) {
  set.seed(seed)
  sizes <- c(3, 7, 4, 9)
  g <- factor(rep(c("a", "b", "c", "d"), sizes))
  a <- c(-1.2, 0.1, 0.4, 1.3)[g]
  x <- rbind(r1 = 2 + 1.5 * a, r2 = -1 + 0.6 * a, r3 = 10 + 0 * a, r4 = 0.3 * a,
             r5 = 5 - 0.8 * a) + matrix(rnorm(5 * 23), 5) * c(1, 0.5, 2, 0.2, 1.5)
  list(x = x, g = g)
}

# Two groups of 1000 and 1 observations: the native routine creeps to the
# maximum, so a fit of one call is far below it.
slow_start_case <- function() {
  set.seed(3)
  x <- matrix(rnorm(10 * 1001), 10)
  x[, 1001] <- x[, 1001] + 3
  list(x = x, g = factor(rep(c("a", "b"), c(1000, 1))))
}

# The raw-data log-likelihood, from the model's definition.
raw_loglik <- function(x, g, a, b, cc, s) {
  mu <- cc + outer(b, a[as.integer(g)])
  sum(dnorm(x, mu, sqrt(s), log = TRUE))
}

# Covariance of all estimates from a numerical Hessian of the raw-data
# log-likelihood on the constraint surface (see constrained_vcov()).
raw_vcov <- function(fit, x, g)
  unname(constrained_vcov(fit, function(a, b, cc, s) raw_loglik(x, g, a, b, cc, s)))

# Row k's slope test from its definition: the scores without row k are the
# leading eigenvector of the other rows' standardised between-group
# deviations; row k's observations regressed on them by lm().
loo_slope_tests <- function(fit, x, g) {
  n <- tabulate(g); N <- length(g)
  Z <- t(apply(x, 1, function(r) {
    m <- tapply(r, g, mean)
    sqrt(n) * (m - mean(r)) / sqrt(sum((r - mean(r))^2))
  }))
  a <- unname(fit$scores)
  t(vapply(seq_len(nrow(x)), function(k) {
    v <- eigen(crossprod(Z[-k, , drop = FALSE]))$vectors[, 1]
    sc <- v / sqrt(n)
    if (sum(sc * a * n) < 0) sc <- -sc
    co <- summary(lm(x[k, ] ~ sc[as.integer(g)]))$coefficients[2, ]
    c(co[["t value"]], co[["Pr(>|t|)"]])
  }, numeric(2)))
}

test_that("every column of summary()'s tables agrees with the model's definition", {
  cs <- evidence_case()
  fit <- block_fit(cs$x, cs$g)
  s <- summary(fit)
  V <- raw_vcov(fit, cs$x, cs$g)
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
  slow <- slow_start_case()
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

test_that("variance intervals are chi-squared on a row's residual df, the others t", {
  cs <- evidence_case()
  fit <- block_fit(cs$x, cs$g)
  df <- 23 - 2 - (4 - 2) / 5
  ci <- confint(fit, "variances", level = 0.9)
  expect_equal(unname(ci), unname(23 * fit$variances / outer(rep(1, 5), qchisq(c(0.95, 0.05), df))),
               tolerance = 1e-12)
  se <- sqrt(diag(raw_vcov(fit, cs$x, cs$g)))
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

test_that("anova() compares fits of the same data and refuses others", {
  cs <- evidence_case()
  best <- block_fit(cs$x, cs$g)
  first <- suppressWarnings(block_fit(cs$x, cs$g, control = list(maxit = 1)))
  a <- anova(first, best)
  expect_s3_class(a, "anova")
  expect_identical(a$logLik, c(as.numeric(logLik(first)), as.numeric(logLik(best))))
  expect_identical(a$Chisq, c(NA, 2 * (a$logLik[2] - a$logLik[1])))
  expect_identical(a$Df, c(17, 17))
  expect_identical(a$`Chi Df`, c(NA, 0))
  expect_true(all(is.na(a$`Pr(>Chisq)`)))
  # nested groupings of the same observations: 'a' and 'b' merged
  merged <- factor(ifelse(cs$g %in% c("a", "b"), "ab", as.character(cs$g)))
  coarse <- block_fit(cs$x, merged)
  n <- anova(coarse, best)
  expect_identical(n$Df, c(16, 17))
  expect_equal(n$Chisq[2], 2 * (as.numeric(logLik(best)) - as.numeric(logLik(coarse))),
               tolerance = 1e-12)
  expect_identical(n$`Pr(>Chisq)`[2], pchisq(n$Chisq[2], 1, lower.tail = FALSE))
  expect_gt(n$Chisq[2], 0)
  # the groupings must nest: another partition of the same columns does not
  crossed <- factor(rep(c("p", "q"), length.out = 23))
  expect_error(anova(coarse, block_fit(cs$x, crossed)), "fit 2 is not of the same data")
  other <- block_fit(cs$x[-1, ], cs$g)
  expect_error(anova(best, other), "fit 2 is not of the same data")
  expect_error(anova(best, block_fit(cs$x * 2, cs$g)), "'...'")
  expect_error(anova(best, lm(1 ~ 1)), "'...'")
  # the one-fit table: the model of one mean per row against the fit
  one <- anova(best)
  expect_identical(one$Df, c(10L, 17L))
  expect_identical(one$logLik[2], as.numeric(logLik(best)))
  means <- rowMeans(cs$x)
  v0 <- rowMeans((cs$x - means)^2)
  expect_equal(one$logLik[1], raw_loglik(cs$x, cs$g, rep(0, 4), rep(0, 5), means, v0),
               tolerance = 1e-12)
  expect_match(attr(one, "heading")[2], "Reference: exact null law")
})

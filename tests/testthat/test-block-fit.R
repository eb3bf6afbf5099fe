# block_summary(), block_fit() and block_fit_summary(): the summaries, the
# bits of the native routine, the starting values, the methods and the
# warning for a fit that broke down.

floor_var <- 2^-1022 # 2.2250738585072014e-308; a power of two parses exactly everywhere

# Two rows, three groups of sizes 2, 1 and 3, every value a small binary
# fraction so that the summaries are exact.
obs <- rbind(r1 = c(1, 2, 5, 0.5, 1.5, 4), r2 = c(4, 6, 2, 1, 1, 0.25))
grp <- factor(c("a", "a", "b", "c", "c", "c"), levels = c("a", "b", "c"))

test_that("block_summary() gives means, variances, sizes and total with names", {
  s <- block_summary(obs, grp)
  expect_s3_class(s, "block_summary")
  expect_identical(s$means, rbind(r1 = c(a = 1.5, b = 5, c = 2), r2 = c(a = 5, b = 2, c = 0.75)))
  # mean squared deviations, divisor the group size
  expect_identical(s$variances[, "a"], c(r1 = 0.25, r2 = 1))
  expect_identical(s$variances[, "b"], c(r1 = 0, r2 = 0))
  expect_identical(s$variances["r1", "c"], ((0.5 - 2)^2 + (1.5 - 2)^2 + (4 - 2)^2) / 3)
  expect_identical(s$sizes, c(a = 2L, b = 1L, c = 3L))
  expect_identical(s$total, 6L)
  # groups given as characters: levels in sorted order; a data frame works too
  expect_identical(block_summary(as.data.frame(obs), as.character(grp)), s)
  # the order of the levels is the order of the groups
  rev_s <- block_summary(obs, factor(grp, levels = c("c", "b", "a")))
  expect_identical(rev_s$means, s$means[, 3:1])
})

test_that("block_fit() gives the bits of the native routine from the same start", {
  s <- block_summary(t(iris[, 1:4]), iris$Species)
  starts <- list(
    NULL,
    list(scores = c(-1, 0, 1) * sqrt(1.5), slopes = rep(1, 4),
         offsets = rowMeans(s$means), variances = rep(1, 4)),
    # a negative slope sum at the start
    list(scores = c(1, -2, 1) / sqrt(2), slopes = c(-1, -0.5, 0.25, -2),
         offsets = rep(0, 4), variances = c(0.5, 2, 1, 4)))
  for (st in starts) {
    fit <- block_fit(t(iris[, 1:4]), iris$Species, start = st)
    used <- if (is.null(st)) fit$start else st
    z <- fit_native(s$means, used$scores, used$slopes, used$offsets, used$variances,
                    s$variances, n_total = 150L, group_sizes = c(50L, 50L, 50L))
    r <- ref_block_fit(as.double(s$means), used$scores, used$slopes, used$offsets,
                       used$variances, as.double(s$variances), 4L, 3L, 150L, rep(50L, 3))
    for (part in c("scores", "slopes", "offsets", "variances")) {
      expect_identical(unname(fit[[part]]), z[[part]], label = part)
      expect_identical(z[[part]], unname(r[[part]]), label = part)
    }
    expect_identical(names(fit$scores), levels(iris$Species))
    expect_identical(names(fit$slopes), names(iris)[1:4])
    expect_identical(names(fit$variances), names(iris)[1:4])
  }
})

test_that("block_fit_summary() on a summary is block_fit() on the data", {
  s <- block_summary(obs, grp)
  expect_identical(do.call(block_fit_summary, unclass(s)), block_fit(obs, grp))
  # unnamed inputs give unnamed results
  u <- block_fit_summary(unname(s$means), unname(s$variances), unname(s$sizes))
  expect_null(names(u$scores))
  expect_null(names(u$slopes))
  expect_identical(unname(u$scores), unname(block_fit(obs, grp)$scores))
  # names of the scores can come from the sizes
  v <- block_fit_summary(unname(s$means), unname(s$variances), s$sizes)
  expect_identical(names(v$scores), c("a", "b", "c"))
})

test_that("the default start is centred, scaled and oriented as documented", {
  fit <- block_fit(t(iris[, 1:4]), iris$Species)
  st <- fit$start
  expect_true(all(is.finite(unlist(st))))
  expect_true(sum(st$slopes) >= 0)
  expect_true(all(st$variances > 0))
  expect_identical(order(st$scores), 1:3)
  # the species are ordered along the petal measurements
  expect_identical(order(fit$scores), 1:3)
  expect_true(sum(fit$slopes) >= 0)
  # an earlier fit serves as a start
  again <- block_fit(t(iris[, 1:4]), iris$Species, start = fit)
  expect_identical(again$start, lapply(fit[c("scores", "slopes", "offsets", "variances")],
                                       unname))
  # a row fitted exactly starts from the mean of the other variances
  s <- block_summary(obs, grp)
  exact <- rbind(s$means, r3 = c(1, 2, 3))
  st3 <- Olvara:::default_start(exact, rbind(s$variances, 0), s$sizes, s$total)
  expect_true(all(st3$variances > 0))
  # means with no spread still get centred, scaled scores
  flat <- Olvara:::default_start(matrix(1, 2, 3), matrix(1, 2, 3), c(1L, 1L, 1L), 3L)
  expect_identical(flat$scores, c(-1, 0, 1) * sqrt(3 / 2))
})

test_that("the default scores do not depend on the magnitude of the means", {
  # Scaling by a power of two is exact, so the scores must come out the same
  # to the bit, even where the squares of the means overflow or underflow.
  s <- block_summary(t(iris[, 1:4]), iris$Species)
  st <- Olvara:::default_start(s$means, s$variances, s$sizes, s$total)
  for (e in c(-600, -300, 300, 600)) {
    scaled <- Olvara:::default_start(s$means * 2^e, s$variances, s$sizes, s$total)
    expect_identical(scaled$scores, st$scores, label = sprintf("scores, means times 2^%d", e))
    expect_identical(scaled$slopes, st$slopes * 2^e, label = sprintf("slopes, means times 2^%d", e))
  }
  # More groups than rows (the other way to the vector): rank-one means give
  # scores in the order of the true ones, slopes of one sign.
  a <- c(-2, 0.5, -1, 2, 0)
  wide <- outer(c(1, 3), a) + c(5, 7)
  st_wide <- Olvara:::default_start(wide, matrix(1, 2, 5), rep(2L, 5), 10L)
  expect_identical(order(st_wide$scores), order(a))
  expect_true(all(st_wide$slopes > 0))
})

test_that("an exact fit is kept, with the variance floor", {
  # block means 3.5, 4.25 | 2.5, 3.75 = offsets 3, 4 plus slopes 0.5, 0.25 times scores 1, -1
  x <- matrix(c(3.5, 4.25, 2.5, 3.75), 2, dimnames = list(c("k1", "k2"), NULL))
  st <- list(scores = c(1, -1), slopes = c(0.5, 0.25), offsets = c(3, 4), variances = c(1, 1))
  fit <- block_fit(x, c("g1", "g2"), start = st)
  expect_identical(unname(fit$scores), c(1, -1))
  expect_identical(unname(fit$slopes), c(0.5, 0.25))
  expect_identical(unname(fit$offsets), c(3, 4))
  expect_identical(unname(fit$variances), c(floor_var, floor_var))
  expect_identical(fitted(fit), `colnames<-`(x, c("g1", "g2")))
  expect_identical(residuals(fit), matrix(0, 2, 2, dimnames = list(c("k1", "k2"), c("g1", "g2"))))
})

test_that("a fit that breaks down warns and says why", {
  one <- matrix(c(1, 2, 3, 4), 2)
  expect_warning(fit <- block_fit(one, c("g", "g")),
                 "the block fit broke down (with a single group the scores cannot be centred and scaled)",
                 fixed = TRUE)
  expect_true(is.nan(fit$scores))
  # exact fit with slopes 1 and 2: the slope weight overflows in iteration 2
  x <- matrix(c(4, 6, 2, 2), 2)
  st <- list(scores = c(1, -1), slopes = c(1, 2), offsets = c(3, 4), variances = c(1, 1))
  expect_warning(fit <- block_fit(x, 1:2, start = st),
                 "not finite: 2 scores, 2 slopes, 2 variances", fixed = TRUE)
  expect_identical(unname(fit$offsets), c(3, 4))
  # a finite fit is silent
  expect_silent(block_fit(obs, grp))
})

test_that("logLik() has the model's degrees of freedom and is largest at the fit", {
  fit <- block_fit(t(iris[, 1:4]), iris$Species)
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "df"), 3L * 4L + 3L - 2L)
  expect_identical(attr(ll, "nobs"), 600L)
  expect_identical(nobs(fit), 600L)
  expect_identical(AIC(fit), -2 * as.numeric(ll) + 2 * 13)
  expect_identical(BIC(fit), -2 * as.numeric(ll) + log(600) * 13)
  # every small move of one parameter vector lowers the likelihood
  set.seed(3)
  for (part in c("scores", "slopes", "offsets", "variances")) for (i in 1:5) {
    moved <- fit
    moved[[part]] <- fit[[part]] * (1 + rnorm(length(fit[[part]]), sd = 1e-3))
    expect_lt(as.numeric(logLik(moved)), as.numeric(ll), label = part)
  }
  # the within-block spread counts: more spread, same means, lower likelihood
  wider <- fit
  wider$block_variances <- fit$block_variances * 2
  expect_lt(as.numeric(logLik(wider)), as.numeric(ll))
})

test_that("the summaries are copied only by .C", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  s <- block_summary(t(iris[, 1:4]), iris$Species)
  m <- s$means
  v <- s$variances
  tracemem(m)
  tracemem(v)
  on.exit({ untracemem(m); untracemem(v) })
  out <- capture.output(fit <- block_fit_summary(m, v, s$sizes, s$total))
  # one copy of each by .C itself
  expect_identical(length(grep("^tracemem", out)), 2L)
})

test_that("print and plot work", {
  local_reproducible_output()
  fit <- block_fit(t(iris[, 1:4]), iris$Species)
  expect_snapshot(print(fit))
  expect_snapshot(print(block_summary(obs, grp)))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
  expect_identical(plot(block_fit_summary(matrix(c(1, 2, 4, 3, 5, 9), 2), matrix(0.5, 2, 3),
                                          c(2, 2, 2))), block_fit_summary(matrix(c(1, 2, 4, 3, 5, 9), 2), matrix(0.5, 2, 3), c(2, 2, 2)))
})

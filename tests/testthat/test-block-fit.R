# block_summary(), block_fit() and block_fit_summary(): the summaries, the
# bits of the native routine, the convergence loop, the starting values, the
# degenerate data, the inference, the methods and the printing.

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
    fit <- block_fit(t(iris[, 1:4]), iris$Species, start = st, control = list(maxit = 1))
    expect_identical(fit$iter, 1L)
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
  # group "b" has a single observation, which warns each time
  local_quiet <- function(expr) suppressWarnings(expr)
  s <- block_summary(obs, grp)
  fit <- local_quiet(block_fit(obs, grp))
  # all but the calls, which differ
  expect_identical(`[[<-`(local_quiet(do.call(block_fit_summary, unclass(s))), "call", NULL),
                   `[[<-`(`[[<-`(fit, "groups", NULL), "call", NULL))
  expect_identical(fit$groups, grp)
  # unnamed inputs give unnamed results
  u <- local_quiet(block_fit_summary(unname(s$means), unname(s$variances), unname(s$sizes)))
  expect_null(names(u$scores))
  expect_null(names(u$slopes))
  expect_identical(unname(u$scores), unname(fit$scores))
  # names of the scores can come from the sizes
  v <- local_quiet(block_fit_summary(unname(s$means), unname(s$variances), s$sizes))
  expect_identical(names(v$scores), c("a", "b", "c"))
})

test_that("the default start is centred, scaled and oriented as documented", {
  fit <- block_fit(t(iris[, 1:4]), iris$Species)
  st <- fit$start
  expect_true(all(is.finite(unlist(st))))
  # oriented on the rows scaled to standard deviation 1
  sds <- apply(t(iris[, 1:4]), 1, function(r) sqrt(mean((r - mean(r))^2)))
  expect_true(sum(st$slopes / sds) >= 0)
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
  w <- warnings_and_value(block_fit(x, c("g1", "g2"), start = st))
  fit <- w$value
  expect_true(any(grepl("2 rows are fitted exactly, their variances at the floor", w$messages,
                        fixed = TRUE)))
  expect_identical(fit$exact_rows, 1:2)
  expect_identical(unname(fit$scores), c(1, -1))
  expect_identical(unname(fit$slopes), c(0.5, 0.25))
  expect_identical(unname(fit$offsets), c(3, 4))
  expect_identical(unname(fit$variances), c(floor_var, floor_var))
  expect_identical(fitted(fit), `colnames<-`(x, c("g1", "g2")))
  expect_identical(residuals(fit), matrix(0, 2, 2, dimnames = list(c("k1", "k2"), c("g1", "g2"))))
})

test_that("a fit that breaks down warns and says why", {
  one <- matrix(c(1, 2, 3, 4), 2)
  w <- warnings_and_value(block_fit(one, c("g", "g")))
  expect_identical(length(w$messages), 1L)
  expect_match(w$messages, paste("the block fit broke down (with a single group the scores",
                                 "cannot be centred and scaled: the likelihood has no maximum"),
               fixed = TRUE)
  expect_true(is.nan(w$value$scores))
  # no looping to the limit
  expect_identical(w$value$iter, 1L)
  expect_false(w$value$converged)
  # exact fit with slopes 1 and 2: the slope weight overflows in iteration 2
  x <- matrix(c(4, 6, 2, 2), 2)
  st <- list(scores = c(1, -1), slopes = c(1, 2), offsets = c(3, 4), variances = c(1, 1))
  w <- warnings_and_value(block_fit(x, 1:2, start = st))
  expect_true(any(grepl("not finite: 2 scores, 2 slopes, 2 variances", w$messages, fixed = TRUE)))
  expect_identical(unname(w$value$offsets), c(3, 4))
  expect_identical(w$value$iter, 1L)
  # a finite fit of groups with several observations is silent
  expect_silent(block_fit(t(iris[, 1:4]), iris$Species))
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
  # from a given start: a single run of one call (the default start runs
  # several candidates, each a call of its own)
  st <- suppressWarnings(block_fit(t(iris[, 1:4]), iris$Species))
  out <- capture.output(fit <- block_fit_summary(m, v, s$sizes, s$total, start = st))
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

# Two groups of 1000 and 1 observations: the routine creeps towards the
# maximum, which has a closed form (two groups saturate the means: each row
# keeps its group means and its pooled within-group variance).
slow_case <- function() {
  set.seed(3)
  x <- matrix(rnorm(10 * 1001), 10)
  x[, 1001] <- x[, 1001] + 3
  list(x = x, g = factor(rep(c("a", "b"), c(1000, 1))))
}
closed_form_loglik <- function(x, g) {
  s <- block_summary(x, g)
  v <- drop(s$variances %*% s$sizes) / s$total
  sum(-(s$total / 2) * log(2 * pi * v) - s$total / 2)
}

test_that("block_summary() agrees with the two-pass summary", {
  two_pass <- function(x, g) {
    lev <- levels(g)
    m <- v <- matrix(0, nrow(x), length(lev))
    for (l in seq_along(lev)) {
      b <- x[, g == lev[l], drop = FALSE]
      m[, l] <- rowMeans(b)
      v[, l] <- rowMeans((b - m[, l])^2)
    }
    list(means = m, variances = v)
  }
  set.seed(5)
  cases <- list(
    iris = list(t(iris[, 1:4]), iris$Species),
    far_from_zero = list(matrix(rnorm(40 * 60, mean = 1e6), 40), factor(sample(1:4, 60, TRUE))),
    large_groups = list(matrix(rnorm(5 * 6000), 5), factor(rep(1:3, c(3000, 2000, 1000)))),
    singletons = list(matrix(rnorm(6 * 7), 6), factor(c(1, 2, 2, 3, 3, 3, 4))),
    unsorted = list(matrix(rexp(3 * 9), 3), factor(c("b", "a", "c", "a", "b", "c", "c", "a", "b"))))
  for (nm in names(cases)) {
    x <- cases[[nm]][[1]]; g <- cases[[nm]][[2]]
    s <- block_summary(x, g)
    r <- two_pass(as.matrix(x), g)
    scale <- matrix(apply(abs(as.matrix(x)), 1, max), nrow(x), nlevels(g))
    expect_lte(max(abs(unname(s$means) - r$means) / scale), 1e-14, label = nm)
    pos <- r$variances > 0
    expect_lte(max(abs(unname(s$variances)[pos] - r$variances[pos]) / r$variances[pos]), 1e-14,
               label = nm)
    expect_identical(unname(s$variances)[!pos], r$variances[!pos], label = nm)
  }
})

test_that("errors name the argument the user gave, with what is wrong", {
  m <- matrix(c(1, 2), 1); v <- matrix(0, 1, 2)
  cases <- list(
    # block_fit() fits such data scaled (test-block-fit-checks.R); a summary cannot
    list(quote(block_summary(t(iris[, 1:4]) * 1e200, iris$Species)), "x", "squares overflow"),
    list(quote(block_summary(matrix(c(1e160, -1e160, 1, 2), 2), 1:2)), "x", "squares overflow"),
    list(quote(block_fit_summary(m * 1e160, v, c(1, 1))), "means", "squares overflow"),
    list(quote(block_fit_summary(m, v + 1e308, c(1, 1))), "variances", "overflow"),
    list(quote(block_fit_summary(m, v, c(2^30, 2^30))), "sizes", "sum to 2147483648"),
    list(quote(block_fit_summary(m, v, c(1, 2^31))), "sizes", "at most 2^31 - 1"),
    list(quote(block_fit_summary(m, v, c(3, 3), total = 5)), "total",
         "(5) must be at least sum(sizes) (6)"),
    list(quote(block_fit(matrix(1:4, 2), 1:2, nstart = 0)), "nstart", "at least 1"),
    list(quote(block_fit(matrix(1:4, 2), 1:2, control = list(tolerance = 1))), "control",
         "unknown elements: 'tolerance'"),
    list(quote(block_fit(matrix(1:4, 2), 1:2, control = list(tol = -1))), "control$tol",
         "non-negative"),
    list(quote(block_fit(matrix(1:4, 2), 1:2, control = list(maxit = 0))), "control$maxit",
         "at least 1"),
    list(quote(block_fit(matrix(1:4, 2), 1:2, control = 1)), "control", "a list"))
  for (cs in cases) {
    msg <- tryCatch({ suppressWarnings(eval(cs[[1]])); "no error" },
                    error = conditionMessage, warning = conditionMessage)
    label <- sprintf("%s gives \"%s\"", deparse1(cs[[1]]), msg)
    expect_true(startsWith(msg, sprintf("'%s' ", cs[[2]])), label = label)
    expect_true(grepl(cs[[3]], msg, fixed = TRUE), label = label)
  }
})

test_that("the default control reaches the closed-form maximum whatever the units", {
  sc <- slow_case()
  top <- closed_form_loglik(sc$x, sc$g)
  # one call from the leading singular vector stops far short
  s <- block_summary(sc$x, sc$g)
  svd_start <- Olvara:::unit_free_start(s$means, s$variances, s$sizes, s$total)
  one <- suppressWarnings(block_fit(sc$x, sc$g, start = svd_start, control = list(maxit = 1)))
  expect_gt(top - as.numeric(logLik(one)), 1)
  for (u in c(1, 1e4, 1e-4)) {
    fit <- suppressWarnings(block_fit(sc$x * u, sc$g))
    expect_true(fit$converged, label = sprintf("units %g", u))
    # the log-likelihood of x * u is that of x less n * log(u)
    gap <- top - length(sc$x) * log(u) - as.numeric(logLik(fit))
    expect_lt(abs(gap), 1e-6, label = sprintf("units %g", u))
    expect_lte(fit$gap, fit$control$tol)
    # two groups start at their closed-form maximum
    expect_lte(fit$iter, 2L)
  }
})

test_that("iter counts the calls of the routine, each from the previous answer", {
  sc <- slow_case()
  s <- block_summary(sc$x, sc$g)
  # from the leading singular vector, which is far from the maximum here
  st <- Olvara:::unit_free_start(s$means, s$variances, s$sizes, s$total)
  fit3 <- suppressWarnings(block_fit(sc$x, sc$g, start = st, control = list(maxit = 3)))
  expect_identical(fit3$iter, 3L)
  expect_false(fit3$converged)
  z <- fit3$start
  for (i in 1:3)
    z <- fit_native(s$means, z$scores, z$slopes, z$offsets, z$variances, s$variances,
                    n_total = s$total, group_sizes = s$sizes)
  for (part in c("scores", "slopes", "offsets", "variances"))
    expect_identical(unname(fit3[[part]]), z[[part]], label = part)
  # a fit that stops short warns, saying what to change
  w <- warnings_and_value(block_fit(sc$x, sc$g, start = st, control = list(maxit = 3)))$messages
  expect_true(any(grepl("did not converge in 3 rounds of up to 100 updates (estimated", w,
                        fixed = TRUE)))
  expect_true(any(grepl("increase control$maxit", w, fixed = TRUE)))
})

test_that("the default start is free of the rows' units", {
  s <- block_summary(t(iris[, 1:4]), iris$Species)
  st <- Olvara:::unit_free_start(s$means, s$variances, s$sizes, s$total)
  set.seed(8)
  factors <- list(powers_of_two = 2^c(-20, 3, 0, 40), any = exp(rnorm(4, sd = 5)))
  for (nm in names(factors)) {
    d <- factors[[nm]]
    sd_ <- Olvara:::unit_free_start(s$means * d, s$variances * d^2, s$sizes, s$total)
    expect_lt(max(abs(sd_$scores - st$scores)), 1e-8, label = nm)
    expect_lt(max(abs(sd_$slopes / d - st$slopes) / abs(st$slopes)), 1e-8, label = nm)
    expect_lt(max(abs(sd_$offsets / d - st$offsets) / abs(st$offsets)), 1e-8, label = nm)
    expect_lt(max(abs(sd_$variances / d^2 - st$variances) / st$variances), 1e-8, label = nm)
  }
  # scaling by powers of two is exact
  d <- factors$powers_of_two
  expect_identical(Olvara:::unit_free_start(s$means * d, s$variances * d^2, s$sizes,
                                            s$total)$scores, st$scores)
  # rows that share a scale keep the start computed from the data as they are
  same <- rbind(c(1, 2, 3, 6), c(3, 2, 1, -2))
  expect_identical(Olvara:::unit_free_start(same, matrix(1, 2, 4), rep(2L, 4), 8L),
                   Olvara:::default_start(same, matrix(1, 2, 4), rep(2L, 4), 8L))
})

test_that("rows on other scales give the same fit, and nstart keeps the best start", {
  # ten rows on a scale of 100 carry one pattern, forty rows on a scale of 1
  # another: the unscaled start follows the first pattern
  set.seed(21)
  g <- factor(rep(1:6, each = 4))
  p1 <- c(2, 1, 0, 0, -1, -2); p2 <- c(0, -1, 2, -2, 1, 0)
  x <- rbind(100 * (outer(runif(10, 0.5, 1), p1[g]) + matrix(rnorm(240, sd = 2), 10)),
             outer(runif(40, 0.5, 1), p2[g]) + matrix(rnorm(960, sd = 0.8), 40))
  fit <- block_fit(x, g)
  d <- exp(rnorm(50, sd = 3))
  fit_d <- block_fit(x * d, g)
  expect_true(fit$converged && fit_d$converged)
  expect_lt(abs(as.numeric(logLik(fit_d)) + sum(24 * log(d)) - as.numeric(logLik(fit))), 1e-6)
  sgn <- sign(sum(fit$scores * fit_d$scores))
  expect_lt(max(abs(sgn * fit_d$scores - fit$scores)), 1e-6)
  # random further starts follow set.seed() and keep the highest log-likelihood
  set.seed(4)
  many <- block_fit(x, g, nstart = 6)
  set.seed(4)
  again <- block_fit(x, g, nstart = 6)
  expect_identical(many, again)
  expect_length(many$start_logLik, 6L)
  expect_identical(as.numeric(logLik(many)), max(many$start_logLik))
  expect_identical(many$nstart, 6L)
  expect_gte(as.numeric(logLik(many)), as.numeric(logLik(fit)))
  # a poor given start is the first of the starts; a random one does better
  poor <- list(scores = c(-1, 1, -1, 1, -1, 1), slopes = rep(1, 50), offsets = rowMeans(x),
               variances = rep(1, 50))
  from_poor <- suppressWarnings(block_fit(x, g, start = poor, nstart = 4))
  expect_identical(from_poor$start_logLik[1],
                   as.numeric(logLik(suppressWarnings(block_fit(x, g, start = poor)))))
  expect_identical(which.max(from_poor$start_logLik) ==
                     match(as.numeric(logLik(from_poor)), from_poor$start_logLik), TRUE)
})

test_that("degenerate data are named in warnings", {
  set.seed(2)
  g <- rep(1:5, each = 2)
  base <- matrix(rnorm(30), 3, dimnames = list(c("r1", "r2", "r3"), NULL))
  cases <- list(
    constant = list(rbind(base, flat = 5), "1 row is fitted exactly", "'flat'"),
    within_groups = list(rbind(base, steps = rep(c(1, 2, 4, 8, 16), each = 2), flat = 3),
                         "2 rows are fitted exactly", "'steps', 'flat'"))
  for (nm in names(cases)) {
    w <- warnings_and_value(block_fit(cases[[nm]][[1]], g))
    expect_true(any(grepl(cases[[nm]][[2]], w$messages, fixed = TRUE)), label = nm)
    expect_true(any(grepl(cases[[nm]][[3]], w$messages, fixed = TRUE)), label = nm)
    expect_true(any(grepl("not meaningful", w$messages, fixed = TRUE)), label = nm)
    expect_true(all(is.finite(coef(w$value))), label = nm)
  }
  # many rows: the first five and a count
  many <- rbind(base, matrix(7, 8, 10, dimnames = list(paste0("c", 1:8), NULL)))
  w <- warnings_and_value(block_fit(many, g))
  expect_true(any(grepl("'c1', 'c2', 'c3', 'c4', 'c5' and 3 more rows", w$messages, fixed = TRUE)))
  # groups of one observation
  w <- warnings_and_value(block_fit(base, c(1, 2, 2, 3, 3, 3, 4, 5, 5, 5)))
  expect_identical(w$messages,
                   "2 groups have a single observation ('1', '4'): their scores rest on one value per row")
  expect_true(w$value$converged)
})

# The numerical Hessian of the fit's own log-likelihood on the constraint
# surface (see constrained_vcov()).
numeric_vcov <- function(fit)
  unname(constrained_vcov(fit, function(a, b, cc, s)
    Olvara:::block_loglik(a, b, cc, s, fit$means, fit$block_variances, fit$sizes, fit$total)))

test_that("vcov() is the inverse observed information on the constraint surface", {
  set.seed(6)
  g <- factor(rep(letters[1:4], c(5, 7, 6, 4)))
  x <- 1 + outer(c(1, -0.5, 2), c(-1, 0, 0.4, 1.2)[g]) + matrix(rnorm(66), 3) * c(1, 0.3, 2)
  fits <- list(iris = block_fit(t(iris[, 1:4]), iris$Species), four_groups = block_fit(x, g))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    V <- vcov(fit)
    expect_identical(dimnames(V), list(names(coef(fit)), names(coef(fit))))
    expect_lt(max(abs(V - numeric_vcov(fit))) / max(abs(V)), 1e-5, label = nm)
    # singular along the constraints: the scores' covariance annihilates 1 and the scores
    ng <- length(fit$scores)
    Va <- V[seq_len(ng), seq_len(ng)]
    expect_lt(max(abs(Va %*% cbind(1, fit$scores))), 1e-10 * max(abs(Va)), label = nm)
    # the standard errors of summary(), confint() and tidy() are those of vcov()
    se <- sqrt(diag(V))
    expect_equal(unname(summary(fit)$scores$std.error), unname(se[seq_len(ng)]),
                 tolerance = 1e-10)
    # (t intervals on a row's residual df; the variances' are chi-squared)
    ci <- confint(fit, level = 0.9)
    wald <- seq_len(ng + 2L * length(fit$slopes))
    df <- fit$total - 2 - (ng - 2) / length(fit$slopes)
    expect_equal(unname(ci[wald, 2] - ci[wald, 1]), unname(2 * qt(0.95, df) * se[wald]),
                 tolerance = 1e-10)
  }
  # two groups: the scores are fixed by the constraints
  two <- block_fit(t(iris[1:100, 1:4]), droplevels(iris$Species[1:100]))
  expect_identical(unname(sqrt(diag(vcov(two)))[1:2]), c(0, 0))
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
  # test-block-fit-evidence.R)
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

test_that("printing shows the first rows and how many more", {
  local_reproducible_output()
  set.seed(9)
  g <- factor(rep(c("lo", "mid", "hi"), each = 5), levels = c("lo", "mid", "hi"))
  x <- outer(seq(0.5, 2, length.out = 14), c(-1, 0, 1)[g]) + matrix(rnorm(14 * 15), 14)
  rownames(x) <- sprintf("gene%02d", 1:14)
  fit <- block_fit(x, g)
  expect_snapshot(print(fit, n = 3))
  expect_snapshot(print(summary(fit), n = 4))
  expect_snapshot(print(block_summary(x, g), n = 2))
  out <- capture.output(print(fit))
  expect_true(any(out == "... and 4 more rows"))
  expect_false(any(grepl("more row", capture.output(print(fit, n = 14)))))
})

test_that("tidy(), glance() and augment() give data frames", {
  skip_if_not_installed("generics")
  fit <- block_fit(t(iris[, 1:4]), iris$Species)
  td <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(names(td), c("term", "parameter", "level", "estimate", "std.error",
                                "statistic", "p.value", "p.adjusted", "conf.low", "conf.high"))
  expect_identical(td$term, names(coef(fit)))
  expect_identical(td$estimate, unname(coef(fit)))
  expect_identical(unname(as.matrix(td[c("conf.low", "conf.high")])), unname(confint(fit)))
  expect_identical(td$level[1:4], c("setosa", "versicolor", "virginica", "Sepal.Length"))
  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$logLik, as.numeric(logLik(fit)))
  expect_identical(gl$AIC, AIC(fit))
  expect_identical(gl$df, 13L)
  expect_identical(gl$p.value, summary(fit)$lrt$p.value)
  # per block without data, per observation with it
  blocks <- generics::augment(fit)
  expect_identical(nrow(blocks), 12L)
  expect_identical(blocks$.fitted, as.vector(fitted(fit)))
  x <- t(iris[, 1:4])
  obs_ <- generics::augment(fit, data = x)
  expect_identical(nrow(obs_), length(x))
  expect_identical(obs_$.value, as.vector(x))
  expect_identical(obs_$.fitted, as.vector(fitted(fit)[, as.integer(iris$Species)]))
  expect_identical(obs_$.resid, obs_$.value - obs_$.fitted)
  expect_identical(as.character(obs_$.group[1:8]), rep("setosa", 8))
  expect_error(generics::augment(fit, data = x[, 1:10]), "'data' must be the 4 x 150 matrix")
  s <- block_summary(x, iris$Species)
  expect_error(generics::augment(block_fit_summary(s$means, s$variances, s$sizes), data = x),
               "'data' needs the groups")
})

# The log-likelihood of the raw observations under the model, written from
# dnorm() alone.
raw_loglik <- function(x, g, a, b, cc, s)
  sum(dnorm(x, mean = cc + outer(b, a[as.integer(g)]), sd = sqrt(s), log = TRUE))

test_that("the fit reaches the maximum an independent maximiser finds", {
  # Scores parameterised freely and mapped onto the constraint surface
  # (centred, sum of squares = number of groups); log-variances.
  cases <- list(
    three_groups = list(seed = 1, rows = 3, sizes = c(4, 6, 5), sd = c(1, 0.5, 2)),
    four_groups_unbalanced = list(seed = 2, rows = 2, sizes = c(12, 3, 1, 6), sd = c(0.3, 1)),
    weak_signal = list(seed = 3, rows = 4, sizes = c(5, 5, 5), sd = c(3, 3, 3, 3)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    set.seed(cs$seed)
    g <- factor(rep(seq_along(cs$sizes), cs$sizes))
    ng <- nlevels(g); nr <- cs$rows
    a0 <- seq(-1, 1, length.out = ng)
    x <- 2 + outer(seq_len(nr) / nr, a0[g]) + matrix(rnorm(nr * length(g)), nr) * cs$sd
    H <- contr.helmert(ng); H <- sweep(H, 2, sqrt(colSums(H^2)), "/")
    unpack <- function(th) {
      u <- th[seq_len(ng - 1)]
      a <- drop(H %*% u); a <- a * sqrt(ng / sum(a^2))
      r <- th[-seq_len(ng - 1)]
      list(a = a, b = r[1:nr], cc = r[nr + 1:nr], s = exp(r[2 * nr + 1:nr]))
    }
    nll <- function(th) { p <- unpack(th); -raw_loglik(x, g, p$a, p$b, p$cc, p$s) }
    best <- Inf
    for (k in 1:4) {
      th <- c(rnorm(ng - 1), rnorm(nr), rowMeans(x), log(apply(x, 1, var)))
      o <- optim(th, nll, method = "BFGS", control = list(maxit = 2000, reltol = 1e-14))
      best <- min(best, o$value)
    }
    fit <- suppressWarnings(block_fit(x, g))
    expect_true(fit$converged, label = nm)
    ll <- as.numeric(logLik(fit))
    expect_equal(ll, raw_loglik(x, g, fit$scores, fit$slopes, fit$offsets, fit$variances),
                 tolerance = 1e-10, label = nm)
    # at least as high as the independent maximum, and not above it by more
    # than that maximiser's own slack
    expect_gt(ll, -best - 1e-6, label = nm)
    expect_lt(ll, -best + 1e-4, label = nm)
  }
})

test_that("the convergence measure is the rise to the maximum near it", {
  set.seed(6)
  g <- factor(rep(letters[1:5], c(5, 7, 6, 4, 9)))
  x <- 1 + outer(c(1, -0.5, 2, 1), c(-1, 0, 0.4, 1.2, 2)[g]) +
    matrix(rnorm(4 * 31), 4) * c(1, 0.3, 2, 1)
  fit <- block_fit(x, g)
  top <- as.numeric(logLik(fit))
  s <- block_summary(x, g)
  a <- unname(fit$scores)
  P <- Olvara:::tangent_basis(a)
  moves <- list(slopes = list(b = c(0.02, -0.01, 0.03, 0)), offsets = list(cc = c(0.01, 0, -0.02, 0.01)),
                variances = list(s = c(1.02, 0.99, 1, 1.01)), scores = list(u = c(0.01, -0.02, 0.005)))
  for (nm in names(moves)) {
    mv <- moves[[nm]]
    b <- unname(fit$slopes) + if (is.null(mv$b)) 0 else mv$b
    cc <- unname(fit$offsets) + if (is.null(mv$cc)) 0 else mv$cc
    v <- unname(fit$variances) * if (is.null(mv$s)) 1 else mv$s
    am <- if (is.null(mv$u)) a else { t <- a + drop(P %*% mv$u); t <- t - mean(t); t * sqrt(5 / sum(t^2)) }
    drop_ll <- top - raw_loglik(x, g, am, b, cc, v)
    q <- Olvara:::quick_gap(am, b, cc, v, s$means, s$variances, s$sizes, s$total)
    full <- Olvara:::newton_gap(Olvara:::block_information(am, b, cc, v, s$means, s$variances,
                                                            s$sizes, s$total))
    # the fast form is the full one, and both estimate the drop
    expect_equal(q$gap, full, tolerance = 1e-8, label = nm)
    expect_equal(q$logLik, raw_loglik(x, g, am, b, cc, v), tolerance = 1e-12, label = nm)
    expect_gt(q$gap / drop_ll, 0.9, label = nm)
    expect_lt(q$gap / drop_ll, 1.1, label = nm)
  }
})

test_that("rows that share a scale up to rounding keep the start of the data as they are", {
  set.seed(11)
  g <- factor(rep(1:4, each = 6))
  x <- outer(runif(5, 0.5, 2), c(-1, 0, 0.5, 1)[g]) + matrix(rnorm(120), 5)
  z <- t(scale(t(x)))   # every row's standard deviation 1, up to rounding
  s <- block_summary(z, g)
  expect_identical(Olvara:::unit_free_start(s$means, s$variances, s$sizes, s$total),
                   Olvara:::default_start(s$means, s$variances, s$sizes, s$total))
  # and rows on other scales do not
  s2 <- block_summary(z * c(1, 2, 3, 4, 5), g)
  expect_false(identical(Olvara:::unit_free_start(s2$means, s2$variances, s2$sizes, s2$total),
                         Olvara:::default_start(s2$means, s2$variances, s2$sizes, s2$total)))
})

# The starts of block_fit(): the default start (centred, scaled, oriented,
# free of the rows' units; the data as they are where the rows share a
# scale), the screened candidates that reach the global maximum, the
# closed-form start of two groups, random starts and the choice among them.
# The maxima are checked against an independent maximiser: the profile
# log-likelihood over the scores, written from the model's definition,
# maximised by BFGS from many random starts (best_profile()).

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

test_that("data with one maximum keep the bits of the singular-vector start", {
  cases <- list(iris = list(x = t(iris[, 1:4]), g = iris$Species),
                unequal = local({
                  set.seed(5)
                  g <- factor(rep(c("a", "b", "c", "d"), c(3, 8, 5, 11)))
                  list(x = matrix(rnorm(8 * 27), 8) + outer(1:8, c(0, 1, 3, -1)[g]), g = g)
                }))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    s <- block_summary(d$x, d$g)
    st <- Olvara:::unit_free_start(s$means, s$variances, s$sizes, s$total)
    fit <- block_fit(d$x, d$g)
    old <- block_fit(d$x, d$g, start = st)
    for (part in c("scores", "slopes", "offsets", "variances"))
      expect_identical(fit[[part]], old[[part]], label = paste(nm, part))
    expect_identical(fit$start, old$start, label = nm)
    expect_identical(fit$maxima, 1L, label = nm)
    ref <- best_profile(d$x, d$g, starts = 10L)
    expect_lt(abs(as.numeric(logLik(fit)) - ref$logLik), 1e-6, label = nm)
  }
})

test_that("the default start reaches the global maximum with competing patterns", {
  cases <- list(issue = list(seed = 1, G = 6, nA = 200, nB = 10),
                unequal = list(seed = 2, G = 5, nA = 100, nB = 5, sizes = c(3, 9, 4, 12, 6)),
                many_groups = list(seed = 2, G = 10, nA = 200, nB = 10))
  for (nm in names(cases)) {
    d <- do.call(trap_data, cases[[nm]])
    ref <- best_profile(d$x, d$g)
    # the fast reference agrees with the one from the definition
    expect_equal(ref$check, ref$logLik, tolerance = 1e-10, label = nm)
    seed_before <- .Random.seed
    fit <- block_fit(d$x, d$g)
    # deterministic: no random numbers drawn
    expect_identical(.Random.seed, seed_before, label = nm)
    expect_true(fit$converged, label = nm)
    expect_lt(abs(as.numeric(logLik(fit)) - ref$logLik), 1e-6, label = nm)
    expect_equal(abs(cor(fit$scores, ref$scores)), 1, tolerance = 1e-6, label = nm)
    expect_identical(block_fit(d$x, d$g), fit, label = nm)
  }
  # the issue's case has two maxima, and the leading singular vector
  # alone climbs the lower one
  d <- trap_data(1, 6, 200, 10)
  fit <- block_fit(d$x, d$g)
  expect_identical(fit$maxima, 2L)
  s <- block_summary(d$x, d$g)
  svd_start <- Olvara:::unit_free_start(s$means, s$variances, s$sizes, s$total)
  low <- block_fit(d$x, d$g, start = svd_start)
  expect_gt(as.numeric(logLik(fit) - logLik(low)), 100)
  expect_identical(low$maxima, 1L)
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

test_that("two groups reach their closed-form maximum in a call or two at any balance", {
  for (n1 in c(10000, 100000)) {
    set.seed(3)
    x <- matrix(rnorm(3 * (n1 + 1)), 3)
    x[, n1 + 1] <- x[, n1 + 1] + c(3, -2, 5)
    g <- factor(rep(c("a", "b"), c(n1, 1)))
    fit <- suppressWarnings(block_fit(x, g))  # the single observation
    expect_true(fit$converged, label = n1)
    expect_lte(fit$iter, 2L, label = n1)
    # the closed form: the block means fitted exactly, the variance the
    # within-block one
    m1 <- rowMeans(x[, g == "a"])
    v <- rowSums((x[, g == "a"] - m1)^2) / ncol(x)
    N <- ncol(x)
    expect_equal(as.numeric(logLik(fit)), sum(-(N / 2) * log(2 * pi * v) - N / 2),
                 tolerance = 1e-12, label = n1)
    expect_equal(unname(fit$variances), v, tolerance = 1e-12, label = n1)
    expect_equal(unname(fitted(fit)[, "b"]), x[, n1 + 1], tolerance = 1e-12, label = n1)
  }
})

test_that("the two-group start is the closed form, its variances over the total", {
  # the start kept is the closed form itself: scores -1 and 1, each row's
  # offset and slope the mid-point and half difference of its block means,
  # its variance the within-block sums of squares over the total, also
  # where the total counts more observations than the groups hold
  # (expect_equal to 1e-15: a two-term product that BLAS may round
  # otherwise than the loop here)
  m <- rbind(r1 = c(1, 4), r2 = c(3, -1), r3 = c(0.5, 0.5))
  v <- rbind(c(1, 2), c(0.5, 0.25), c(2, 1))
  w <- c(3, 5)
  for (total in c(8L, 8L + 4L)) {
    fit <- suppressWarnings(block_fit_summary(m, v, w, total, control = list(maxit = 1)))
    st <- fit$start
    half <- (m[, 2] - m[, 1]) / 2
    sgn <- if (sum(half) < 0) -1 else 1
    expect_identical(st$scores, sgn * c(-1, 1), label = paste("total", total))
    expect_identical(st$slopes, unname(sgn * half), label = paste("total", total))
    expect_identical(st$offsets, unname((m[, 1] + m[, 2]) / 2), label = paste("total", total))
    want <- (v[, 1] * w[1] + v[, 2] * w[2]) / total
    expect_equal(st$variances, want, tolerance = 1e-15, label = paste("total", total))
  }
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

test_that("a start that breaks down is not kept over later ones that converge", {
  d <- trap_data(4, 5, 30, 0)
  s <- block_summary(d$x, d$g)
  good <- block_fit(d$x, d$g)
  # zero slopes make the routine's slope weight 0: every value NaN
  broken <- list(scores = good$scores, slopes = rep(0, nrow(d$x)),
                 offsets = good$offsets, variances = good$variances)
  one <- suppressWarnings(block_fit(d$x, d$g, start = broken))
  expect_true(is.na(one$start_logLik))
  set.seed(1)
  several <- warnings_and_value(block_fit(d$x, d$g, start = broken, nstart = 4))
  fit <- several$value
  expect_true(is.na(fit$start_logLik[1L]))
  expect_true(all(is.finite(fit$start_logLik[-1L])))
  expect_true(fit$converged)
  expect_true(all(is.finite(fit$slopes)))
  expect_equal(as.numeric(logLik(fit)), max(fit$start_logLik, na.rm = TRUE))
  expect_false(any(grepl("broke down", several$messages)))
  expect_lt(abs(as.numeric(logLik(fit)) - best_profile(d$x, d$g, 10L)$logLik), 1e-6)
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
  # at the bound itself: 1e-6 apart at a log-likelihood of 0 is the same
  # maximum, the next double beyond it another
  expect_identical(count(c(0, -1e-6)), 1L)
  expect_identical(count(c(0, -1e-6 * (1 + 2^-52))), 2L)
  expect_false(Olvara:::better_run(run(0), run(-1e-6)))
  expect_true(Olvara:::better_run(run(0), run(-1e-6 * (1 + 2^-52))))
})

test_that("with two groups the further starts repeat the first and draw no random numbers", {
  set.seed(2)
  g <- factor(rep(c("a", "b"), c(4, 9)))
  x <- outer(c(1, -2, 0.5), c(-1, 1)[g]) + matrix(rnorm(3 * 13), 3)
  one <- block_fit(x, g)
  seed <- .Random.seed
  three <- block_fit(x, g, nstart = 3)
  expect_identical(.Random.seed, seed)
  expect_identical(three$start_logLik, rep(as.numeric(logLik(one)), 3))
  expect_identical(three$nstart, 3L)
  expect_identical(coef(three), coef(one))
})

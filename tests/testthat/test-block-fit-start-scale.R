# The default start of block_fit() (the global maximum, two groups at their
# closed form), its behaviour at any scale, and the checks of its inputs.
# The maxima are checked against an independent maximiser: the profile
# log-likelihood over the scores, written from the model's definition (each
# row's offset and slope by weighted least squares on the scores, its
# variance the mean squared residual plus the within-block variance),
# maximised by BFGS from many random starts.

# The profile log-likelihood of free scores a on raw data x with groups g.
profile_ref <- function(a, x, g) {
  X <- cbind(1, a[as.integer(g)])
  N <- ncol(x)
  ll <- 0
  for (k in seq_len(nrow(x))) {
    rss <- sum(stats::lm.fit(X, x[k, ])$residuals^2)
    ll <- ll - (N / 2) * log(2 * pi * rss / N) - N / 2
  }
  ll
}

# The best maximum BFGS finds from `starts` random starts.
best_profile <- function(x, g, starts = 30L, seed = 11L) {
  G <- nlevels(g)
  # the profile likelihood by the block means: the same value, much faster
  w <- tabulate(g, G)
  M <- t(rowsum(t(x), g)) / rep(w, each = nrow(x))
  ss_within <- rowSums((x - M[, as.integer(g), drop = FALSE])^2)
  N <- ncol(x)
  f <- function(a) {
    ac <- a - sum(w * a) / N
    Mc <- M - drop(M %*% w) / N
    b <- drop(Mc %*% (w * ac)) / sum(w * ac^2)
    rss <- rowSums((Mc - outer(b, ac))^2 * rep(w, each = nrow(M))) + ss_within
    -sum(-(N / 2) * log(2 * pi * rss / N) - N / 2)
  }
  set.seed(seed)
  best <- -Inf
  for (i in seq_len(starts)) {
    o <- stats::optim(stats::rnorm(G), f, method = "BFGS",
                      control = list(maxit = 1000, reltol = 1e-14))
    if (-o$value > best) { best <- -o$value; a <- o$par }
  }
  list(logLik = best, scores = a, check = profile_ref(a, x, g))
}

trap_data <- function(seed, G, nA, nB, sizes = rep(6, G)) {
  set.seed(seed)
  sA <- rnorm(G); sB <- rnorm(G)
  g <- factor(rep(seq_len(G), sizes))
  n <- length(g)
  x <- outer(rep(0.7, nA), sA[g]) + matrix(rnorm(nA * n), nA)
  if (nB > 0) x <- rbind(x, outer(rep(1, nB), sB[g]) + 0.01 * matrix(rnorm(nB * n), nB))
  list(x = x, g = g)
}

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

test_that("the documented defaults of control are the ones used", {
  fit <- block_fit(t(iris[, 1:4]), iris$Species)
  expect_identical(fit$control, list(tol = 1e-8, maxit = 10000L))
  # and they act: from the leading singular vector, a fit of 1000
  # observations against 1 takes many calls, and stops within 1e-8
  set.seed(3)
  x <- matrix(rnorm(10 * 1001), 10)
  x[, 1001] <- x[, 1001] + 3
  g <- factor(rep(c("a", "b"), c(1000, 1)))
  s <- block_summary(x, g)
  st <- Olvara:::unit_free_start(s$means, s$variances, s$sizes, s$total)
  fit <- suppressWarnings(block_fit(x, g, start = st))
  expect_lte(fit$gap, 1e-8)
  explicit <- suppressWarnings(block_fit(x, g, start = st, control = list(tol = 1e-8, maxit = 10000)))
  # the calls differ by design
  expect_identical(fit[names(fit) != "call"], explicit[names(explicit) != "call"])
  looser <- suppressWarnings(block_fit(x, g, start = st, control = list(tol = 1e-6)))
  expect_lt(looser$iter, fit$iter)
  expect_gt(looser$gap, 1e-8)
  capped <- suppressWarnings(block_fit(x, g, start = st, control = list(maxit = fit$iter - 1)))
  expect_false(capped$converged)
})

test_that("single-observation groups warn, naming them, one or two of them", {
  set.seed(9)
  cases <- list(one = list(sizes = c(a = 4, b = 1, c = 6), named = "'b'", count = "1 group has"),
                two = list(sizes = c(a = 1, b = 5, c = 3, d = 1), named = "'a', 'd'",
                           count = "2 groups have"),
                none = list(sizes = c(a = 2, b = 5, c = 3), named = NULL, count = NULL))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    g <- factor(rep(names(cs$sizes), cs$sizes))
    x <- matrix(rnorm(5 * length(g)), 5) + outer(1:5, seq_along(cs$sizes)[g])
    w <- warnings_and_value(block_fit(x, g))$messages
    single <- grep("single observation", w, value = TRUE)
    if (is.null(cs$named)) {
      expect_length(single, 0L)
    } else {
      expect_length(single, 1L)
      expect_match(single, paste0("^", cs$count, " a single observation \\(", cs$named, "\\)"),
                   label = nm)
    }
  }
})

test_that("the exact-row test uses the rows' own values, negative and large ones too", {
  set.seed(12)
  g <- factor(rep(c("a", "b", "c", "d"), c(3, 7, 4, 6)))
  p <- c(-1, 0.5, 2, -1.5)
  noisy <- outer(c(1, 2, 0.5), p[g]) + matrix(rnorm(3 * 20), 3)
  cases <- list(negative = list(row = -1e8 + 2 * p[g], exact = TRUE),
                positive = list(row = 1e8 + 2 * p[g], exact = TRUE),
                large_offset_noise = list(row = 5e14 + 3 * p[g] + rnorm(20), exact = FALSE),
                negative_offset_noise = list(row = -5e14 + 3 * p[g] + rnorm(20), exact = FALSE))
  for (nm in names(cases)) {
    x <- rbind(noisy, cases[[nm]]$row)
    rownames(x) <- c("r1", "r2", "r3", "tested")
    w <- warnings_and_value(fit <- block_fit(x, g))$messages
    if (cases[[nm]]$exact) {
      expect_identical(fit$exact_rows, 4L, label = nm)
      expect_true(any(grepl("'tested'", w) & grepl("fitted exactly", w)), label = nm)
    } else {
      expect_identical(fit$exact_rows, integer(0), label = nm)
      expect_false(any(grepl("fitted exactly", w)), label = nm)
      se <- Olvara:::block_se(fit)
      expect_true(all(is.finite(se)), label = nm)
      # the noise of the tested row is its within-block spread
      v_within <- sum((x[4, ] - ave(x[4, ], g))^2) / 20
      expect_gte(fit$variances[["tested"]], v_within * (1 - 1e-6), label = nm)
    }
  }
})

test_that("a row with no variation within any group is always named", {
  g <- factor(rep(c("a", "b", "c", "d", "e"), c(4, 3, 6, 5, 2)))
  for (seed in 1:6) {
    set.seed(seed)
    x <- outer(rnorm(6), rnorm(5)[g]) + matrix(rnorm(6 * 20), 6)
    x <- rbind(x, flat = rnorm(5)[g])
    for (ns in c(1L, 3L)) {
      w <- warnings_and_value(block_fit(x, g, nstart = ns))$messages
      expect_true(any(grepl("'flat'", w)), label = sprintf("seed %d, nstart %d", seed, ns))
    }
  }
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

test_that("inputs are refused up front or fitted", {
  set.seed(3)
  x <- matrix(rnorm(4 * 40), 4, dimnames = list(NULL, paste0("c", 1:40)))
  g <- factor(rep(c("a", "b", "c"), c(10, 18, 12)))
  errors <- list(
    ages = list(quote(block_fit(x, 20 + 1:40)), "'groups' is numeric with 40 distinct values for 40 columns, 40 of them in one column only.*factor\\(groups\\)"),
    na_level = list(quote(block_fit(x, addNA(replace(g, 2, NA)))), "'groups' has NA as a level \\(as addNA\\(\\) makes\\)"),
    na_value = list(quote(block_fit(x, replace(g, 2, NA))), "'groups' must not contain NA"),
    names_differ = list(quote(block_fit(x, stats::setNames(g, paste0("d", 1:40)))),
                        "'groups' has names that do not match colnames\\(x\\).*'d1'"),
    names_repeat = list(quote(block_fit(x, stats::setNames(g, rep(paste0("c", 1:20), 2)))),
                        "'groups' has names that do not match colnames\\(x\\).*repeat"),
    summary_names = list(quote(block_fit_summary(matrix(1:6 + 0.5, 2, dimnames = list(NULL, c("a", "a", "b"))),
                                                 matrix(1, 2, 3), c(2, 3, 4))),
                         "'means' has repeated group names \\('a'\\)"))
  for (nm in names(errors))
    expect_error(eval(errors[[nm]][[1]]), errors[[nm]][[2]], label = nm)
  # named groups in another order are matched to the columns
  perm <- sample(40)
  named <- stats::setNames(g, colnames(x))[perm]
  expect_identical(block_fit(x, named)$scores, block_fit(x, g)$scores)
  expect_identical(unname(block_fit(x, named)$groups), g)
  # few numeric codes are groups
  expect_identical(block_fit(x, as.integer(g))$scores, unname(block_fit(x, g)$scores) |>
                     stats::setNames(c("1", "2", "3")))
  # the rule for numeric groups, on both sides of its boundary: more than 5
  # distinct values, more than half of them in one column only
  y <- matrix(rnorm(3 * 12), 3)
  numeric_cases <- list(
    list(g = c(1, 2, 3, 3), ok = TRUE),                       # few values
    list(g = rep(1:6, each = 2), ok = TRUE),                  # none alone
    list(g = c(1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 5, 6), ok = TRUE),  # 3 of 6 alone
    list(g = c(1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6), ok = FALSE), # 5 of 6 alone
    list(g = c(1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 8, 9), ok = FALSE)) # 6 of 9 alone
  for (cs in numeric_cases) {
    yy <- y[, seq_along(cs$g), drop = FALSE]
    lab <- paste(cs$g, collapse = " ")
    if (cs$ok) {
      fit <- suppressWarnings(block_fit(yy, cs$g))
      expect_identical(fit$scores, suppressWarnings(block_fit(yy, factor(cs$g)))$scores,
                       label = lab)
    } else {
      expect_error(block_fit(yy, cs$g), "use factor\\(groups\\)", label = lab)
      expect_no_error(suppressWarnings(block_fit(yy, factor(cs$g))))
    }
  }
  # one group with several starts: the single-group warning, no error
  w <- warnings_and_value(block_fit(matrix(rnorm(15), 5), rep("a", 3), nstart = 2))
  expect_length(w$value$start_logLik, 2L)
  expect_true(any(grepl("single group", w$messages)))
  # tol = 0 stops once the distance is at the rounding of the log-likelihood
  w <- warnings_and_value(fit <- block_fit(t(iris[, 1:4]), iris$Species, control = list(tol = 0)))
  expect_true(fit$converged)
  expect_lt(fit$iter, 10L)
  expect_false(any(grepl("maxit", w$messages)))
  expect_lt(abs(as.numeric(logLik(fit)) -
                  best_profile(t(iris[, 1:4]), iris$Species, 5L)$logLik), 1e-6)
})

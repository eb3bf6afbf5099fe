# The convergence of block_fit(): the bits of the native routine from a
# given start, the calls made and counted, the stopping rule (tol, maxit,
# the rounding of the log-likelihood and of large offsets) against closed
# forms and an independent maximiser, and the degenerate data the fit
# stops at (rows fitted exactly, breakdown, single observations) and names.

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

test_that("a fit with a huge offset stops at the documented rounding of its offset, not before", {
  d <- unit_case()
  y <- d$x; y[3, ] <- y[3, ] + 1e12
  f <- block_fit(y, d$g)
  # 4 units of the rounding of each row's largest value, in its offset
  top <- pmax(apply(abs(f$means), 1, max), sqrt(apply(f$block_variances, 1, max)))
  floor_gap <- sum(f$total * (2 * .Machine$double.eps * top)^2 / f$variances)
  ll <- as.numeric(logLik(f))
  expect_lte(f$gap, max(f$control$tol, floor_gap + 4 * .Machine$double.eps * abs(ll)))
  expect_gt(floor_gap, f$control$tol)  # the case is one where the floor decides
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

test_that("a residual standard deviation of 4 units of a row's rounding is exact, above it not", {
  # the bound is (4 eps top)^2 = 2^-100 for a row whose largest value is 1;
  # every value a power of two, so the bound is met exactly
  M <- rbind(c(-0.5, 1, 0.25), c(0.5, -1, 0.75), c(2, 1, -3))
  V <- matrix(c(0, 0, 1), 3, 3)
  bound <- (4 * .Machine$double.eps)^2
  expect_identical(bound, 2^-100)
  at <- c(bound, 0.5, 1)
  expect_identical(Olvara:::exact_fit_rows(at, M, V), 1L)
  expect_identical(Olvara:::exact_fit_rows(c(bound * (1 + 2^-52), 0.5, 1), M, V), integer(0))
  # the top of row 3 is its largest magnitude, the block mean -3 (beyond its
  # within-block sd of 1): the bound is 9 times that of row 1
  expect_identical(Olvara:::exact_fit_rows(c(1, 1, bound * 9), M, V), 3L)
  expect_identical(Olvara:::exact_fit_rows(c(1, 1, bound * 9 * (1 + 2^-52)), M, V), integer(0))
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

# The methods of block_fit results, each held to a computation of its own
# written from the model: observation (i, j) of row k in group l is normal
# with mean offsets[k] + slopes[k] * scores[l] and variance variances[k].

# Unequal groups, five of them, three rows on different scales.
methods_case <- function() {
  set.seed(6)
  g <- factor(rep(c("p", "q", "r", "s", "t"), c(5, 8, 6, 3, 9)))
  x <- 1 + outer(c(1, -0.5, 2), c(-1, 0, 0.4, 1.2, -0.6)[g]) + matrix(rnorm(93), 3) * c(1, 0.3, 2)
  dimnames(x) <- list(c("k1", "k2", "k3"), sprintf("obs%02d", seq_len(ncol(x))))
  list(x = x, g = g, fit = block_fit(x, g))
}

# The raw-data log-likelihood, from dnorm() alone.
raw_ll <- function(x, g, a, b, cc, s)
  sum(dnorm(x, mean = cc + outer(b, a[as.integer(g)]), sd = sqrt(rep(s, ncol(x))), log = TRUE))

# The covariance of all estimates from the numerical Hessian of raw_ll().
hessian_vcov <- function(fit, x, g)
  constrained_vcov(fit, function(a, b, cc, s) raw_ll(x, g, a, b, cc, s))

rel_err <- function(got, want) max(abs(got - want)) / max(abs(want))

# Two groups of a single observation among five.
single_case <- function() {
  set.seed(13)
  g <- factor(rep(c("p", "q", "r", "s", "t"), c(1, 7, 5, 1, 9)))
  x <- 2 + outer(c(1.5, -1, 0.7), c(-1, 0, 0.4, 1.2, -0.6)[g]) + matrix(rnorm(69), 3)
  dimnames(x) <- list(c("k1", "k2", "k3"), NULL)
  list(x = x, g = g, fit = suppressWarnings(block_fit(x, g)))
}

test_that("every block of vcov() is the inverse numerical Hessian of the raw likelihood", {
  for (case in list(unequal = methods_case(), two_single = single_case())) {
    fit <- case$fit
    # the numerical Hessian itself is good to about 2e-5 (it moves that much
    # between steps of 1e-4 and 3e-5)
    tol <- 1e-4
    num <- hessian_vcov(fit, case$x, case$g)
    V <- vcov(fit)
    expect_identical(dimnames(V), dimnames(num))
    expect_lt(rel_err(V, num), tol)
    bl <- vcov(fit, blocks = TRUE)
    expect_s3_class(bl, "block_vcov")
    ng <- 5L; nr <- 3L
    sc <- seq_len(ng)
    row_par <- function(k) ng + c(k, nr + k, 2L * nr + k)
    expect_lt(rel_err(bl$scores, num[sc, sc]), tol)
    expect_identical(dimnames(bl$scores), dimnames(num[sc, sc]))
    for (k in seq_len(nr)) {
      expect_lt(rel_err(bl$rows[k, , ], unname(num[row_par(k), row_par(k)])), tol, label = k)
  }
  expect_identical(dimnames(bl$rows), list(c("k1", "k2", "k3"), c("slope", "offset", "variance"),
                                           c("slope", "offset", "variance")))
  expect_lt(rel_err(bl$cross, num[-sc, sc]), tol)
  expect_identical(dimnames(bl$cross), dimnames(num[-sc, sc]))
  # the loadings give every covariance between different rows
  GG <- tcrossprod(bl$loadings)
  for (k in 1:2) for (l in (k + 1):3) {
    u <- row_par(k) - ng; v <- row_par(l) - ng
    expect_lt(rel_err(GG[u, v], num[ng + u, ng + v]), tol, label = paste(k, l))
  }
  # the blocks agree with the dense matrix to rounding, and the standard
  # errors of confint() are those of the blocks
  expect_lt(rel_err(bl$rows[, "slope", "slope"], diag(V)[row_par(1:3)[1:3]]), 1e-12)
  ci <- confint(fit, level = 0.9)
  se <- c(sqrt(diag(bl$scores)), sqrt(bl$rows[, "slope", "slope"]),
          sqrt(bl$rows[, "offset", "offset"]), sqrt(bl$rows[, "variance", "variance"]))
  # t intervals on a row's residual df, N - 2 - (G - 2) / R, and the
  # chi-squared ones N * variance / qchisq() for the variances
  df <- fit$total - 2 - (length(fit$scores) - 2) / length(fit$slopes)
  is_var <- grepl("^variance:", rownames(ci))
  expect_equal(unname(ci[!is_var, 2] - ci[!is_var, 1]),
               unname(2 * qt(0.95, df) * se[!is_var]), tolerance = 1e-10)
  expect_equal(unname(ci[is_var, ]),
               unname(outer(fit$total * fit$variances, qchisq(c(0.95, 0.05), df), `/`)),
               tolerance = 1e-12)
  }
})

test_that("tidy() has every estimate with the standard error of the numerical Hessian", {
  skip_if_not_installed("generics")
  for (case in list(unequal = methods_case(), two_single = single_case())) {
    fit <- case$fit
    se <- sqrt(diag(hessian_vcov(fit, case$x, case$g)))
    td <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.8)
    rn <- rownames(case$x); gn <- levels(case$g)
    row_terms <- paste0(rep(c("slope:", "offset:", "variance:"), each = 3), rn)
    expect_identical(td$term, c(paste0("score:", gn), row_terms))
    expect_identical(td$parameter, rep(c("score", "slope", "offset", "variance"), c(5, 3, 3, 3)))
    expect_identical(td$level, c(gn, rep(rn, 3)))
    expect_identical(td$estimate, unname(c(fit$scores, fit$slopes, fit$offsets, fit$variances)))
    expect_equal(td$std.error, unname(se), tolerance = 1e-5)
    df <- fit$total - 2 - (length(fit$scores) - 2) / length(fit$slopes)
    q <- qt(0.9, df)
    is_var <- td$parameter == "variance"
    expect_equal(td$conf.low[!is_var], unname(td$estimate - q * se)[!is_var], tolerance = 1e-5)
    expect_equal(td$conf.high[!is_var], unname(td$estimate + q * se)[!is_var], tolerance = 1e-5)
    expect_equal(cbind(td$conf.low, td$conf.high)[is_var, ],
                 outer(fit$total * unname(fit$variances), qchisq(c(0.9, 0.1), df), `/`),
                 tolerance = 1e-12)
  }
})

test_that("vcov(parm) of a small fit is the part of the whole matrix", {
  cs <- methods_case()
  V <- vcov(cs$fit)
  cases <- list(scores = list("scores", 1:5), slopes = list("slopes", 6:8),
                variances = list("variances", 12:14),
                named = list(c("offset:k2", "score:q", "offset:k2"), c(10, 2, 10)),
                index = list(c(14, 1, 7), c(14, 1, 7)))
  for (nm in names(cases))
    expect_identical(vcov(cs$fit, parm = cases[[nm]][[1]]), V[cases[[nm]][[2]], cases[[nm]][[2]]],
                     label = nm)
  expect_error(vcov(cs$fit, parm = "nope"), "'parm' must name parameters")
  expect_error(vcov(cs$fit, blocks = NA), "'blocks' must be TRUE or FALSE")
  expect_error(vcov(cs$fit, "scores", blocks = TRUE), "'parm' cannot be combined")
})

test_that("a fit above the dense limit gives chosen parts and blocks, never the whole matrix", {
  # 667 rows: 3 * 667 + 3 = 2004 estimates, just above the limit of 2000;
  # 665 rows (1998) are just below it
  set.seed(2)
  g <- factor(rep(1:3, c(4, 7, 5)))
  make <- function(nr) {
    x <- outer(rnorm(nr), c(-1, 0.2, 1)[g]) + matrix(rnorm(nr * 16), nr)
    rownames(x) <- paste0("gene", seq_len(nr))
    block_fit(x, g)
  }
  below <- make(665)
  expect_identical(dim(vcov(below)), c(1998L, 1998L))
  big <- make(667)
  expect_error(vcov(big),
               "'parm' is needed: the covariance matrix of all 667 rows \\(2004 estimates\\)")
  expect_error(vcov(big, 1:2001),
               "'parm' selects too many estimates: the covariance matrix of those chosen \\(2001")
  expect_identical(dim(vcov(big, 1:2000)), c(2000L, 2000L))
  full <- Olvara:::dense_vcov(big)
  idx <- c(1:3, 3 + c(5, 667 + 5, 2 * 667 + 5, 400, 2 * 667 + 9), 2)
  got <- vcov(big, parm = idx)
  expect_identical(dimnames(got), dimnames(full[idx, idx]))
  expect_lt(rel_err(got, full[idx, idx]), 1e-10)
  expect_lt(rel_err(vcov(big, "scores"), full[1:3, 1:3]), 1e-12)
  bl <- vcov(big, blocks = TRUE)
  expect_identical(dim(bl$rows), c(667L, 3L, 3L))
  expect_identical(dim(bl$cross), c(2001L, 3L))
  # three groups: the scores' covariance has rank 1, so has the loadings'
  expect_identical(ncol(bl$loadings), 1L)
  # the slope of row 1 and the offset of row 33; the variances of rows 2 and 600
  for (uv in list(c(1, 700), c(1336, 1934)))
    expect_lt(rel_err(sum(bl$loadings[uv[1], ] * bl$loadings[uv[2], ]), full[3 + uv[1], 3 + uv[2]]),
              1e-10)
  expect_lt(rel_err(bl$rows[, "variance", "offset"], diag(full[3 + 1334 + 1:667, 3 + 667 + 1:667])),
            1e-10)
  expect_output(print(bl), "Covariance of a rank-one block fit in blocks: 3 scores, 667 rows")
})

test_that("rows fitted exactly give NaN blocks as in the dense matrix", {
  set.seed(4)
  g <- factor(rep(1:4, c(3, 5, 4, 6)))
  x <- rbind(outer(c(1, 2), c(-1, 0, 0.5, 1)[g]) + matrix(rnorm(36), 2),
             exact = c(-1, 0, 0.5, 1)[g] * 3 + 2)
  fit <- suppressWarnings(block_fit(x, g))
  V <- suppressWarnings(vcov(fit))
  bl <- suppressWarnings(vcov(fit, blocks = TRUE))
  expect_identical(is.nan(bl$scores), is.nan(V[1:4, 1:4]))
  expect_true(all(is.nan(bl$rows[3, , ])))
  expect_true(all(is.finite(bl$rows[1:2, , ])))
  expect_true(all(is.nan(bl$cross)))
  ok <- 4 + c(1, 2, 4, 5, 7, 8)
  # the slope of row 1 and the offset of row 2, both kept
  expect_lt(rel_err(sum(bl$loadings[1, ] * bl$loadings[5, ]), V[5, 9]), 1e-10)
  expect_true(all(is.nan(bl$loadings[c(3, 6, 9), ])))
  expect_equal(unname(bl$rows[1:2, "slope", "slope"]), unname(diag(V)[5:6]), tolerance = 1e-12)
  expect_true(all(is.finite(V[ok, ok])))
})

test_that("residuals() of each type against the raw data's group means", {
  cs <- methods_case()
  fit <- cs$fit; x <- cs$x; g <- cs$g
  a <- unname(fit$scores); b <- unname(fit$slopes); cc <- unname(fit$offsets)
  s <- unname(fit$variances)
  n <- as.vector(table(g))
  means <- t(apply(x, 1, function(r) tapply(r, g, mean)))
  want <- means - (cc + outer(b, a))
  expect_equal(residuals(fit), want, tolerance = 1e-13)
  expect_identical(residuals(fit, type = "response"), residuals(fit))
  expect_identical(residuals(fit, "response"), fit$means - fitted(fit))
  # a block mean of n[l] observations of variance s[k] has sd sqrt(s[k] / n[l])
  pear <- want
  for (k in 1:3) for (l in 1:5) pear[k, l] <- want[k, l] / sqrt(s[k] / n[l])
  expect_equal(residuals(fit, type = "pearson"), pear, tolerance = 1e-12)
  expect_identical(dimnames(residuals(fit, "pearson")), list(c("k1", "k2", "k3"), levels(g)))
  expect_identical(residuals(fit, "pear"), residuals(fit, "pearson"))
  expect_error(residuals(fit, type = "deviance"), "'type' must be one of \"response\", \"pearson\"")
  # under the model, with many rows (so that the scores are nearly known),
  # the Pearson residual of group l has mean square 1 - h[l], h the leverage
  # of the weighted regression of a row's block means on (1, scores)
  set.seed(21)
  a <- c(-1, 0, 0.4, 1.2, -0.6); a <- (a - mean(a)) * sqrt(5 / sum((a - mean(a))^2))
  y <- 1 + outer(rnorm(400, 1, 0.3), a[g]) + matrix(rnorm(400 * 31), 400)
  big <- block_fit(y, g)
  ah <- unname(big$scores); abar <- sum(n * ah) / sum(n)
  h <- n * (1 / sum(n) + (ah - abar)^2 / sum(n * (ah - abar)^2))
  expect_equal(unname(colMeans(residuals(big, "pearson")^2)), 1 - h, tolerance = 0.15)
})

test_that("the call is kept, so that update() refits", {
  cs <- methods_case()
  x <- cs$x; g <- cs$g
  fit <- block_fit(x, g)
  expect_identical(fit$call, quote(block_fit(x = x, groups = g)))
  set.seed(5); up <- update(fit, nstart = 3)
  set.seed(5); direct <- block_fit(x, g, nstart = 3)
  expect_identical(up$call, quote(block_fit(x = x, groups = g, nstart = 3)))
  expect_identical(up$start_logLik, direct$start_logLik)
  expect_identical(coef(update(fit, x = x[1:2, ])), coef(block_fit(x[1:2, ], g)))
  s <- block_summary(x, g)
  fs <- block_fit_summary(s$means, s$variances, s$sizes)
  expect_identical(fs$call, quote(block_fit_summary(means = s$means, variances = s$variances,
                                                    sizes = s$sizes)))
  one <- list(maxit = 1)
  expect_identical(coef(update(fs, control = one)),
                   coef(block_fit_summary(s$means, s$variances, s$sizes, control = one)))
})

test_that("augment() per block: every column against the raw data, unequal groups", {
  skip_if_not_installed("generics")
  cs <- methods_case()
  fit <- cs$fit; x <- cs$x; g <- cs$g
  a <- fit$scores; b <- fit$slopes; cc <- fit$offsets; s <- fit$variances
  out <- generics::augment(fit)
  expect_identical(names(out), c(".row", ".group", ".size", ".mean", ".fitted", ".resid",
                                 ".std.resid"))
  expect_identical(nrow(out), 15L)
  expect_identical(anyDuplicated(paste(out$.row, out$.group)), 0L)
  expect_identical(levels(out$.group), levels(g))
  for (i in seq_len(nrow(out))) {
    k <- out$.row[i]; l <- as.character(out$.group[i])
    obs <- x[k, g == l]
    fitted_kl <- unname(cc[k] + b[k] * a[l])
    expect_identical(out$.size[i], length(obs), label = paste(k, l))
    expect_equal(out$.mean[i], mean(obs), tolerance = 1e-13, label = paste(k, l))
    expect_equal(out$.fitted[i], fitted_kl, tolerance = 1e-13, label = paste(k, l))
    expect_equal(out$.resid[i], mean(obs) - fitted_kl, tolerance = 1e-10, label = paste(k, l))
    expect_equal(out$.std.resid[i], (mean(obs) - fitted_kl) / sqrt(s[[k]] / length(obs)),
                 tolerance = 1e-10, label = paste(k, l))
  }
})

test_that("augment() per observation is keyed by the column names of the data", {
  skip_if_not_installed("generics")
  cs <- methods_case()
  fit <- cs$fit; x <- cs$x; g <- cs$g
  a <- fit$scores; b <- fit$slopes; cc <- fit$offsets; s <- fit$variances
  out <- generics::augment(fit, data = x)
  expect_identical(names(out), c(".row", ".column", ".group", ".value", ".fitted", ".resid",
                                 ".std.resid"))
  expect_identical(nrow(out), length(x))
  expect_identical(anyDuplicated(paste(out$.row, out$.column)), 0L)
  expect_true(all(out$.column %in% colnames(x)))
  for (i in seq_len(nrow(out))) {
    k <- out$.row[i]; j <- out$.column[i]
    l <- as.character(g[match(j, colnames(x))])
    fitted_kj <- unname(cc[k] + b[k] * a[l])
    expect_identical(as.character(out$.group[i]), l)
    expect_identical(out$.value[i], x[k, j])
    expect_equal(out$.fitted[i], fitted_kj, tolerance = 1e-13)
    expect_equal(out$.resid[i], x[k, j] - fitted_kj, tolerance = 1e-10)
    expect_equal(out$.std.resid[i], (x[k, j] - fitted_kj) / sqrt(s[[k]]), tolerance = 1e-10)
  }
  # without column names, by index
  bare <- generics::augment(fit, data = unname(x))
  expect_identical(bare$.column, rep(seq_len(ncol(x)), each = 3L))
  expect_identical(bare[-2], out[-2])
  # rows in another order are not the fit's data
  expect_error(generics::augment(fit, data = x[3:1, ]), "'data' has other row names than the fit")
})

# What a plot drew: the display list, one entry per low-level graphics call,
# with the name of the call and its arguments.
drawn <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  value <- force(expr)
  calls <- lapply(grDevices::recordPlot()[[1L]], function(e) {
    f <- e[[2L]][[1L]]
    list(name = if (is.list(f)) f$name else "", args = as.list(e[[2L]])[-1L])
  })
  list(value = value, calls = calls, name = vapply(calls, `[[`, "", "name"))
}

test_that("plot() of a small fit draws every block at (fitted, observed) in its group's colour", {
  cs <- methods_case()
  fit <- cs$fit
  d <- drawn(plot(fit))
  expect_identical(d$value, fit)
  pts <- Filter(function(e) e$name == "C_plotXY" && identical(e$args[[2L]], "p"), d$calls)
  # one call per group, then the legend's points
  expect_length(pts, 6L)
  means <- t(apply(cs$x, 1, function(r) tapply(r, cs$g, mean)))
  for (l in 1:5) {
    xy <- pts[[l]]$args[[1L]]
    expect_equal(xy$x, unname(fit$offsets + fit$slopes * fit$scores[[l]]), tolerance = 1e-13)
    expect_equal(xy$y, unname(means[, l]), tolerance = 1e-13)
    expect_identical(pts[[l]]$args[[5L]], Olvara:::group_style(5)$col[l])
  }
  expect_true(any(d$name == "C_abline"))
  txt <- Filter(function(e) e$name == "C_text", d$calls)
  expect_identical(txt[[1L]]$args[[2L]], levels(cs$g))
  expect_identical(pts[[6L]]$args[[5L]], Olvara:::group_style(5)$col)
})

test_that("plot() of many rows shades the counts of rows per cell, one panel per group", {
  set.seed(8)
  g <- factor(rep(c("a", "b", "c", "d"), c(3, 10, 5, 7)))
  nr <- 3000
  x <- 5 + rnorm(nr) + outer(rexp(nr), c(-1.5, 0, 0.5, 1)[g]) + matrix(rnorm(nr * 25), nr)
  fit <- block_fit(x, g)
  d <- drawn(plot(fit))
  expect_identical(d$value, fit)
  img <- Filter(function(e) e$name == "C_raster", d$calls)
  expect_length(img, 4L)
  # no point per block
  xy <- Filter(function(e) e$name == "C_plotXY", d$calls)
  expect_true(all(vapply(xy, function(e) length(e$args[[1L]]$x) <= 2L, NA)))
  # an independent count: cells of a 64 x 64 grid over the common range
  fx <- outer(unname(fit$slopes), unname(fit$scores))
  fy <- unname(fit$means - fit$offsets)
  lim <- range(fx, fy)
  cell <- function(v) pmin(pmax(ceiling((v - lim[1]) / diff(lim) * 64), 1), 64)
  top <- 0
  counts <- lapply(1:4, function(l) {
    tab <- table(factor(cell(fx[, l]), 1:64), factor(cell(fy[, l]), 1:64))
    top <<- max(top, tab)
    matrix(as.vector(tab), 64L)
  })
  for (l in 1:4) {
    r <- img[[l]]$args
    # the raster spans the whole range, its rows from the top down
    expect_equal(unlist(r[2:5]), c(lim[1], lim[1], lim[2], lim[2]), tolerance = 1e-12)
    shade <- t(as.matrix(r[[1L]]))[, 64:1]
    expect_identical(!is.na(shade), counts[[l]] > 0, label = levels(g)[l])
    # more rows, a darker (later) shade; the fullest cell of all the darkest
    pal <- grDevices::hcl.colors(64L, "Blues 3", rev = TRUE)[-(1:6)]
    rank <- match(shade, pal)
    n <- counts[[l]]
    expect_true(all(diff(tapply(rank, n, max)[-1]) >= 0), label = levels(g)[l])
    if (max(n) == top) expect_identical(max(rank, na.rm = TRUE), length(pal))
  }
  # the choice is the caller's
  few <- drawn(plot(fit, density = FALSE))
  expect_false(any(few$name == "C_raster"))
  expect_length(Filter(function(e) e$name == "C_raster", drawn(plot(cs_fit <- methods_case()$fit,
                                                                      density = TRUE))$calls), 5L)
  expect_error(plot(fit, density = NA), "'density' must be NULL, TRUE or FALSE")
})

test_that("the blocks rebuild the dense matrix for two, three and five groups", {
  set.seed(17)
  shapes <- list(two = c(4, 9), three = c(2, 6, 3), five = c(5, 1, 7, 3, 4))
  for (nm in names(shapes)) {
    g <- factor(rep(seq_along(shapes[[nm]]), shapes[[nm]]))
    x <- matrix(rnorm(6 * length(g)), 6) + outer(rnorm(6, 1), seq_along(shapes[[nm]])[g])
    fit <- suppressWarnings(block_fit(x, g))
    V <- vcov(fit)
    bl <- vcov(fit, blocks = TRUE)
    expect_identical(ncol(bl$loadings), length(shapes[[nm]]) - 2L, label = nm)
    all_of <- Olvara:::vcov_select(bl, seq_len(nrow(V)), rownames(V))
    expect_identical(dimnames(all_of), dimnames(V), label = nm)
    expect_lt(max(abs(all_of - V)), 1e-12 * max(abs(V)), label = nm)
  }
})

test_that("a summary with repeated group names is refused before it is fitted", {
  # augment() and summary() once failed late on such a fit
  means <- matrix(c(1, 2, 4, 3, 5, 9, 2, 7), 2, dimnames = list(c("u", "v"), c("a", "a", "b", "c")))
  expect_error(block_fit_summary(means, matrix(0.5, 2, 4), c(3, 5, 2, 4)),
               "'means' has repeated group names ('a')", fixed = TRUE)
})

# The methods of block fits: print() and summary() printing, logLik(),
# residuals(), update(), anova(), vcov() dense and in blocks, and the
# tidiers; each held to a computation of its own written from the model.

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
  # one row left out, the boundary: said, in the singular; none left out
  # at n = 14 and beyond
  for (cs in list(list(n = 13, want = "... and 1 more row"), list(n = 12, want = "... and 2 more rows"),
                  list(n = 0, want = "... and 14 more rows"))) {
    expect_identical(grep("more row", capture.output(print(fit, n = cs$n)), value = TRUE),
                     cs$want, label = paste("fit, n =", cs$n))
    expect_identical(grep("more row", capture.output(print(summary(fit), n = cs$n)),
                          value = TRUE),
                     # (the table of the 3 scores first)
                     c(if (cs$n < 3) sprintf("... and %d more rows", 3 - cs$n), cs$want),
                     label = paste("summary, n =", cs$n))
    expect_identical(grep("more row", capture.output(print(block_summary(x, g), n = cs$n)),
                          value = TRUE), rep(cs$want, 2L), label = paste("block_summary, n =", cs$n))
  }
  expect_false(any(grepl("more row", capture.output(print(fit, n = 15)))))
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
  # a summary whose total counts more observations than the groups hold:
  # the observations are rows times that total, not times the group sizes
  # (one round of updates: the count does not depend on the fit)
  cs <- evidence_case()
  s <- block_summary(cs$x, cs$g)
  for (total in c(23L, 30L)) {
    fs <- suppressWarnings(block_fit_summary(s$means, s$variances, s$sizes, total,
                                             control = list(maxit = 1)))
    ll <- logLik(fs)
    expect_identical(attr(ll, "nobs"), 5L * total, label = paste("total", total))
    expect_identical(nobs(fs), 5L * total, label = paste("total", total))
    expect_identical(BIC(fs), -2 * as.numeric(ll) + log(5 * total) * (3 * 5 + 4 - 2),
                     label = paste("total", total))
  }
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
  # the finer fit first: each row against the one before, so the change in
  # df is -1 and twice the change in log-likelihood is negative; the
  # p-value is that of the same comparison
  r <- anova(best, coarse)
  expect_identical(r$Df, c(17, 16))
  expect_identical(r$`Chi Df`, c(NA, -1))
  expect_identical(r$Chisq, c(NA, 2 * (as.numeric(logLik(coarse)) - as.numeric(logLik(best)))))
  expect_identical(r$`Pr(>Chisq)`, c(NA, pchisq(-r$Chisq[2], 1, lower.tail = FALSE)))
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

test_that("vcov() forms the whole matrix up to 2000 estimates and refuses 2001", {
  # sides 3 * rows + groups of 1999 (665 rows, 4 groups), 2000 (666, 2)
  # and 2001 (666, 3), on unequal groups
  side_fit <- function(nr, ng) {
    set.seed(nr + ng)
    sizes <- c(3L, 5L, 4L, 6L)[seq_len(ng)]
    m <- outer(rnorm(nr), seq_len(ng)) + matrix(rnorm(nr * ng), nr)
    block_fit_summary(m, matrix(1, nr, ng), sizes)
  }
  for (case in list(c(665, 4), c(666, 2))) {
    fit <- side_fit(case[1], case[2])
    p <- as.integer(3 * case[1] + case[2])
    V <- vcov(fit)
    expect_identical(dim(V), c(p, p))
    expect_identical(dimnames(V), list(names(coef(fit)), names(coef(fit))))
    # the whole matrix agrees with its blocks, of memory linear in the rows
    idx <- c(1:3, case[2] + c(1, 2, case[1] + 1, 2 * case[1] + 7))
    expect_equal(V[idx, idx], Olvara:::vcov_select(vcov(fit, blocks = TRUE), idx, names(coef(fit))),
                 tolerance = 1e-10)
  }
  big <- side_fit(666, 3)
  expect_error(vcov(big), "'parm' is needed: .*\\(2001 estimates\\)")
  expect_identical(dim(vcov(big, "scores")), c(3L, 3L))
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

test_that("glance() gives the test's df and statistic of an independent computation", {
  skip_if_not_installed("generics")
  d <- unit_case()
  f <- block_fit(d$x, d$g)
  gl <- generics::glance(f)
  expect_identical(gl$df.test, nrow(d$x) + nlevels(d$g) - 2L)
  N <- ncol(d$x)
  s0 <- rowMeans((d$x - rowMeans(d$x))^2)
  ll0 <- sum(-N / 2 * log(2 * pi * s0) - N / 2)
  expect_equal(gl$statistic, 2 * (as.numeric(logLik(f)) - ll0), tolerance = 1e-10)
  expect_identical(gl$df, 3L * nrow(d$x) + nlevels(d$g) - 2L)
})

test_that("glance() passes its test, B and data on, and gives every column", {
  skip_if_not_installed("generics")
  d <- unit_case()
  f <- block_fit(d$x, d$g)
  ll <- logLik(f)
  N <- ncol(d$x); nr <- nrow(d$x); ng <- nlevels(d$g)
  s0 <- rowMeans((d$x - rowMeans(d$x))^2)
  stat <- 2 * (as.numeric(ll) - sum(-N / 2 * log(2 * pi * s0) - N / 2))
  # a non-default reference: the chi-squared p-value of the raw-data statistic
  gl <- generics::glance(f, test = "chisq")
  expect_identical(gl$method, "chisq")
  expect_equal(gl$p.value, pchisq(stat, nr + ng - 2, lower.tail = FALSE), tolerance = 1e-8)
  expect_identical(c(gl$logLik, gl$AIC, gl$BIC),
                   c(as.numeric(ll), -2 * as.numeric(ll) + 2 * attr(ll, "df"),
                     -2 * as.numeric(ll) + log(nr * N) * attr(ll, "df")))
  expect_identical(c(gl$nobs, gl$n.rows, gl$n.groups), c(nr * N, nr, ng))
  expect_identical(c(gl$iter, gl$converged), c(f$iter, f$converged))
  # permutations: the draws follow set.seed() and the given B
  set.seed(8)
  gp <- generics::glance(f, test = "permutation", B = 19, data = d$x)
  set.seed(8)
  lrt <- summary(f, test = "permutation", B = 19, data = d$x)$lrt
  expect_identical(gp$method, "permutation")
  expect_identical(gp$p.value, lrt$p.value)
  expect_identical(gp$p.value * 20, round(gp$p.value * 20))
})

test_that("glance() and tidy() are tibbles where tibble is installed", {
  skip_if_not_installed("generics")
  skip_if_not_installed("tibble")
  d <- unit_case()
  f <- block_fit(d$x, d$g)
  expect_s3_class(generics::glance(f), "tbl_df")
  expect_s3_class(generics::tidy(f), "tbl_df")
  expect_s3_class(generics::tidy(f, conf.int = TRUE), "tbl_df")
  # augment() stays a data frame
  expect_identical(class(generics::augment(f)), "data.frame")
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
  # columns not sorted by group (the fixture's are): every observation
  # takes the fitted mean of its own group
  set.seed(12)
  perm <- sample(ncol(x))
  xp <- x[, perm]; gp <- g[perm]
  fp <- block_fit(xp, gp)
  op <- generics::augment(fp, data = xp)
  expect_identical(op$.column, rep(colnames(xp), each = 3L))
  expect_identical(op$.group, rep(gp, each = 3L))
  want <- unname(fp$offsets) + outer(unname(fp$slopes), unname(fp$scores[as.character(gp)]))
  expect_equal(op$.fitted, as.vector(want), tolerance = 1e-13)
  expect_equal(op$.resid, as.vector(xp - want), tolerance = 1e-10)
  # without column names, by index
  bare <- generics::augment(fit, data = unname(x))
  expect_identical(bare$.column, rep(seq_len(ncol(x)), each = 3L))
  expect_identical(bare[-2], out[-2])
  # rows in another order are not the fit's data
  expect_error(generics::augment(fit, data = x[3:1, ]), "'data' has other row names than the fit")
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
  expect_identical(rownames(confint(f, "slopes")), paste0("slope:", want))
  # the estimates are those of the rows, whatever their names
  expect_identical(unname(coef(f)["slope:r1.1"]), unname(f$slopes[6]))
  skip_if_not_installed("generics")
  td <- generics::tidy(f)
  expect_identical(td$level[td$parameter == "slope"], want)
  expect_identical(generics::augment(f)$.row[1:6], want)
  expect_identical(generics::augment(f, data = x)$.row[1:6], want)
})

# tidy(), glance() and augment() of a block fit, for the generics package.

#' Tidy results of a block fit
#'
#' Methods for the `tidy()`, `glance()` and `augment()` generics of the
#' generics package (and so of broom), registered when that package is
#' loaded; Olvara does not depend on it.
#'
#' @param x A result of [block_fit()] or [block_fit_summary()].
#' @param conf.int Whether to add confidence intervals.
#' @param conf.level Their level.
#' @param data `NULL`, or the matrix of observations the fit was made from
#'   (one row per feature, one column per observation, as given to
#'   [block_fit()]); for `glance()`, needed by `test = "permutation"`.
#' @param ... Ignored.
#' @returns `tidy()` and `glance()`: a tibble where the tibble package is
#'   installed, else a data frame; `augment()`: a data frame. `tidy()`: one
#'   row per parameter, with the columns `term` (as in [coef()][coef.block_fit]), `parameter` (`"score"`,
#'   `"slope"`, `"offset"` or `"variance"`), `level` (the group or row),
#'   `estimate`, `std.error`, the slope tests `statistic`, `p.value` and
#'   `p.adjusted` (Benjamini-Hochberg over the rows; `NA` for the other
#'   parameters; see Per-row slope tests in [summary()][summary.block_fit])
#'   and, with `conf.int = TRUE`, `conf.low` and `conf.high` (those of
#'   [confint()][confint.block_fit]: t intervals, chi-squared ones for the
#'   variances). `glance()`: one row with the log-likelihood, AIC, BIC,
#'   degrees of freedom, number of observations, the likelihood ratio test of
#'   no group effect (`statistic`, `df.test`, `p.value`, and `method`, the
#'   reference it used; see The test of no group effect in
#'   [summary()][summary.block_fit]), and the convergence (`iter`,
#'   `converged`). `augment()`: without `data`, one row per block
#'   (`.row`, `.group`, `.size` (the group's size), `.mean`, `.fitted`,
#'   `.resid`, and `.std.resid`, the Pearson residual of
#'   [residuals()][residuals.block_fit]); with `data`, one row per
#'   observation (`.row`, `.column` (the column names of `data`, or the
#'   column indices where it has none), `.group`, `.value`, `.fitted`,
#'   `.resid`, and `.std.resid`, the residual divided by the row's residual
#'   standard deviation).
#' @name tidy.block_fit
#' @examplesIf requireNamespace("generics", quietly = TRUE)
#' fit <- block_fit(t(iris[, 1:4]), iris$Species)
#' generics::tidy(fit, conf.int = TRUE)
#' generics::glance(fit)
#' head(generics::augment(fit, data = t(iris[, 1:4])))
NULL

#' @rdname tidy.block_fit
#' @exportS3Method generics::tidy
tidy.block_fit <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  est <- coef(x)
  se <- block_se(x)
  ng <- length(x$scores); nr <- length(x$slopes)
  lab <- function(v) table_labels(names(v), length(v))
  rt <- row_slope_tests(x)
  na <- rep(NA_real_, ng)
  nn <- rep(NA_real_, 2L * nr)
  out <- data.frame(term = names(est),
                    parameter = rep(c("score", "slope", "offset", "variance"), c(ng, nr, nr, nr)),
                    level = c(lab(x$scores), rep(lab(x$slopes), 3L)),
                    estimate = unname(est), std.error = unname(se),
                    statistic = c(na, rt$statistic, nn), p.value = c(na, rt$p.value, nn),
                    p.adjusted = c(na, rt$p.adjusted, nn),
                    stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    check_level(conf.level, "conf.level")
    ci <- confint(x, level = conf.level)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  tidy_frame(out)
}

#' @rdname tidy.block_fit
#' @param test,B Passed to the test of no group effect (see
#'   [summary()][summary.block_fit]).
#' @exportS3Method generics::glance
glance.block_fit <- function(x, test = "auto", B = 999L, data = NULL, ...) {
  ll <- logLik(x)
  t <- no_effect_test(x, test = test, B = B, data = data)
  tidy_frame(data.frame(logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
             df = attr(ll, "df"), nobs = attr(ll, "nobs"), n.rows = length(x$slopes),
             n.groups = length(x$scores), statistic = t$statistic, df.test = t$df,
             p.value = t$p.value, method = t$method, iter = if (is.null(x$iter)) NA_integer_ else x$iter,
             converged = if (is.null(x$converged)) NA else x$converged,
             stringsAsFactors = FALSE))
}

#' @rdname tidy.block_fit
#' @exportS3Method generics::augment
augment.block_fit <- function(x, data = NULL, ...) {
  f <- fitted(x)
  nr <- nrow(f); ng <- ncol(f)
  # rows named only in part or twice: the unique names of summary()'s table
  rn <- table_labels(rownames(f), nr)
  gn <- if (is.null(colnames(f))) as.character(seq_len(ng)) else colnames(f)
  if (is.null(data)) {
    # column-major, as as.vector() reads the block matrices: group l's nr
    # blocks one after the other
    return(data.frame(.row = rep(rn, ng), .group = factor(rep(gn, each = nr), levels = unique(gn)),
                      .size = rep(unname(x$sizes), each = nr), .mean = as.vector(x$means),
                      .fitted = as.vector(f), .resid = as.vector(x$means - f),
                      .std.resid = as.vector(residuals(x, type = "pearson")),
                      stringsAsFactors = FALSE))
  }
  if (is.null(x$groups))
    stop_arg("data", "needs the groups of the observations, which only a fit by block_fit() keeps")
  data <- fit_data_matrix(x, data)
  g <- x$groups
  if (!is.null(rownames(data)) && !is.null(rownames(f)) && !identical(rownames(data), rownames(f)))
    stop_arg("data", "has other row names than the fit: it must be the matrix the fit was made ",
             "from, its rows in the same order")
  # the observations by their column names, or by index where there are none
  cn <- if (is.null(colnames(data))) seq_len(ncol(data)) else colnames(data)
  gi <- as.integer(g)
  fo <- f[, gi, drop = FALSE]
  res <- data - fo
  data.frame(.row = rep(rn, ncol(data)), .column = rep(cn, each = nr),
             .group = rep(g, each = nr), .value = as.vector(data), .fitted = as.vector(fo),
             .resid = as.vector(res), .std.resid = as.vector(res / residual_sd(x)),
             stringsAsFactors = FALSE)
}

# The residual standard deviation of each row, its square root taken on the
# fit's own scale, so that it holds where the variance in the data's units
# underflows or overflows.
residual_sd <- function(x) {
  if (is.null(x$working)) return(sqrt(x$variances))
  sqrt(x$working$variances) * 2^x$row_scale
}

# coef(), vcov(), confint(), summary() and anova() of a block fit: the
# estimates, their standard errors and the tests, with the names of the
# tables they are shown in.

#' Estimates, standard errors and tests of a block fit
#'
#' `coef()` gives all the estimates in one named vector: the scores
#' (`"score:<group>"`), then the slopes, offsets and variances of the rows
#' (`"slope:<row>"`, `"offset:<row>"`, `"variance:<row>"`; by index where
#' there are no names). `vcov()` is their covariance matrix, the inverse of
#' the observed information of the constrained model. `confint()` gives
#' intervals for the scores, slopes and offsets of the form
#' `estimate -/+ qt((1 + level) / 2, df) * se`, and for the variances the
#' chi-squared interval `N * variance / qchisq(c((1 + level) / 2, (1 - level)
#' / 2), df)`, where `df = N - 2 - (groups - 2) / rows` is a row's residual
#' degrees of freedom (its offset and slope, and its share of the free
#' scores; exact for one row) and N the observations per row. With three
#' groups of five the variance intervals cover 0.95 (the Wald form on the
#' variance scale covered 0.67-0.78), the slopes and offsets 0.93 and the
#' scores 0.91 (bench/block_fit-calibration.R).
#'
#' @section The constraints:
#' The scores are fixed up to their centring and scaling only by the two
#' constraints `sum(scores) == 0` and `sum(scores^2) == ngroups`, so the
#' model has `3 * rows + groups - 2` free parameters. The information is
#' taken on the constraint surface: the scores move only along an
#' orthonormal basis of the directions orthogonal to the constraints'
#' gradients (the vector of ones and the scores themselves), and the
#' covariance is that basis times the inverse of the projected information
#' times its transpose. The covariance of the scores is therefore singular,
#' of rank `groups - 2`: with two groups the scores are fixed (standard
#' errors 0). Rows fitted exactly (see [block_fit()]) have no finite
#' information; their standard errors, and those of the scores, are `NaN`
#' with a warning.
#'
#' @section The test of no group effect:
#' `summary()`, `anova()` and `glance()` compare the fit with the model in
#' which every row has one mean (its mean over all observations) and its own
#' variance, by the likelihood ratio statistic `2 * (logLik(fit) -
#' logLik(null))`. Under no group effect the scores are not identified, and
#' the chi-squared on `rows + groups - 2` df (still reported as `df`, and
#' available as `test = "chisq"`) rejects far too often. With the scores
#' profiled out the statistic is the maximum over the scores of
#' `-N * sum(log(1 - R2))`, `R2` each row's R-squared on the scores, and under
#' no group effect (every row's observations independent normal with one mean
#' and variance) its law depends only on the numbers of rows, groups and
#' observations, not on the group sizes or the rows' means and variances. The
#' default (`test = "auto"`) refers it to
#' * two groups (`"exact"`): the exact law of the sum over rows of
#'   `N * log(1 + F / (N - 2))`, `F ~ F(1, N - 2)`: the F test for one row,
#'   the Lugannani-Rice saddlepoint approximation of the sum for more
#'   (closed-form cumulants);
#' * more groups, where `rows * (groups - 1)^2 <= 20000` (`"simulation"`):
#'   999 or 1999 draws from that exact null law, made from a fixed private
#'   stream of random numbers (the caller's generator and its state are left
#'   as they were, and the p-value is the same on every call; the draws are
#'   cached per shape). The p-value is at least `1 / (draws + 1)`;
#' * otherwise (`"wishart"`): the largest-eigenvalue limit. For large groups
#'   the statistic behaves like the largest eigenvalue of a
#'   Wishart_{groups - 1}(rows, I) matrix; the statistic is divided by the null
#'   mean of one row's term in a fixed direction, `N * (digamma((N - 1) / 2) -
#'   digamma((N - 2) / 2))`, and referred to that eigenvalue's law (fixed
#'   simulations of the Bartlett factor up to eight dimensions, the
#'   Tracy-Widom limit with the real-case centring beyond). With fewer than
#'   20 observations per group on average this is marked approximate
#'   (`approximate = TRUE`, and a line in the printed summary): its size was
#'   0.052-0.062 at 0.05 there in our simulations, and up to 0.019 at 0.01
#'   (25 groups of 4, 40 rows; bench/block_fit-checks.R); use `test = "simulation"`
#'   (with `B` draws) or `test = "permutation"` for an exact p-value.
#'
#' Every reference but the permutation one takes the rows to be independent,
#' as the model does. Rows of real expression data are correlated, and then
#' the sum over rows varies far more (or less) than these references allow:
#' on ALL by sex, 12625 genes, the exact reference gives p = 1 and the
#' permutation test 0.53. For such data use `test = "permutation"`, which
#' keeps the rows' dependence.
#'
#' `test = "permutation"` permutes the group labels of the columns of `data`
#' `B` times (R's random number generator, so [set.seed()] makes it
#' reproducible) and recomputes the statistic of each permutation, in closed
#' form from the permuted block means, exactly as for the observed labels;
#' the p-value `(1 + #{permuted >= observed}) / (B + 1)` is exact under
#' exchangeability of the columns (no normality needed), and costs a few
#' milliseconds per permutation on 2000 rows. `test = "simulation"` draws
#' `B` times from the exact normal null law with R's generator.
#'
#' The p-value refers the statistic as computed in closed form from the
#' block summaries (`profile.statistic`), by the same routine as the null
#' draws: the profile likelihood maximised over the scores from the leading
#' eigenvectors by Newton steps on the sphere. It equals `statistic`, the
#' fit's, where both reach the same maximum (with two groups it is the exact
#' maximum even where the fit stopped short).
#'
#' The result (`summary()$lrt`) holds `logLik0`, `logLik`, `statistic`, `df`,
#' `p.value`, `method` (the reference used), `reference` (its description),
#' `approximate`, `B` (the draws, `NA` for the analytic references) and
#' `profile.statistic`. The
#' size of the default test over 2-30 groups, 1-10000 rows and 2-1000
#' observations per group is tabulated by bench/block_fit-calibration.R.
#'
#' @section Per-row slope tests:
#' `summary()$rows` and `tidy()` give for every row the t statistic of a zero
#' slope (`statistic`), its two-sided p-value (`p.value`) and the
#' Benjamini-Hochberg adjusted p-value over the rows (`p.adjusted`). The
#' test conditions on scores estimated without the row: those of the
#' leading eigenvector of the other rows' standardised between-group
#' deviations (the scores of the fit with two groups). The row's regression
#' on them, with the N observations, has the exact t law on `N - 2` df under
#' a zero slope whatever the other rows do, as they are independent of it;
#' testing against the fit's own scores, which the row helped to choose,
#' would reject too often under no effect. The statistic's sign is that of
#' the slope against the fit's scores; rows fitted exactly get `NA`.
#'
#' @section Comparing fits:
#' `anova(fit)` is the table of the test of no group effect. `anova(fit1,
#' fit2, ...)` compares fits of the same data: the same block means,
#' within-block variances, group sizes and total (fits from other starts),
#' or fits by [block_fit()] of the same observations under nested groupings
#' (each group of the finer inside one group of the coarser, checked through
#' the block means); an error names the first fit that is neither. The table
#' gives their degrees of freedom and log-likelihoods, each against the one
#' before: `Chisq` twice the difference, on the difference in degrees of
#' freedom, with the chi-squared p-value where that is not 0. That reference
#' holds where the smaller model has a group effect (its scores are then
#' identified); without any effect use the test of no group effect.
#'
#' @param object,x A result of [block_fit()] or [block_fit_summary()], or of
#'   `summary()` for the print method.
#' @param parm The parameters: names or indices into `coef(object)`, or one
#'   of `"scores"`, `"slopes"`, `"offsets"`, `"variances"`; all if missing.
#' @param level The confidence level.
#' @param n The number of rows to print.
#' @param digits The number of significant digits to print.
#' @param ... Ignored.
#' @returns `coef()`: a named numeric vector. `vcov()`: a symmetric matrix
#'   with the names of `coef()` (of the estimates `parm`; see Large fits),
#'   or with `blocks = TRUE` a `"block_vcov"` list. `confint()`: a matrix with the columns
#'   of the lower and upper limits. `summary()`: an object of class
#'   `"summary.block_fit"` with the tables `scores` (estimates and standard
#'   errors) and `rows` (estimates and standard errors, and the slope tests
#'   `statistic`, `p.value`, `p.adjusted`), `row.df` (their df), the test
#'   `lrt` (see The test of no group effect), the log-likelihood and the
#'   convergence. `anova()`: an analysis of deviance table of class
#'   `"anova"`.
#' @name block_fit_inference
#' @importFrom stats coef vcov confint anova
#' @examples
#' fit <- block_fit(t(iris[, 1:4]), iris$Species)
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' vcov(fit, parm = "scores")
#' # the blocks, as a fit of many rows gives them
#' vb <- vcov(fit, blocks = TRUE)
#' vb$rows["Petal.Length", , ]
#' confint(fit, "slopes")
#' summary(fit)
#' summary(fit)$lrt$method
#' anova(fit)
#' # an exact test under exchangeability, reproducible with set.seed()
#' set.seed(1)
#' summary(fit, test = "permutation", B = 199, data = t(iris[, 1:4]))$lrt$p.value
#' # fits of the same data from other starts
#' anova(block_fit(t(iris[, 1:4]), iris$Species, control = list(maxit = 1)), fit)
NULL

coef_names <- function(object) {
  # rows named only in part (as rbind() leaves them) or twice get the unique
  # names of the summary tables, so that every estimate has its own name
  nm <- function(x) table_labels(names(x), length(x))
  c(paste0("score:", nm(object$scores)), paste0("slope:", nm(object$slopes)),
    paste0("offset:", nm(object$slopes)), paste0("variance:", nm(object$slopes)))
}

#' @rdname block_fit_inference
#' @export
coef.block_fit <- function(object, ...) {
  stats::setNames(c(unname(object$scores), unname(object$slopes), unname(object$offsets),
                    unname(object$variances)), coef_names(object))
}

#' @section Large fits:
#' The covariance matrix has `3 * rows + groups` rows and columns, so its
#' memory grows with the square of the rows (10.7 GB for 12625 rows).
#' `vcov()` forms the full matrix only where its side is at most 2000 (about
#' 660 rows; 32 MB). For a larger fit, `vcov(fit)` stops with an error that
#' names `parm`; `vcov(fit, parm)` gives the covariance matrix of at most
#' 2000 chosen estimates (such as `parm = "scores"`), and `vcov(fit, blocks
#' = TRUE)` its block structure, in memory linear in the rows, at any size:
#' a list of class `"block_vcov"` with
#' \describe{
#'   \item{`scores`}{the `groups x groups` covariance of the scores;}
#'   \item{`rows`}{a `rows x 3 x 3` array, each row's covariance matrix of
#'     its slope, offset and variance;}
#'   \item{`cross`}{the `3 * rows x groups` covariances of the slopes,
#'     offsets and variances (in the order of `coef()`) with the scores;}
#'   \item{`loadings`}{a `3 * rows` matrix `G` of rank `groups - 2`: the
#'     covariance of two estimates of different rows `u` and `v` is
#'     `sum(G[u, ] * G[v, ])`.}
#' }
#' Those blocks are all of the matrix: every covariance in it is in one of
#' them. [summary()][summary.block_fit], `confint()` and `tidy()` take the
#' standard errors from them, at any size.
#' @param blocks `TRUE` for the block structure of the covariance matrix
#'   (see Large fits) instead of a matrix.
#' @rdname block_fit_inference
#' @export
vcov.block_fit <- function(object, parm, blocks = FALSE, ...) {
  if (!isTRUE(blocks) && !isFALSE(blocks)) stop_arg("blocks", "must be TRUE or FALSE")
  if (blocks) {
    if (!missing(parm)) stop_arg("parm", "cannot be combined with blocks = TRUE")
    return(vcov_blocks(object))
  }
  idx <- if (missing(parm)) NULL else select_parm(object, parm)
  p <- length(object$scores) + 3L * length(object$slopes)
  if (p <= vcov_dense_max) {
    V <- dense_vcov(object)
    return(if (is.null(idx)) V else V[idx, idx, drop = FALSE])
  }
  if (is.null(idx))
    stop(paste0("'parm' is needed: ",
                vcov_too_large(sprintf("all %d rows", length(object$slopes)), p)),
         call. = FALSE)
  if (length(idx) > vcov_dense_max)
    stop_arg("parm", paste("selects too many estimates:",
                           vcov_too_large("those chosen", length(idx))))
  vcov_select(vcov_blocks(object), idx, coef_names(object))
}

select_parm <- function(object, parm) {
  nm <- coef_names(object)
  if (missing(parm) || is.null(parm)) return(seq_along(nm))
  ng <- length(object$scores); nr <- length(object$slopes)
  groups <- list(scores = seq_len(ng), slopes = ng + seq_len(nr),
                 offsets = ng + nr + seq_len(nr), variances = ng + 2L * nr + seq_len(nr))
  if (is.character(parm) && length(parm) == 1L && parm %in% names(groups))
    return(groups[[parm]])
  idx <- if (is.character(parm)) match(parm, nm) else parm
  if (anyNA(idx) || !is.numeric(idx) || any(idx < 1 | idx > length(nm)))
    stop_arg("parm", "must name parameters of coef(object), or be one of ",
             paste(dQuote(names(groups), FALSE), collapse = ", "))
  idx
}

#' @rdname block_fit_inference
#' @export
confint.block_fit <- function(object, parm, level = 0.95, ...) {
  check_level(level, "level")
  idx <- select_parm(object, if (missing(parm)) NULL else parm)
  est <- coef(object)[idx]
  se <- block_se(object)[idx]
  # t quantiles on a row's residual df, as for a regression: with small
  # groups the normal ones undercover
  q <- stats::qt((1 + level) / 2, variance_df(object))
  pct <- paste(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE,
                      scientific = FALSE, digits = 3), "%")
  ci <- cbind(est - q * se, est + q * se)
  # the variances: N * variance / true variance is about chi-squared on the
  # residual df of a row, N - 2 less its share of the scores' G - 2
  ng <- length(object$scores); nr <- length(object$slopes)
  var_at <- idx > ng + 2L * nr
  if (any(var_at)) {
    df <- variance_df(object)
    N <- object$total
    qs <- stats::qchisq(c((1 + level) / 2, (1 - level) / 2), df)
    ci[var_at, ] <- outer(N * est[var_at], qs, `/`)
    ci[var_at & is.na(se), ] <- NaN
  }
  dimnames(ci) <- list(names(est), pct)
  ci
}

# The residual degrees of freedom of a row: N - 2 for its offset and slope,
# less its share of the G - 2 free scores (exact for one row).
variance_df <- function(object) {
  ng <- length(object$scores); nr <- length(object$slopes)
  max(object$total - 2 - max(ng - 2, 0) / nr, 0.5)
}

#' @rdname block_fit_inference
#' @param test The reference distribution of the test of no group effect:
#'   `"auto"` (the default, see The test of no group effect), `"exact"` (two
#'   groups), `"simulation"` (`B` draws from the exact null law, with R's
#'   random number generator), `"wishart"` (the largest-eigenvalue limit),
#'   `"permutation"` (`B` permutations of the group labels of `data`, with
#'   R's random number generator) or `"chisq"` (the chi-squared on
#'   `rows + groups - 2` df, the reference before this version).
#' @param B The number of simulations or permutations.
#' @param data For `test = "permutation"`, the matrix of observations the fit
#'   was made from.
#' @export
summary.block_fit <- function(object, test = "auto", B = 999L, data = NULL, ...) {
  se <- block_se(object)
  ng <- length(object$scores); nr <- length(object$slopes)
  scores <- data.frame(estimate = unname(object$scores), std.error = se[seq_len(ng)],
                       row.names = table_names(names(object$scores)))
  rt <- row_slope_tests(object)
  rows <- data.frame(slope = unname(object$slopes), slope.se = se[ng + seq_len(nr)],
                     offset = unname(object$offsets), offset.se = se[ng + nr + seq_len(nr)],
                     variance = unname(object$variances),
                     variance.se = se[ng + 2L * nr + seq_len(nr)],
                     statistic = rt$statistic, p.value = rt$p.value, p.adjusted = rt$p.adjusted,
                     row.names = table_names(names(object$slopes)))
  if (is.null(names(object$scores))) rownames(scores) <- NULL
  if (is.null(names(object$slopes))) rownames(rows) <- NULL
  structure(list(scores = scores, rows = rows,
                 lrt = no_effect_test(object, test = test, B = B, data = data),
                 logLik = logLik(object), dims = c(rows = nr, groups = ng, total = object$total),
                 iter = object$iter, converged = object$converged, gap = object$gap,
                 row.df = rt$df),
            class = "summary.block_fit")
}

# Row names for a table: the names as they are where they are unique and
# not empty (rows bound by rbind() may lack some), else made so, by index.
table_names <- function(nm) {
  if (is.null(nm)) return(NULL)
  if (!anyDuplicated(nm) && !any(is.na(nm) | nm == "")) return(nm)
  nm[is.na(nm) | nm == ""] <- as.character(which(is.na(nm) | nm == ""))
  make.unique(nm)
}

# The labels of n rows or groups with names nm in the tables: table_names(),
# or the indices where there are no names.
table_labels <- function(nm, n) if (is.null(nm)) as.character(seq_len(n)) else table_names(nm)

#' @rdname block_fit_inference
#' @export
print.summary.block_fit <- function(x, n = 10L, digits = max(3L, getOption("digits") - 3L),
                                    ...) {
  cat_model_heading(x$dims[["rows"]], x$dims[["groups"]], x$dims[["total"]])
  cat("\nScores:\n")
  print_head_rows(x$scores, n, digits = digits)
  cat(sprintf("\nSlopes (t on %s df against the scores without the row; BH-adjusted p):\n",
              format(x$row.df)))
  cols <- intersect(c("slope", "slope.se", "statistic", "p.value", "p.adjusted"), names(x$rows))
  print_head_rows(x$rows[cols], n, digits = digits)
  cat_loglik_line(x$logLik, digits, x)
  t <- x$lrt
  beyond <- !is.null(t$B) && !is.na(t$B) && isTRUE(t$p.value <= 1 / (t$B + 1))
  cat(sprintf("No group effect: likelihood ratio %s, p-value %s\n",
              format(t$statistic, digits = digits),
              if (beyond)
                sprintf("<= %s (beyond every draw)",
                        format(t$p.value, digits = digits, scientific = FALSE))
              else format.pval(t$p.value, digits = digits)))
  if (isTRUE(t$profile.statistic > t$statistic + 1e-6 * max(1, abs(t$statistic))))
    cat(sprintf(paste("  (the fit is below the maximum: the p-value refers the profile",
                      "statistic %s)\n"), format(t$profile.statistic, digits = digits)))
  if (!is.null(t$reference)) {
    cat(sprintf("  reference: %s\n", t$reference))
    if (isTRUE(t$approximate))
      cat("  (approximate here: for an exact p-value use test = \"simulation\" or",
          "test = \"permutation\" with data)\n")
  }
  invisible(x)
}

# The first and the last lines that print() of a fit and of its summary
# share: the model's size, and its log-likelihood ll with the convergence
# of x.
cat_model_heading <- function(nr, ng, total) {
  cat(sprintf("Rank-one block model: %d rows, %d groups, %d observations per row\n",
              nr, ng, total))
}
cat_loglik_line <- function(ll, digits, x) {
  cat(sprintf("\nlog-likelihood: %s (df = %d); %s\n",
              format(as.numeric(ll), digits = digits), attr(ll, "df"), convergence_note(x)))
}

convergence_note <- function(x) {
  if (isTRUE(x$converged))
    sprintf("converged in %d round%s of updates", x$iter, if (x$iter == 1L) "" else "s")
  else if (is.null(x$converged)) "convergence not recorded"
  else sprintf("NOT converged after %d round%s of updates", x$iter,
               if (x$iter == 1L) "" else "s")
}

#' @rdname block_fit_inference
#' @export
anova.block_fit <- function(object, ..., test = "auto", B = 999L, data = NULL) {
  more <- list(...)
  if (length(more)) return(anova_fits(c(list(object), more)))
  t <- no_effect_test(object, test = test, B = B, data = data)
  nr <- length(object$slopes)
  tab <- data.frame(Df = c(2L * nr, attr(logLik(object), "df")),
                    logLik = c(t$logLik0, t$logLik),
                    Chisq = c(NA, t$statistic), `Chi Df` = c(NA, t$df),
                    `Pr(>Chisq)` = c(NA, t$p.value), check.names = FALSE,
                    row.names = c("no group effect", "rank-one block model"))
  structure(tab, heading = c("Likelihood ratio test of no group effect\n",
                             sprintf("Reference: %s\n", t$reference)),
            class = c("anova", "data.frame"))
}

# Fits compared on one data set: the same block means, within-block
# variances, group sizes and total, or fits of block_fit() to the same
# observations with nested groupings (every group of one inside a group of
# the other). A table of their log-likelihoods, each against the one before.
anova_fits <- function(fits) {
  ok <- vapply(fits, inherits, logical(1), "block_fit")
  if (!all(ok))
    stop_arg("...", "must be fits of block_fit() or block_fit_summary(), not ",
             class(fits[[which(!ok)[1L]]])[1L])
  first <- fits[[1L]]
  differ <- which(!vapply(fits, function(f) same_data(f, first) || nested_fits(f, first),
                          logical(1)))
  if (length(differ))
    stop_arg("...", sprintf(paste("fit %d is not of the same data as the first (other block",
                                  "means, variances, group sizes or total, and no nesting of",
                                  "the groups of the same observations): fits of different",
                                  "data cannot be compared"), differ[1L]))
  ll <- vapply(fits, function(f) as.numeric(logLik(f)), numeric(1))
  df <- vapply(fits, function(f) attr(logLik(f), "df"), numeric(1))
  chi <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(df))
  p <- rep(NA_real_, length(fits))
  up <- which(!is.na(ddf) & ddf != 0)
  p[up] <- stats::pchisq(abs(chi[up]), abs(ddf[up]), lower.tail = FALSE)
  nm <- vapply(seq_along(fits), function(i) sprintf("fit %d (%d groups)", i,
                                                    length(fits[[i]]$scores)), "")
  tab <- data.frame(Df = df, logLik = ll, Chisq = chi, `Chi Df` = ddf, `Pr(>Chisq)` = p,
                    check.names = FALSE, row.names = nm)
  structure(tab, heading = paste0("Rank-one block fits of the same data, each against the ",
                                  "one before\n(nested groupings: chi-squared on the ",
                                  "difference in df, valid where the smaller model has a ",
                                  "group effect)\n"),
            class = c("anova", "data.frame"))
}

same_data <- function(f, g) {
  identical(dim(f$means), dim(g$means)) && identical(unname(f$means), unname(g$means)) &&
    identical(unname(f$block_variances), unname(g$block_variances)) &&
    identical(unname(f$sizes), unname(g$sizes)) && identical(f$total, g$total)
}

# Fits by block_fit() of the same observations whose groupings nest: the
# block means of the coarser are the size-weighted means of the finer's.
nested_fits <- function(f, g) {
  if (is.null(f$groups) || is.null(g$groups) || length(f$groups) != length(g$groups) ||
      nrow(f$means) != nrow(g$means) || f$total != g$total)
    return(FALSE)
  if (length(f$scores) < length(g$scores)) { h <- f; f <- g; g <- h }
  tab <- table(f$groups, g$groups)
  if (any(rowSums(tab > 0) != 1L)) return(FALSE)
  map <- max.col(tab > 0, "first")                   # each fine group's coarse group
  w <- as.double(f$sizes)
  coarse <- t(rowsum(t(f$means) * w, map, reorder = TRUE)) / rep(as.double(g$sizes),
                                                                 each = nrow(f$means))
  scale <- max(abs(g$means), 1e-300)
  isTRUE(max(abs(coarse - g$means)) <= 1e-10 * scale)
}

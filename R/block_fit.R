# block_fit() and block_fit_summary(): their arguments checked, every start
# run (block_fit-start.R, block_fit-converge.R), the best kept and put back
# in the data's units (block_fit-scale.R), and the warnings about the fit.

#' Fit the rank-one block model
#'
#' Fits, by maximum likelihood, the model in which every observation of row
#' k in group l is normal with mean `offsets[k] + slopes[k] * scores[l]` and
#' variance `variances[k]`, independently. `block_fit()` takes the raw
#' observations and summarises them with [block_summary()];
#' `block_fit_summary()` takes the block means, within-block variances, group
#' sizes and total directly.
#'
#' The scores come out centred to mean 0 and scaled to a sum of squares equal
#' to the number of groups, and the slopes with a non-negative sum. A
#' residual variance that comes out exactly 0 (a row fitted exactly) is
#' stored as 2.2250738585072014e-308 (on the row's working scale, see
#' Scale).
#'
#' @section Scale:
#' A row whose largest magnitude (of its block means and within-block
#' standard deviations) lies outside 2^-128 to 2^128 is fitted divided by
#' the power of two that brings it to between 1/2 and 1, and its slope,
#' offset and variance are multiplied back (`row_scale` holds the
#' exponents, 0 for rows fitted as they are). A power of two changes no
#' rounding, so the estimates of such data are those of the same data in
#' ordinary units, scaled; rows within the range are fitted as they are, to
#' the same bits. Values whose squares leave the range of double precision
#' (variances of data below about 1e-154) are stored as the nearest double,
#' which may be subnormal or 0. [block_fit()] summarises such rows on their
#' working scale, so that their within-block variances do not underflow.
#'
#' @section Convergence:
#' The native routine alternates the closed-form updates of the offsets,
#' scores, slopes and variances until the squared change of all values falls
#' to 1e-16 times the largest of them, or for 100 cycles. That rule depends
#' on the units of the data and can stop far from the maximum, so the fit
#' calls the routine again from its own answer until the estimated distance
#' to the nearest maximum, half the Newton decrement \eqn{g^\top J^{-1} g / 2}{g'
#' J^-1 g / 2} (g the gradient and J the observed information of the
#' constrained model), is at most `control$tol` log-likelihood units. That
#' quantity does not depend on the units of the rows. It is local: it
#' measures the distance to the maximum of the quadratic approximation at
#' the answer, which says nothing about other, higher maxima elsewhere (see
#' Starting values for how the default start looks for the highest). The
#' calls also stop, as converged, once the distance is at 4 units of the
#' rounding of the log-likelihood (`control$tol = 0` stops there), plus
#' what 4 units of the rounding of each row's largest value cost in its
#' offset (`sum(N * (2 * eps * top)^2 / variances)`: it counts only where a
#' row's offset is about 1e7 times its noise or more, such as a mean of
#' 1e15 with unit noise, which the updates cannot place any closer). `iter`
#' counts the calls
#' of the routine: the routine does not report its own count, so the number
#' of update cycles run is between `iter` and `100 * iter`. The calls also
#' stop when the routine returns its starting values unchanged. A fit that
#' has not converged after `control$maxit` calls warns with the estimated
#' distance and what to change (`control$maxit`, `control$tol`, or other
#' starts). Rows fitted exactly (see Degenerate data) are left out of the
#' measure, which then holds the scores fixed. A fit with a single group has
#' no maximum (the scores cannot be centred and scaled) and stops after one
#' call with a warning.
#'
#' @section Starting values:
#' The likelihood can have several maxima, for example when many rows follow
#' one pattern of the groups and a few rows another one almost exactly.
#' Without `start`, the fit therefore screens candidate scores and runs the
#' best ones to convergence, keeping the highest maximum reached (the first
#' of equal ones, equal meaning within 1e-6 + 1e-12 |logLik|); `maxima`
#' counts the distinct maxima the runs reached. The screen is deterministic
#' (no random numbers): at given scores the best slopes, offsets and
#' variances are closed-form, so the profile log-likelihood of a candidate
#' is one matrix product. The candidates are the start described below (run
#' always, first), the two leading right singular vectors of the group means
#' of the rows standardised by their spread and of the rows standardised by
#' their within-group noise, and the own pattern of the 12 rows that the
#' groups explain best; near copies are dropped, and at most the two best
#' other candidates by profile log-likelihood are run, and only those that
#' gain at least half of what the first run reached and whose correlation
#' with the scores it reached is below 0.99 (those would climb the same
#' maximum). This costs about twice the single run from the first
#' candidate. With two groups there
#' is one maximum, in closed form (scores -1 and 1, each row's offset and
#' slope the mid-point and half difference of its two block means, its
#' variance the within-block one), and the fit starts there.
#'
#' The first candidate is computed from the rows scaled
#' to a standard deviation of 1 (over all their observations), mapped back
#' to the rows' units, so that the starting scores are the same for `x` and
#' for `d * x` with any positive row factors `d` (up to rounding), and the
#' slopes, offsets and variances scale with `d` and `d^2`.
#' Where the rows' standard deviations agree within a relative 1e-12 (rows
#' that already share a scale, such as standardised ones), no scaling is
#' needed and the values are computed from the data as they are, to the
#' same bits as before the scaling was introduced. From (scaled) block
#' means, the start is
#' * offsets: the row means weighted by the group sizes,
#'   `means %*% sizes / total`;
#' * scores: the leading right singular vector of the means centred by those
#'   offsets, centred to mean 0 and scaled to a sum of squares equal to the
#'   number of groups;
#' * slopes: the weighted least-squares projection of the centred means on
#'   the scores, `(centred %*% (sizes * scores)) / sum(sizes * scores^2)`;
#'   if their sum is negative, slopes and scores both change sign;
#' * variances: the mean squared residual of that start plus the
#'   within-block variance, weighted by the group sizes and divided by
#'   `total`; a row whose value is 0 (fitted exactly) starts from the mean
#'   of the positive ones (on the common scale), or 1 if there are none.
#'
#' With `nstart > 1` (and three groups or more; with fewer the scores are
#' fixed and the further starts repeat the first), further fits start from random scores (normal, centred
#' and scaled, drawn from R's random number generator in the calling
#' session, so [set.seed()] makes them reproducible) with the other values
#' computed from them as above, and the fit with the highest log-likelihood
#' is kept (the first of equal ones, as above); `start_logLik` holds the
#' log-likelihood reached from each start (for the first, the best of its
#' candidates). A start whose fit breaks down (log-likelihood `NA`) is
#' never kept over one that does not.
#'
#' @section Degenerate data:
#' A row whose residual variance comes out at the floor, or whose residual
#' standard deviation is at most 4 units of the rounding of its largest
#' value (a constant row, or one the model fits exactly), makes the
#' likelihood unbounded: logLik, AIC and BIC are then not meaningful, and a
#' warning names those rows. The test is on the row's own values and its
#' working scale (see Scale), so a row with a large offset and real noise
#' (a mean of 5e14 and unit noise) is not exact, and tiny data are not
#' mistaken for exact rows. A row with no variation within any group (at
#' the same rounding) makes the likelihood unbounded whatever maximum the
#' fit reached, since scores that follow its group means fit it exactly;
#' it is named by a warning too. Groups of a single observation, and a
#' single group, also warn.
#'
#' @param x A numeric matrix (or data frame) of observations: one row per
#'   feature, one column per observation.
#' @param groups A factor giving the group of each column of `x` (see
#'   [block_summary()]: a named one is matched to `colnames(x)`, and a
#'   numeric one with mostly distinct values is an error).
#' @param start `NULL`, or a list with the starting `scores` (one per group),
#'   `slopes`, `offsets` and positive `variances` (one per row), such as an
#'   earlier result.
#' @param nstart The number of starts: the first is `start` (or the default
#'   start, itself a screen of candidates), the others random.
#' @param control A list with any of `tol` (default `1e-8`: the largest
#'   estimated distance to the maximum, in log-likelihood units, at which the
#'   fit counts as converged) and `maxit` (default `10000`: the largest number
#'   of calls of the native routine per start, each of up to 100 cycles).
#'   `maxit = 1` gives the routine's result from the start as it is.
#' @returns An object of class `"block_fit"`, a list with
#'   \item{scores}{the score of each group, named by group;}
#'   \item{slopes, offsets, variances}{the slope, offset and residual
#'     variance of each row, named by row;}
#'   \item{means, block_variances, sizes, total}{the data of the fit;}
#'   \item{start}{the starting values of the fit kept;}
#'   \item{iter}{the number of calls of the native routine (see Convergence);}
#'   \item{converged}{whether the convergence test held;}
#'   \item{gap}{the estimated distance to the nearest maximum in
#'     log-likelihood units (local: see Convergence; `NA` where it cannot be
#'     computed);}
#'   \item{nstart, start_logLik}{the number of starts and the log-likelihood
#'     reached from each;}
#'   \item{control}{the control values used;}
#'   \item{exact_rows}{the indices of the rows fitted exactly (see
#'     Degenerate data);}
#'   \item{maxima}{the number of distinct maxima reached by the runs that
#'     converged, from the candidates of the default start and the random
#'     starts (`NA` with a single group);}
#'   \item{row_scale}{per row, the power of two its values were divided by
#'     for the fit (see Scale);}
#'   \item{working}{where rows were rescaled, their slopes, offsets,
#'     variances, means and block variances on the scale of the fit, from
#'     which `logLik()`, the standard errors and the tests are formed
#'     (`NULL` otherwise);}
#'   \item{groups}{for `block_fit()`, the groups of the columns of `x`;}
#'   \item{call}{the call, so that [update()] works.}
#'
#'   Methods: [print()][print.block_fit], [summary()][summary.block_fit],
#'   [coef()][coef.block_fit], [vcov()][vcov.block_fit],
#'   [confint()][confint.block_fit], [anova()][anova.block_fit],
#'   [fitted()][fitted.block_fit], [residuals()][residuals.block_fit],
#'   [logLik()][logLik.block_fit] (so [AIC()] and [BIC()] work),
#'   [plot()][plot.block_fit], and `tidy()`, `glance()` and `augment()`
#'   ([tidy.block_fit()]) for the generics package. A fit whose values are
#'   not all finite (one that broke down, as with a single group) gives a
#'   warning.
#' @seealso [block_summary()]
#' @export
#' @examples
#' # the four measurements of the iris flowers as rows, the species as groups
#' fit <- block_fit(t(iris[, 1:4]), iris$Species)
#' fit
#' summary(fit)
#' confint(fit, "scores")
#' fit$iter; fit$converged
#'
#' # the same fit from a summary
#' s <- block_summary(t(iris[, 1:4]), iris$Species)
#' fit2 <- block_fit_summary(s$means, s$variances, s$sizes, s$total)
#' identical(fit$scores, fit2$scores)
#'
#' # rows in other units give the same scores
#' fit3 <- block_fit(t(iris[, 1:4]) * c(10, 1, 0.1, 100), iris$Species)
#' all.equal(fit$scores, fit3$scores)
#'
#' # 1000 observations against 1: two groups start at their maximum
#' set.seed(3)
#' x <- matrix(rnorm(10 * 1001), 10)
#' x[, 1001] <- x[, 1001] + 3
#' g <- factor(rep(c("a", "b"), c(1000, 1)))
#' fast <- block_fit(x, g)
#' fast$iter
#'
#' # competing patterns: 200 rows follow one, 10 rows another almost exactly
#' set.seed(1)
#' sA <- rnorm(6); sB <- rnorm(6); g <- factor(rep(1:6, each = 6))
#' x <- rbind(outer(rep(0.7, 200), sA[g]) + matrix(rnorm(200 * 36), 200),
#'            outer(rep(1, 10), sB[g]) + 0.01 * matrix(rnorm(10 * 36), 10))
#' fit <- block_fit(x, g)
#' fit$maxima
#' cor(fit$scores, sB)
#'
#' # any scale: the same scores for the data times 1e-300
#' all.equal(block_fit(x * 1e-300, g)$scores, fit$scores)
block_fit <- function(x, groups, start = NULL, nstart = 1L, control = list()) {
  nstart <- check_count(nstart, "nstart")
  control <- check_control(control)
  # the magnitude is checked on the working scale below: rows so large that
  # their sums of squares overflow are fitted scaled down like any far row
  s <- summarise_blocks(x, groups, check_magnitude = FALSE)
  nr <- nrow(s$means); ng <- ncol(s$means)
  if (!is.null(start)) start <- check_start(start, nr, ng)
  # rows far out of range are summarised again on their working scale, so
  # that their within-block variances keep their digits (see Scale)
  e <- row_exponents(s$means, s$variances)
  far <- !is.finite(rowSums(s$means)) | !is.finite(rowSums(s$variances))
  if (any(e != 0) || any(far)) {
    x <- as_data_matrix(x, "x")
    e <- overflowed_exponents(x, groups, e, which(far))
    s <- summarise_blocks(x * 2^-e, groups)
  } else check_summary_magnitude(s$means, s$variances, s$total, "x")
  # block_summary() has checked the means, variances and sizes
  fit <- fit_blocks(s$means, s$variances, s$sizes, s$total, names(s$sizes), start,
                    nstart, control, row_exp = e)
  # the groups as block_summary() took them (matched to the columns)
  fit$groups <- as_groups(groups, length(groups), colnames(x))
  fit$call <- match.call()
  fit
}

#' @rdname block_fit
#' @param means A numeric matrix of block means, one row per feature and one
#'   column per group.
#' @param variances A matrix of within-block variances (mean squared
#'   deviations, divisor the group size), in the shape of `means`.
#' @param sizes The number of observations in each group.
#' @param total The number of observations of a row, the divisor of the
#'   offsets and variances; the model's likelihood is that of the data when
#'   it is `sum(sizes)`. It must be at least `sum(sizes)`.
#' @export
block_fit_summary <- function(means, variances, sizes, total = sum(sizes),
                              start = NULL, nstart = 1L, control = list()) {
  means <- as_data_matrix(means, "means")
  variances <- as_data_matrix(variances, "variances")
  nr <- nrow(means); ng <- ncol(means)
  if (nr < 1L) stop_arg("means", "must have at least one row")
  if (ng < 1L) stop_arg("means", "must have at least one column (group)")
  if (!identical(dim(variances), dim(means)))
    stop_arg("variances", "must have the dimensions of 'means' (", nr, " x ", ng,
             "), not ", nrow(variances), " x ", ncol(variances))
  if (min(variances) < 0) stop_arg("variances", "must not be negative")
  gn <- colnames(means)
  if (is.null(gn)) gn <- names(sizes)
  if (anyDuplicated(gn))
    stop_arg(if (is.null(colnames(means))) "sizes" else "means",
             "has repeated group names (", quote_names(unique(gn[duplicated(gn)])),
             "): every group needs a name of its own")
  sizes <- check_sizes(sizes, ng)
  total <- check_total(total, sizes)
  check_summary_magnitude(means, matrix(0), total, "means")
  check_summary_magnitude(matrix(0), variances, total, "variances")
  nstart <- check_count(nstart, "nstart")
  control <- check_control(control)
  if (!is.null(start)) start <- check_start(start, nr, ng)
  fit <- fit_blocks(means, variances, sizes, total, gn, start, nstart, control)
  fit$call <- match.call()
  fit
}

# The fit from checked summaries: every start run to convergence, the best
# kept, the warnings given. Rows far outside the range of 2^-128 to 2^128
# are fitted divided by a power of two (row_exp, computed here unless the
# caller passes data already divided by 2^row_exp and 4^row_exp): that
# changes no rounding, and the answer is multiplied back.
fit_blocks <- function(means, variances, sizes, total, gn, start, nstart, control,
                       row_exp = NULL) {
  ng <- ncol(means)
  rn <- rownames(means)
  single <- which(sizes == 1L)
  if ((n <- length(single)) && ng > 1L)
    warning(sprintf("%s a single observation (%s): %s on one value per row",
                    ngettext(n, "1 group has", paste(n, "groups have")),
                    name_rows(single, gn, 5L, "group"),
                    ngettext(n, "its score rests", "their scores rest")), call. = FALSE)

  # orig: the data in the caller's units, where they differ from the fit's
  orig <- NULL
  if (is.null(row_exp)) {
    row_exp <- row_exponents(means, variances)
    if (any(row_exp != 0)) {
      orig <- list(means = means, variances = variances)
      means <- means * 2^-row_exp
      variances <- variances * 2^-row_exp * 2^-row_exp
    }
  } else if (any(row_exp != 0)) {
    orig <- list(means = means * 2^row_exp, variances = variances * 2^row_exp * 2^row_exp)
  }
  rescaled <- !is.null(orig)
  if (rescaled && !is.null(start)) start <- scale_values(start, -row_exp)

  data <- list(means = means, variances = variances, sizes = sizes, total = total)
  lls <- numeric(nstart)
  runs <- first_runs(data, start, control)
  best <- runs[[1L]]
  for (r in runs[-1L]) if (better_run(r, best)) best <- r
  lls[1L] <- best$logLik
  for (i in seq_len(nstart)[-1L]) {
    st <- random_start(means, variances, sizes, total)
    if (is.null(st)) { lls[i] <- lls[1L]; next }
    run <- converge_fit(data, st, control)
    runs[[length(runs) + 1L]] <- run
    lls[i] <- run$logLik
    if (better_run(run, best)) best <- run
  }

  z <- best$z
  kept_start <- best$start
  shift <- -total * log(2) * sum(row_exp)
  working <- NULL
  if (rescaled) {
    # the fit as it was made: its likelihood, information and tests are
    # formed from these, as the data's own units may underflow (a variance
    # of data at 1e-200 is below the smallest double)
    working <- list(slopes = z$slopes, offsets = z$offsets, variances = z$variances,
                    means = means, block_variances = variances)
    z <- scale_values(z, row_exp)
    kept_start <- scale_values(kept_start, row_exp)
    means <- orig$means; variances <- orig$variances
    lls <- lls + shift
  }
  fit <- list(scores = stats::setNames(z$scores, gn),
              slopes = stats::setNames(z$slopes, rn),
              offsets = stats::setNames(z$offsets, rn),
              variances = stats::setNames(z$variances, rn),
              means = means, block_variances = variances,
              sizes = stats::setNames(sizes, gn), total = total, start = kept_start,
              iter = best$iter, converged = best$converged, gap = best$gap,
              nstart = nstart, start_logLik = lls, control = control,
              exact_rows = best$exact_rows,
              maxima = if (ng > 1L) count_maxima(runs) else NA_integer_,
              row_scale = stats::setNames(row_exp, rn), working = working)
  fit <- structure(fit, class = "block_fit")
  warn_breakdown(fit)
  warn_exact_rows(fit)
  warn_unbounded_rows(data$means, data$variances, fit)
  if (!fit$converged && ng > 1L && best$finite)
    warning(sprintf(paste("block_fit(): the fit did not converge in %d round%s of up to 100",
                          "updates (%s%s); increase control$maxit%s"),
                    fit$iter, if (fit$iter == 1L) "" else "s",
                    if (is.finite(fit$gap))
                      paste("estimated", format(fit$gap, digits = 3),
                            "log-likelihood units below the maximum")
                    else "not near a maximum: the information is not positive definite",
                    if (best$stuck) ", and the updates no longer move it" else "",
                    if (best$stuck) " or try nstart > 1" else " or control$tol"),
            call. = FALSE)
  fit
}

check_sizes <- function(sizes, ng) {
  if (!is.numeric(sizes) || length(sizes) != ng)
    stop_arg("sizes", "must be a numeric vector with one element per column of 'means' (",
             ng, ")")
  if (anyNA(sizes) || any(sizes != trunc(sizes)))
    stop_arg("sizes", "must be whole numbers")
  if (any(sizes < 1))
    stop_arg("sizes", "must be at least 1: a group with no observations cannot be fitted")
  if (any(sizes > max_count))
    stop_arg("sizes", sprintf("must be at most 2^31 - 1 = %d, too large for the library's 32-bit counts: %s",
                              max_count, format(max(sizes), scientific = FALSE)))
  if (sum(sizes) > max_count)
    stop_arg("sizes", sprintf(paste("sum to %s observations per row, more than 2^31 - 1 = %d,",
                                    "too many for the library's 32-bit counts"),
                              format(sum(sizes), scientific = FALSE), max_count))
  as.integer(sizes)
}

check_total <- function(total, sizes) {
  total <- check_count(total, "total")
  if (total < sum(sizes))
    stop_arg("total", sprintf(paste("(%d) must be at least sum(sizes) (%d): it counts all the",
                                    "observations of a row"), total, sum(sizes)))
  total
}

check_control <- function(control) {
  if (!is.list(control)) stop_arg("control", "must be a list")
  known <- c("tol", "maxit")
  bad <- setdiff(names(control), known)
  if (length(control) && (is.null(names(control)) || any(names(control) == "")))
    stop_arg("control", "must have named elements (", paste(known, collapse = ", "), ")")
  if (length(bad))
    stop_arg("control", "has unknown elements: ", quote_names(bad),
             " (known: ", paste(known, collapse = ", "), ")")
  tol <- if (is.null(control$tol)) 1e-8 else control$tol
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0)
    stop_arg("control$tol", "must be a single non-negative number")
  maxit <- if (is.null(control$maxit)) 10000L else check_count(control$maxit, "control$maxit")
  list(tol = as.double(tol), maxit = as.integer(maxit))
}

check_start <- function(start, nr, ng) {
  if (!is.list(start)) stop_arg("start", "must be NULL or a list")
  need <- c("scores", "slopes", "offsets", "variances")
  lacking <- setdiff(need, names(start))
  if (length(lacking))
    stop_arg("start", "lacks ", quote_names(lacking))
  out <- list(
    scores = check_numeric_vector(unname(start$scores), "start$scores", ng),
    slopes = check_numeric_vector(unname(start$slopes), "start$slopes", nr),
    offsets = check_numeric_vector(unname(start$offsets), "start$offsets", nr),
    variances = check_numeric_vector(unname(start$variances), "start$variances", nr))
  if (any(out$variances <= 0)) stop_arg("start$variances", "must be positive")
  out
}

warn_breakdown <- function(fit) {
  if (all_finite(fit)) return(invisible())
  if (!is.null(fit$working) && all_finite(working_scale(fit)$fit)) {
    k <- which(!is.finite(fit$variances))
    warning(sprintf(paste("block_fit(): the variances of %s (%s) exceed the range of double",
                          "precision in the data's units and are stored as Inf; logLik(),",
                          "the standard errors and the tests are formed on the fit's own",
                          "scale (component working)"),
                    ngettext(length(k), "1 row", paste(length(k), "rows")),
                    name_rows(k, names(fit$slopes), 5L, "row")), call. = FALSE)
    return(invisible())
  }
  why <- if (length(fit$scores) == 1L)
    paste("with a single group the scores cannot be centred and scaled: the likelihood",
          "has no maximum, and the fit stops after one call")
  else paste("a weight or a variance became zero or infinite,",
             "as when a row is fitted exactly and its variance reaches the floor")
  bad <- c(scores = sum(!is.finite(fit$scores)), slopes = sum(!is.finite(fit$slopes)),
           offsets = sum(!is.finite(fit$offsets)),
           variances = sum(!is.finite(fit$variances)))
  bad <- bad[bad > 0]
  warning(sprintf("the block fit broke down (%s): not finite: %s", why,
                  paste(sprintf("%d %s", bad, names(bad)), collapse = ", ")),
          call. = FALSE)
}

warn_exact_rows <- function(fit) {
  k <- fit$exact_rows
  if (!(n <- length(k))) return(invisible())
  warning(sprintf(paste("%s fitted exactly, %s at the floor or below the rounding",
                        "of the data (%s): the likelihood is unbounded there, so logLik,",
                        "AIC, BIC and the standard errors are not meaningful; consider",
                        "dropping %s (constant rows, or rows constant within each group)"),
                  ngettext(n, "1 row is", paste(n, "rows are")),
                  ngettext(n, "its variance", "their variances"),
                  name_rows(k, names(fit$slopes), 5L, "row"), ngettext(n, "it", "them")),
          call. = FALSE)
}

warn_unbounded_rows <- function(M, V, fit) {
  k <- setdiff(no_noise_rows(M, V), fit$exact_rows)
  if (!(n <- length(k)) || length(fit$scores) < 2L) return(invisible())
  warning(sprintf(paste("%s no variation within any group (%s): scores that follow %s fit",
                        "%s exactly, so the likelihood is unbounded and the maximum reached",
                        "is only a local one; consider dropping %s"),
                  ngettext(n, "1 row has", paste(n, "rows have")),
                  name_rows(k, names(fit$slopes), 5L, "row"), ngettext(n, "it", "one of them"),
                  ngettext(n, "it", "that row"), ngettext(n, "it", "them")), call. = FALSE)
}

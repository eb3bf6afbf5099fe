#' Estimates, standard errors and tests of a block fit
#'
#' `coef()` gives all the estimates in one named vector: the scores
#' (`"score:<group>"`), then the slopes, offsets and variances of the rows
#' (`"slope:<row>"`, `"offset:<row>"`, `"variance:<row>"`; by index where
#' there are no names). `vcov()` is their covariance matrix, the inverse of
#' the observed information of the constrained model, and `confint()` gives
#' Wald intervals, `estimate -/+ qnorm((1 + level) / 2) * se`.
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
#' `summary()` and `anova()` compare the fit with the model in which every
#' row has one mean (its weighted mean over all observations) and its own
#' variance, by the likelihood ratio statistic `2 * (logLik(fit) -
#' logLik(null))` on `rows + groups - 2` degrees of freedom, the difference
#' in free parameters. With two groups the model holds every row's group
#' means freely and the chi-squared reference is the usual large-sample one.
#' With more groups the scores are not identified under no group effect, and
#' the chi-squared p-value is only an approximation.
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
#'   `"summary.block_fit"` with the tables `scores` and `rows` (estimates and
#'   standard errors), the test `lrt` (statistic, df and p-value), the
#'   log-likelihood and the convergence. `anova()`: an analysis of deviance
#'   table of class `"anova"`.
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
#' anova(fit)
NULL

coef_names <- function(object) {
  nm <- function(x) if (is.null(names(x))) seq_along(x) else names(x)
  c(paste0("score:", nm(object$scores)), paste0("slope:", nm(object$slopes)),
    paste0("offset:", nm(object$slopes)), paste0("variance:", nm(object$slopes)))
}

#' @rdname block_fit_inference
#' @export
coef.block_fit <- function(object, ...) {
  stats::setNames(c(unname(object$scores), unname(object$slopes), unname(object$offsets),
                    unname(object$variances)), coef_names(object))
}

# The information of a fit, with the exactly fitted rows set aside.
fit_information <- function(object) {
  if (length(object$scores) < 2L)
    stop_arg("object", "is a fit with a single group, which has no maximum to take standard ",
             "errors at")
  if (!all_finite(object))
    stop_arg("object", "is a fit that broke down (values not finite)")
  exact <- object$exact_rows
  if (is.null(exact))
    exact <- exact_fit_rows(object$variances, object$means, object$block_variances)
  if (length(exact))
    warning(sprintf("%d row%s fitted exactly (%s): %s standard errors and those of the scores are NaN",
                    length(exact), if (length(exact) == 1L) " is" else "s are",
                    name_list(names(object$slopes), exact, "row"),
                    if (length(exact) == 1L) "its" else "their"), call. = FALSE)
  keep <- if (length(exact)) -exact else seq_along(object$slopes)
  info <- block_information(object$scores, object$slopes[keep], object$offsets[keep],
                            object$variances[keep], object$means[keep, , drop = FALSE],
                            object$block_variances[keep, , drop = FALSE], object$sizes,
                            object$total)
  if (!info$pd)
    warning("the observed information is not positive definite: the fit is not at a ",
            "maximum, and the standard errors are not meaningful", call. = FALSE)
  list(info = info, keep = seq_along(object$slopes)[keep])
}

# Standard errors of all estimates, in the order of coef(), without forming
# the whole covariance matrix.
block_se <- function(object) {
  fi <- fit_information(object)
  info <- fi$info
  nr <- length(object$slopes)
  Ca <- if (info$pd) score_covariance(info) else matrix(NaN, length(object$scores), length(object$scores))
  rc <- row_covariance(info, Ca)
  row_se <- function(v) { out <- rep(NaN, nr); out[fi$keep] <- sqrt(pmax(v, 0)); out }
  se_a <- sqrt(pmax(diag(Ca), 0))
  if (length(fi$keep) < nr) se_a[] <- NaN
  stats::setNames(c(se_a, row_se(rc$bb), row_se(rc$cc), row_se(rc$ss)), coef_names(object))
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
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop_arg("level", "must be a single number between 0 and 1")
  idx <- select_parm(object, if (missing(parm)) NULL else parm)
  est <- coef(object)[idx]
  se <- block_se(object)[idx]
  q <- stats::qnorm((1 + level) / 2)
  pct <- paste(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE,
                      scientific = FALSE, digits = 3), "%")
  ci <- cbind(est - q * se, est + q * se)
  dimnames(ci) <- list(names(est), pct)
  ci
}

# The likelihood ratio test against the model of no group effect: every
# row's mean its weighted mean, its own variance.
no_effect_test <- function(object) {
  w <- as.double(object$sizes); N <- object$total
  M <- object$means; V <- object$block_variances
  c0 <- drop(M %*% w) / N
  q0 <- drop(((M - c0)^2 + V) %*% w)
  s0 <- q0 / N
  ll0 <- sum(-(N / 2) * log(2 * pi * s0) - q0 / (2 * s0))
  ll1 <- as.numeric(logLik(object))
  nr <- length(object$slopes); ng <- length(object$scores)
  df <- nr + ng - 2L
  stat <- 2 * (ll1 - ll0)
  list(logLik0 = ll0, logLik = ll1, statistic = stat, df = df,
       p.value = stats::pchisq(stat, df, lower.tail = FALSE))
}

#' @rdname block_fit_inference
#' @export
summary.block_fit <- function(object, ...) {
  se <- block_se(object)
  ng <- length(object$scores); nr <- length(object$slopes)
  scores <- data.frame(estimate = unname(object$scores), std.error = se[seq_len(ng)],
                       row.names = if (is.null(names(object$scores))) NULL else names(object$scores))
  rows <- data.frame(slope = unname(object$slopes), slope.se = se[ng + seq_len(nr)],
                     offset = unname(object$offsets), offset.se = se[ng + nr + seq_len(nr)],
                     variance = unname(object$variances),
                     variance.se = se[ng + 2L * nr + seq_len(nr)],
                     row.names = if (is.null(names(object$slopes))) NULL else names(object$slopes))
  if (is.null(names(object$scores))) rownames(scores) <- NULL
  if (is.null(names(object$slopes))) rownames(rows) <- NULL
  structure(list(scores = scores, rows = rows, lrt = no_effect_test(object),
                 logLik = logLik(object), dims = c(rows = nr, groups = ng, total = object$total),
                 iter = object$iter, converged = object$converged, gap = object$gap),
            class = "summary.block_fit")
}

#' @rdname block_fit_inference
#' @export
print.summary.block_fit <- function(x, n = 10L, digits = max(3L, getOption("digits") - 3L),
                                    ...) {
  cat(sprintf("Rank-one block model: %d rows, %d groups, %d observations per row\n",
              x$dims[["rows"]], x$dims[["groups"]], x$dims[["total"]]))
  cat("\nScores:\n")
  print_head_rows(x$scores, n, digits = digits)
  cat("\nSlopes:\n")
  print_head_rows(x$rows[c("slope", "slope.se")], n, digits = digits)
  ll <- x$logLik
  cat(sprintf("\nlog-likelihood: %s (df = %d); %s\n",
              format(as.numeric(ll), digits = digits), attr(ll, "df"),
              convergence_note(x)))
  t <- x$lrt
  cat(sprintf("No group effect: likelihood ratio %s on %d df, p-value %s\n",
              format(t$statistic, digits = digits), t$df,
              format.pval(t$p.value, digits = digits)))
  invisible(x)
}

convergence_note <- function(x) {
  if (isTRUE(x$converged))
    sprintf("converged in %d call%s of the native routine", x$iter, if (x$iter == 1L) "" else "s")
  else if (is.null(x$converged)) "convergence not recorded"
  else sprintf("NOT converged after %d call%s of the native routine", x$iter,
               if (x$iter == 1L) "" else "s")
}

#' @rdname block_fit_inference
#' @export
anova.block_fit <- function(object, ...) {
  t <- no_effect_test(object)
  nr <- length(object$slopes)
  tab <- data.frame(Df = c(2L * nr, attr(logLik(object), "df")),
                    logLik = c(t$logLik0, t$logLik),
                    Chisq = c(NA, t$statistic), `Chi Df` = c(NA, t$df),
                    `Pr(>Chisq)` = c(NA, t$p.value), check.names = FALSE,
                    row.names = c("no group effect", "rank-one block model"))
  structure(tab, heading = "Likelihood ratio test of no group effect\n",
            class = c("anova", "data.frame"))
}

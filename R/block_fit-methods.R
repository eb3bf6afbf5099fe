#' Methods for block_fit results
#'
#' `fitted()` gives the fitted block means `offsets[k] + slopes[k] *
#' scores[l]`, `residuals()` the observed block means minus those. `logLik()`
#' is the model's Gaussian log-likelihood of the observations,
#' \deqn{\sum_k -\frac{N}{2}\log(2\pi s_k) - \sum_l \frac{w_l((M_{kl} -
#' c_k - b_k a_l)^2 + V_{kl})}{2 s_k},}{sum over rows k of -(N/2) log(2 pi
#' s_k) - sum over groups l of w_l ((M - fitted)^2 + V) / (2 s_k),} with N
#' the total, \eqn{w_l} the group sizes, M and V the block means and
#' variances; it is that of the raw data when the total is the sum of the
#' sizes and V holds mean squared deviations. Its degrees of freedom are
#' `3 * rows + groups - 2` (the scores lose two to their centring and
#' scaling) and its number of observations `rows * total`, so [AIC()] and
#' [BIC()] work.
#'
#' @param x,object A result of [block_fit()] or [block_fit_summary()].
#' @param digits The number of significant digits to print.
#' @param n The number of rows to print; "... and N more rows" tells how
#'   many were left out.
#' @param ... Ignored, or passed on to [plot()].
#' The estimates with standard errors, confidence intervals and the test of
#' no group effect are described in [block_fit_inference].
#'
#' @returns `fitted()` and `residuals()`: a matrix shaped like the block
#'   means (named like them). `logLik()`: an object of class `"logLik"`. `print()` and `plot()`
#'   return `x` invisibly.
#' @export
#' @examples
#' fit <- block_fit(t(iris[, 1:4]), iris$Species)
#' print(fit)
#' residuals(fit)
#' logLik(fit)
#' BIC(fit)
print.block_fit <- function(x, digits = max(3L, getOption("digits") - 3L), n = 10L, ...) {
  cat(sprintf("Rank-one block model: %d rows, %d groups, %d observations per row\n",
              length(x$slopes), length(x$scores), x$total))
  cat("\nScores:\n")
  print(x$scores, digits = digits)
  cat("\nRows:\n")
  rows <- data.frame(slope = x$slopes, offset = x$offsets, variance = x$variances)
  if (is.null(names(x$slopes))) rownames(rows) <- NULL
  print_head_rows(rows, n, digits = digits)
  ll <- logLik(x)
  cat(sprintf("\nlog-likelihood: %s (df = %d); %s\n",
              format(as.numeric(ll), digits = digits), attr(ll, "df"), convergence_note(x)))
  invisible(x)
}

#' @rdname print.block_fit
#' @export
fitted.block_fit <- function(object, ...) {
  f <- outer(object$slopes, object$scores) + object$offsets
  dimnames(f) <- dimnames(object$means)
  f
}

#' @rdname print.block_fit
#' @param type The residuals: `"response"`, the block means minus the fitted
#'   block means; or `"pearson"`, those divided by their standard deviation
#'   under the model, `sqrt(variances[k] / sizes[l])` for row k and group l
#'   (a block mean averages `sizes[l]` observations of variance
#'   `variances[k]`), with the estimates taken as known.
#' @export
residuals.block_fit <- function(object, type = c("response", "pearson"), ...) {
  type <- match_choice(type, "type")
  r <- object$means - fitted(object)
  if (type == "response") return(r)
  r / sqrt(outer(object$variances, as.double(object$sizes), "/"))
}

#' @rdname print.block_fit
#' @export
logLik.block_fit <- function(object, ...) {
  val <- block_loglik(object$scores, object$slopes, object$offsets, object$variances,
                      object$means, object$block_variances, object$sizes, object$total)
  nr <- length(object$variances)
  structure(val, df = 3L * nr + length(object$sizes) - 2L, nobs = nr * object$total,
            class = "logLik")
}

#' @rdname print.block_fit
#' @export
nobs.block_fit <- function(object, ...) length(object$variances) * object$total

#' @rdname print.block_fit
#' @param col Colours of the groups; when there are more groups than colours,
#'   the colours are used again with another point shape.
#' @param main Passed on to [plot()].
#' @export
plot.block_fit <- function(x, col = NULL, main = "Rank-one block model", ...) {
  ng <- length(x$scores)
  style <- group_style(ng, col)
  col <- style$col
  f <- fitted(x)
  m <- x$means
  lim <- range(c(f, m), finite = TRUE)
  matplot(f, m, col = col, pch = style$pch, xlim = lim, ylim = lim,
          xlab = "fitted block mean", ylab = "observed block mean", main = main, ...)
  abline(0, 1, col = "grey50", lty = 2)
  groups <- names(x$scores)
  if (is.null(groups)) groups <- paste("group", seq_len(ng))
  legend("topleft", legend = groups, col = col, pch = style$pch, bty = "n", cex = 0.8)
  invisible(x)
}
